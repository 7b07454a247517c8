#include "platform/own/corefoundation.h"

#include <set>

struct __CFBoolean {
    bool value;
};
struct __CFString {
    const char* text;
};
struct __CFDictionary {
    bool prompt;
};
struct CFDictionaryKeyCallBacks {};
struct CFDictionaryValueCallBacks {};

static const __CFBoolean trueValue{true};
static const __CFString promptKey{"AXTrustedCheckOptionPrompt"};
static std::set<CFTypeRef> liveDictionaries;

extern "C" {

const CFBooleanRef kCFBooleanTrue = &trueValue;
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{};
CFStringRef kAXTrustedCheckOptionPrompt = &promptKey;

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks*, const CFDictionaryValueCallBacks*) {
    auto* dictionary = new __CFDictionary{false};
    for (CFIndex i = 0; i < count; ++i)
        if (keys[i] == kAXTrustedCheckOptionPrompt) dictionary->prompt = values[i] == kCFBooleanTrue;
    liveDictionaries.insert(dictionary);
    return dictionary;
}

}  // extern "C"

bool promptRequested(CFDictionaryRef options) { return options && options->prompt; }

bool releaseDictionary(CFTypeRef object) {
    if (!liveDictionaries.erase(object)) return false;
    delete static_cast<const __CFDictionary*>(object);
    return true;
}
