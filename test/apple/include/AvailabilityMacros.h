// GoogleTest includes Apple's AvailabilityMacros.h on a Mac and uses none of
// its macros. See ../check.cmake.
#pragma once
