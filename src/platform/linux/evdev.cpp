#include "platform/linux/evdev.h"

#include <linux/input-event-codes.h>

// The program's key codes are macOS virtual key codes of the US ANSI layout;
// each goes to the key at the same place on a PC keyboard (the USB HID usage
// of the same name, as the kernel's codes are named).
unsigned evdevKey(CGKeyCode key) {
    static const struct {
        CGKeyCode key;
        unsigned short evdev;
    } table[] = {
        {0, KEY_A},           {1, KEY_S},           {2, KEY_D},          {3, KEY_F},           {4, KEY_H},
        {5, KEY_G},           {6, KEY_Z},           {7, KEY_X},          {8, KEY_C},           {9, KEY_V},
        {11, KEY_B},          {12, KEY_Q},          {13, KEY_W},         {14, KEY_E},          {15, KEY_R},
        {16, KEY_Y},          {17, KEY_T},          {18, KEY_1},         {19, KEY_2},          {20, KEY_3},
        {21, KEY_4},          {22, KEY_6},          {23, KEY_5},         {24, KEY_EQUAL},      {25, KEY_9},
        {26, KEY_7},          {27, KEY_MINUS},      {28, KEY_8},         {29, KEY_0},          {30, KEY_RIGHTBRACE},
        {31, KEY_O},          {32, KEY_U},          {33, KEY_LEFTBRACE}, {34, KEY_I},          {35, KEY_P},
        {36, KEY_ENTER},      {37, KEY_L},          {38, KEY_J},         {39, KEY_APOSTROPHE}, {40, KEY_K},
        {41, KEY_SEMICOLON},  {42, KEY_BACKSLASH},  {43, KEY_COMMA},     {44, KEY_SLASH},      {45, KEY_N},
        {46, KEY_M},          {47, KEY_DOT},        {48, KEY_TAB},       {49, KEY_SPACE},      {50, KEY_GRAVE},
        {51, KEY_BACKSPACE},  {53, KEY_ESC},        {54, KEY_RIGHTMETA}, {55, KEY_LEFTMETA},   {56, KEY_LEFTSHIFT},
        {58, KEY_LEFTALT},    {59, KEY_LEFTCTRL},   {60, KEY_RIGHTSHIFT}, {61, KEY_RIGHTALT},  {62, KEY_RIGHTCTRL},
        {115, KEY_HOME},      {116, KEY_PAGEUP},    {117, KEY_DELETE},   {119, KEY_END},       {121, KEY_PAGEDOWN},
        {123, KEY_LEFT},      {124, KEY_RIGHT},     {125, KEY_DOWN},     {126, KEY_UP},
    };
    for (const auto& entry : table)
        if (entry.key == key) return entry.evdev;
    return 0;
}

unsigned evdevButton(const __CGEvent& event) {
    switch (event.type) {
    case kCGEventLeftMouseDown:
    case kCGEventLeftMouseUp:
        return BTN_LEFT;
    case kCGEventRightMouseDown:
    case kCGEventRightMouseUp:
        return BTN_RIGHT;
    default:
        return event.button == kCGMouseButtonLeft    ? BTN_LEFT
               : event.button == kCGMouseButtonRight ? BTN_RIGHT
                                                     : BTN_MIDDLE;
    }
}

bool pressesButton(const __CGEvent& event) {
    return event.type == kCGEventLeftMouseDown || event.type == kCGEventRightMouseDown ||
           event.type == kCGEventOtherMouseDown;
}

bool releasesButton(const __CGEvent& event) {
    return event.type == kCGEventLeftMouseUp || event.type == kCGEventRightMouseUp ||
           event.type == kCGEventOtherMouseUp;
}
