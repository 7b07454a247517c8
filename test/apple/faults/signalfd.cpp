// A header only Linux has: the check must refuse it.
#include <sys/signalfd.h>
