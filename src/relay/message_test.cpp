#include "relay/message.h"

#include "test/harness.h"

TEST(DecodeMessage, OnlyValidJsonObjectsAreObjects) {
    struct Case {
        std::string text;
        bool object;
    } cases[] = {
        {"{}", true},
        {" {\"kind\":\"heartbeat\"} \r\n", true},
        {"\xEF\xBB\xBF{}", true},  // a leading byte-order mark is skipped
        {"{\"s\":\"caf\xC3\xA9\"}", true},
        {"{\"s\":\"\xC3\"}", false},  // truncated UTF-8
        {"{\"s\":\"\xff\"}", false},
        {"{\"n\":1e400}", false},  // beyond the range of a double
        {"[]", false},
        {"\"{}\"", false},
        {"null", false},
        {"", false},
        {"{", false},
        {"{} {}", false},
        {"{'kind':'stop'}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeMessage(c.text.c_str()).is_object(), c.object) << c.text;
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
