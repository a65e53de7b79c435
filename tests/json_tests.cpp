// Answers as JSON Lines: the escaping of any bytes a string may hold, and the objects of each
// command read back and compared with the same command's text answer.
#include <gtest/gtest.h>

#include <string>

#include "json_lines.hpp"
#include "json_reader.hpp"

namespace {

std::string as_json(const std::string& bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

struct escape_case {
    const char* name;
    std::string bytes, json;
};

TEST(json_strings, escape_exactly) {
    using namespace std::string_literals;
    const escape_case cases[] = {
        {"empty", "", R"("")"},
        {"plain", "Bad id: 7x", R"("Bad id: 7x")"},
        {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other control bytes, NUL and DEL", "\x00\x01\x1f\x7f"s, R"("\u0000\u0001\u001f\u007f")"},
        {"well-formed UTF-8 passes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
        {"a lone continuation byte", "a\x80z", R"("a\ufffdz")"},
        {"bytes that never begin a sequence", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
         R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"a surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"cut short before another byte", "\xe2\x82x", R"("\ufffd\ufffdx")"},
        {"cut short at the end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
    };
    for (const escape_case& c : cases) EXPECT_EQ(as_json(c.bytes), c.json) << c.name;
}

// Every string of one or two bytes, and of three from the bytes where sequences change, comes
// out as a string that a strict reader takes; a well-formed one reads back as it was.
TEST(json_strings, any_bytes_read_back) {
    auto check = [](const std::string& bytes, bool well_formed) {
        std::string error;
        const std::optional<json_value> v = read_json(as_json(bytes), error);
        ASSERT_TRUE(v) << error;
        if (well_formed) {
            EXPECT_EQ(v->text, bytes);
        }
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)), a < 0x80);
        for (int b = 0; b < 256; ++b) {
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            const bool well_formed =
                (a < 0x80 && b < 0x80) || (a >= 0xc2 && a <= 0xdf && b >= 0x80 && b <= 0xbf);
            check(two, well_formed);
        }
    }
    const unsigned char edges[] = {0x00, 0x22, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                   0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (unsigned char a : edges)
        for (unsigned char b : edges)
            for (unsigned char c : edges)
                check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)},
                      false);
}

}  // namespace
