#include "relay/message.h"

#include "test/harness.h"

TEST(DecodeMessage, OnlyValidJsonObjectsAreObjects) {
    std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        std::string text;
        bool object;
    } cases[] = {
        {"{}", true},
        {" {\"kind\":\"heartbeat\"} \r\n", true},
        {"\t{ \"a\" : 1 , \"b\" : [ ] , \"c\" : { } }\n", true},
        {"\xEF\xBB\xBF{}", true},  // a leading byte-order mark is skipped
        {"\xEF\xBB{}", false},
        {R"({"a":[1,"x",{"b":[null,true,false,{}]},[]]})", true},
        {deep, true},
        {"[]", false},
        {R"("{}")", false},
        {"null", false},
        {"", false},
        {"{", false},
        {"{} {}", false},
        {"{}x", false},
        {"{'kind':'stop'}", false},
        {"{kind:1}", false},
        {R"({"a"})", false},
        {R"({"a":})", false},
        {R"({"a":1,})", false},
        {R"({,"a":1})", false},
        {R"({"a":1 "b":2})", false},
        {R"({"a":[1,]})", false},
        {R"({"a":[1})", false},
        {R"({"a":{"b"}})", false},
        {R"({"a":{"b":1]})", false},
        {R"({"a":tru})", false},
        {R"({"a":nul})", false},
        {R"({"a":True})", false},
        {R"({"a":truex})", false},
        // numbers
        {R"({"a":-0.5e+3,"b":1E-2,"c":0})", true},
        {R"({"n":1e-400})", true},  // underflows to zero
        {R"({"n":1e400})", false},  // beyond the range of a double
        {R"({"n":-1e400})", false},
        {R"({"n":01})", false},
        {R"({"n":+1})", false},
        {R"({"n":.5})", false},
        {R"({"n":1.})", false},
        {R"({"n":1e})", false},
        {R"({"n":-})", false},
        {R"({"n":0x10})", false},
        {R"({"n":NaN})", false},
        {R"({"n":Infinity})", false},
        // strings
        {"{\"s\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"}", true},
        {"{\"s\":\"\xC3\"}", false},  // truncated UTF-8
        {"{\"s\":\"\xff\"}", false},
        {"{\"s\":\"\xC0\xAF\"}", false},          // overlong
        {"{\"s\":\"\xED\xA0\x80\"}", false},      // an encoded surrogate
        {"{\"s\":\"\xF4\x90\x80\x80\"}", false},  // past U+10FFFF
        {R"({"s":"\ud83d\ude00"})", true},
        {R"({"s":"\ud83d"})", false},  // a lone high surrogate
        {R"({"s":"\ude00"})", false},  // a lone low surrogate
        {R"({"s":"\ud83d\u0041"})", false},
        {R"({"s":"\u12"})", false},
        {R"({"s":"\x41"})", false},
        {"{\"s\":\"a\tb\"}", false},  // a raw control character
        {R"({"s":"abc})", false},
        {R"({"s":"abc\)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeMessage(c.text.c_str()).object, c.object) << c.text.substr(0, 80);
}

TEST(DecodeMessage, StringsAreUnescapedAndTheLastDuplicateCounts) {
    Message message = decodeMessage(
        R"({"k\u0069nd":"key","c\u006fde":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac\ud83d\ude00",)"
        R"("nul":"x\u0000y","kind":"stop","x":[{"kind":"wheel"}],"x":2})");
    ASSERT_TRUE(message.object);
    EXPECT_EQ(*stringField(message, "kind"), "stop");
    EXPECT_EQ(*stringField(message, "code"), "a\"b\\c/d\b\f\n\r\t\u00e9\u20ac\U0001F600");
    EXPECT_EQ(*stringField(message, "nul"), std::string("x\0y", 3));
    EXPECT_EQ(numberField(message, "x"), 2);
    EXPECT_EQ(stringField(message, std::string_view("kind\0", 5)), nullptr);
}

TEST(MessageFields, BooleansAreNumbersAndNothingElseIs) {
    Message message = decodeMessage(
        R"({"int":-3,"big":18446744073709551615,"real":0.25,"yes":true,"no":false,"text":"7",)"
        R"("null":null,"list":[1],"object":{"a":1}})");
    struct Case {
        const char* key;
        std::optional<double> number;
        const char* text;
    } cases[] = {
        {"int", -3, nullptr},
        {"big", 18446744073709551615.0, nullptr},
        {"real", 0.25, nullptr},
        {"yes", 1, nullptr},
        {"no", 0, nullptr},
        {"text", std::nullopt, "7"},
        {"null", std::nullopt, nullptr},
        {"list", std::nullopt, nullptr},
        {"object", std::nullopt, nullptr},
        {"missing", std::nullopt, nullptr},
        {"INT", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberField(message, c.key), c.number) << c.key;
        const std::string* text = stringField(message, c.key);
        EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt,
                  c.text ? std::optional<std::string>(c.text) : std::nullopt)
            << c.key;
    }
}
