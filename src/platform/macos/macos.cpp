// The macOS product posts through Apple's own frameworks, which supply every
// platform call; only the name is the program's.
#include "platform/platform.h"

const char* platformName() { return "macos"; }
