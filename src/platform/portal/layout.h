// The compositor's outputs, as its Wayland clients see them (layout.cpp).
#pragma once

#include <vector>

#include "platform/portal/session.h"

// Each output's place and size in the compositor's layout (logical pixels,
// xdg-output), read over a connection of its own to WAYLAND_DISPLAY, waiting
// at most a second; empty where there is none, or no answer in time.
std::vector<Stream> waylandOutputs();
