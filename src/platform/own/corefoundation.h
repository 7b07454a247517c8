// The CoreFoundation objects that the Linux platforms stand in for. The
// program creates exactly one kind of dictionary, the trust-prompt options,
// so a stand-in dictionary holds at most that one answer.
#pragma once

#include "platform/platform.h"

// True when options is a dictionary that maps kAXTrustedCheckOptionPrompt to true.
bool promptRequested(CFDictionaryRef options);

// Frees object if it is a stand-in dictionary; returns false for anything else.
bool releaseDictionary(CFTypeRef object);
