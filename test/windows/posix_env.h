// setenv and unsetenv for the unit tests built for Windows, whose C runtime
// has neither: the build includes this header first in every test source.
#pragma once

int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
