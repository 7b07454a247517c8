// In Apple's headers CGEventType is an enumeration: a plain integer does not
// convert to it, and the check must say so as Apple's compiler would.
#include <ApplicationServices/ApplicationServices.h>

CGEventRef pressAt(CGPoint point) { return CGEventCreateMouseEvent(nullptr, 1, point, kCGMouseButtonLeft); }
