#include "relay/message.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Every reader below takes a cursor into NUL-terminated text, advances it past
// what it accepts and returns false at the first byte the grammar refuses. The
// terminating NUL is refused everywhere, so no reader looks beyond it.

static void skipSpace(const char*& at) {
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r') ++at;
}

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

static bool skipDigits(const char*& at) {
    if (!isDigit(*at)) return false;
    while (isDigit(*at)) ++at;
    return true;
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not one that RFC
// 3629 allows: no overlong forms, no encoded surrogates, nothing past U+10FFFF.
static int utf8Length(const unsigned char* at) {
    unsigned char lead = at[0];
    int length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length < 2) return length;
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (at[1] < low || at[1] > high) return 0;
    for (int i = 2; i < length; ++i)
        if ((at[i] & 0xC0) != 0x80) return 0;
    return length;
}

static void appendUtf8(std::string& out, unsigned point) {
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xC0 | point >> 6);
        out += char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += char(0xE0 | point >> 12);
        out += char(0x80 | (point >> 6 & 0x3F));
        out += char(0x80 | (point & 0x3F));
    } else {
        out += char(0xF0 | point >> 18);
        out += char(0x80 | (point >> 12 & 0x3F));
        out += char(0x80 | (point >> 6 & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
}

static bool readHex4(const char*& at, unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++at) {
        char c = *at;
        unsigned digit = isDigit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
        if (digit == 16) return false;
        value = value * 16 + digit;
    }
    return true;
}

// The escape after a backslash. A \u escape of a surrogate must be a high
// one followed at once by an escaped low one.
static bool readEscape(const char*& at, std::string& out) {
    static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
    char c = *at++;
    if (const char* simple = c ? strchr(from, c) : nullptr) {
        out += to[simple - from];
        return true;
    }
    unsigned point, low;
    if (c != 'u' || !readHex4(at, point)) return false;
    if (point >= 0xDC00 && point <= 0xDFFF) return false;
    if (point >= 0xD800 && point <= 0xDBFF) {
        if (at[0] != '\\' || at[1] != 'u') return false;
        at += 2;
        if (!readHex4(at, low) || low < 0xDC00 || low > 0xDFFF) return false;
        point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, point);
    return true;
}

static bool readString(const char*& at, std::string& out) {
    if (*at != '"') return false;
    ++at;
    out.clear();
    for (;;) {
        const char* run = at;
        while (static_cast<unsigned char>(*at) >= 0x20 && static_cast<unsigned char>(*at) < 0x80 && *at != '"' && *at != '\\') ++at;
        out.append(run, at);
        if (*at == '"') {
            ++at;
            return true;
        }
        if (*at == '\\') {
            if (!readEscape(++at, out)) return false;
            continue;
        }
        int length = utf8Length(reinterpret_cast<const unsigned char*>(at));
        if (length < 2) return false;  // a control character, or the end of the text
        out.append(at, length);
        at += length;
    }
}

// The grammar is checked here; strtod then converts exactly the checked text.
// The program never sets a locale, so the decimal point is always '.'.
static bool readNumber(const char*& at, double& value) {
    const char* start = at;
    if (*at == '-') ++at;
    if (*at == '0')
        ++at;
    else if (!skipDigits(at))
        return false;
    if (*at == '.' && !skipDigits(++at)) return false;
    if (*at == 'e' || *at == 'E') {
        ++at;
        if (*at == '+' || *at == '-') ++at;
        if (!skipDigits(at)) return false;
    }
    char* end;
    value = strtod(start, &end);
    return end == at && std::isfinite(value);
}

static bool readWord(const char*& at, const char* word) {
    size_t length = strlen(word);
    if (strncmp(at, word, length) != 0) return false;
    at += length;
    return true;
}

// A string, number, true, false or null, into `field`.
static bool readScalar(const char*& at, MessageField& field) {
    using Type = MessageField::Type;
    switch (*at) {
        case '"':
            field.type = Type::string;
            return readString(at, field.text);
        case 'n':
            field.type = Type::other;
            return readWord(at, "null");
        case 't':
            field.type = Type::number;
            field.number = 1;
            return readWord(at, "true");
        case 'f':
            field.type = Type::number;
            field.number = 0;
            return readWord(at, "false");
        default:
            field.type = Type::number;
            return readNumber(at, field.number);
    }
}

// A member's name and the colon after it.
static bool readName(const char*& at, std::string& name) {
    skipSpace(at);
    if (!readString(at, name)) return false;
    skipSpace(at);
    return *at++ == ':';
}

// Steps over one value of any depth, checking it and keeping nothing. The
// brackets still open are kept in a string rather than on the call stack, so
// deep nesting cannot exhaust it.
static bool skipValue(const char*& at) {
    std::string closers;
    MessageField scratch;
    for (;;) {
        skipSpace(at);
        if (*at == '{' || *at == '[') {
            char closer = *at == '{' ? '}' : ']';
            ++at;
            skipSpace(at);
            if (*at != closer) {
                closers += closer;
                if (closer == '}' && !readName(at, scratch.key)) return false;
                continue;
            }
            ++at;
        } else if (!readScalar(at, scratch)) {
            return false;
        }
        // A value has ended: close what ends with it, then go on to the next one.
        for (;;) {
            if (closers.empty()) return true;
            skipSpace(at);
            if (*at == closers.back()) {
                ++at;
                closers.pop_back();
                continue;
            }
            if (*at++ != ',') return false;
            if (closers.back() == '}' && !readName(at, scratch.key)) return false;
            break;
        }
    }
}

static bool readMembers(const char*& at, std::vector<MessageField>& fields) {
    skipSpace(at);
    if (*at++ != '{') return false;
    skipSpace(at);
    if (*at == '}') {
        ++at;
        return true;
    }
    for (;;) {
        MessageField& field = fields.emplace_back();
        if (!readName(at, field.key)) return false;
        skipSpace(at);
        if (*at == '{' || *at == '[') {
            if (!skipValue(at)) return false;
        } else if (!readScalar(at, field)) {
            return false;
        }
        skipSpace(at);
        if (*at == '}') {
            ++at;
            return true;
        }
        if (*at++ != ',') return false;
    }
}

Message decodeMessage(const char* text) {
    Message message;
    message.fields.reserve(8);
    const char* at = strncmp(text, "\xEF\xBB\xBF", 3) == 0 ? text + 3 : text;
    if (readMembers(at, message.fields)) {
        skipSpace(at);
        message.object = *at == '\0';
    }
    if (!message.object) message.fields.clear();
    return message;
}

// The last of duplicate keys counts.
static const MessageField* findField(const Message& message, std::string_view key) {
    for (auto field = message.fields.rbegin(); field != message.fields.rend(); ++field)
        if (field->key == key) return &*field;
    return nullptr;
}

const std::string* stringField(const Message& message, std::string_view key) {
    const MessageField* field = findField(message, key);
    return field && field->type == MessageField::Type::string ? &field->text : nullptr;
}

std::optional<double> numberField(const Message& message, std::string_view key) {
    const MessageField* field = findField(message, key);
    if (!field || field->type != MessageField::Type::number) return std::nullopt;
    return field->number;
}
