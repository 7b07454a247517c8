// What Apple's TargetConditionals.h says on a Mac, for the headers of the test
// libraries that ask (GoogleTest): macOS, not iOS. See ../check.cmake.
#pragma once
#define TARGET_OS_MAC 1
#define TARGET_OS_OSX 1
#define TARGET_OS_IPHONE 0
#define TARGET_OS_IOS 0
#define TARGET_OS_TV 0
#define TARGET_OS_WATCH 0
#define TARGET_OS_SIMULATOR 0
