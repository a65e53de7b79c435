// The tests' JSON reader: a recursive descent over one line, refusing anything that a strict
// reader would refuse.
#include "json_reader.hpp"

#include <gtest/gtest.h>

namespace {

// A cursor, at_, moves over s_. Each parsing method starts with the cursor on its first byte and,
// on success, leaves it just past its last one. A failure goes into error_, and most methods then
// return an empty result that their callers pass straight up.
class reader {
public:
    explicit reader(std::string_view text) : s_(text) {}

    // The verdict rests on error_, not on v alone: a duplicate key or a minus zero is noted while
    // parsing goes on, so a value can come back from a refused text. The byte reported is where
    // the cursor stopped, which may lie after the fault.
    std::optional<json_value> read_document(std::string& error) {
        std::optional<json_value> v = value();
        skip_space();
        if (v && at_ != s_.size()) fail("trailing text");
        if (!error_.empty()) {
            error = error_ + " at byte " + std::to_string(at_);
            return std::nullopt;
        }
        return v;
    }

private:
    // The first reason wins, so a precise one from deep inside, such as "unterminated string", is
    // not replaced by a caller's "expected a key".
    void fail(const std::string& why) {
        if (error_.empty()) error_ = why;
    }
    bool more() const { return at_ < s_.size(); }
    // Unsigned, so that bytes from 0x80 up compare above ASCII. Call more() first, as there is no
    // bounds check here.
    unsigned char peek() const { return static_cast<unsigned char>(s_[at_]); }
    void skip_space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at_;
    }
    // Near the end substr() gives a shorter piece, which simply compares unequal. On a mismatch
    // the cursor stays put, so callers can try one word after another.
    bool take(std::string_view word) {
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    std::optional<json_value> value() {
        skip_space();
        if (!more()) {
            fail("no value");
            return std::nullopt;
        }
        json_value v;
        const unsigned char c = peek();
        if (c == '{') return object();
        if (c == '[') return array();
        if (c == '"') {
            v.type = json_value::kind::string;
            if (!string(v.text)) return std::nullopt;
            return v;
        }
        // A new json_value is already of kind null. In "nullx" the word matches, and the x is then
        // refused as trailing text or as a missing separator.
        if (take("null")) return v;
        if (take("true") || take("false")) {
            v.type = json_value::kind::boolean;
            // The cursor is past the word: "true" ends in "ue" and "false" in "se", so the byte
            // before the last tells them apart.
            v.boolean = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return integer();
        fail("unexpected byte");
        return std::nullopt;
    }

    std::optional<json_value> integer() {
        json_value v;
        v.type = json_value::kind::integer;
        if (peek() == '-') {
            v.negative = true;
            ++at_;
        }
        const std::size_t first = at_;
        while (more() && peek() >= '0' && peek() <= '9') {
            const std::uint64_t digit = peek() - '0';
            // Tested before multiplying, since unsigned overflow would wrap unnoticed. With
            // 1844674407370955161 read so far, a next digit of 5 gives exactly UINT64_MAX and
            // passes, while 6 is refused.
            if (v.magnitude > (UINT64_MAX - digit) / 10) {
                fail("integer too large");
                return std::nullopt;
            }
            v.magnitude = v.magnitude * 10 + digit;
            ++at_;
        }
        // The first test catches a lone "-", the second a leading zero: "0" passes, "01" does not.
        if (at_ == first || (s_[first] == '0' && at_ - first > 1)) {
            fail("bad integer");
            return std::nullopt;
        }
        // 1.5 and 1e3 are valid JSON but are refused here, with a clearer reason than "trailing
        // text".
        if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) {
            fail("not an integer");
            return std::nullopt;
        }
        if (v.negative && v.magnitude == 0) fail("minus zero");
        return v;
    }

    std::optional<json_value> array() {
        json_value v;
        v.type = json_value::kind::array;
        ++at_;
        skip_space();
        // The empty array is settled before the loop, so a value must follow each comma and "[1,]"
        // fails at its bracket.
        if (more() && peek() == ']') {
            ++at_;
            return v;
        }
        for (;;) {
            std::optional<json_value> item = value();
            if (!item) return std::nullopt;
            v.items.push_back(std::move(*item));
            skip_space();
            if (take("]")) return v;
            if (!take(",")) {
                fail("expected , or ]");
                return std::nullopt;
            }
        }
    }

    std::optional<json_value> object() {
        json_value v;
        v.type = json_value::kind::object;
        ++at_;
        skip_space();
        if (more() && peek() == '}') {
            ++at_;
            return v;
        }
        for (;;) {
            skip_space();
            std::string key;
            // A brace after a comma also ends up here, because the empty object was settled above.
            // If string() failed, its own reason is already recorded and stays.
            if (!more() || peek() != '"' || !string(key)) {
                fail("expected a key");
                return std::nullopt;
            }
            for (const std::string& name : v.names)
                if (name == key) fail("duplicate key " + key);
            skip_space();
            if (!take(":")) {
                fail("expected :");
                return std::nullopt;
            }
            std::optional<json_value> member = value();
            if (!member) return std::nullopt;
            // Both lists grow together, and only once the member's value has been read:
            // json_value's lookup by name relies on equal indexes.
            v.names.push_back(std::move(key));
            v.values.push_back(std::move(*member));
            skip_space();
            if (take("}")) return v;
            if (!take(",")) {
                fail("expected , or }");
                return std::nullopt;
            }
        }
    }

    // string() has joined or refused surrogates by now, so cp is a real code point of at most
    // 0x10ffff. For example 0x20ac takes the three-byte branch and gives e2 82 ac.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }

    std::optional<std::uint32_t> hex4() {
        // The subtraction cannot wrap, as the cursor never passes the end of the text.
        if (s_.size() - at_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }

    // The length of the well-formed UTF-8 sequence at the reader, or 0 (by the table of
    // well-formed sequences in the Unicode standard, chapter 3).
    std::size_t utf8_length() const {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data() + at_);
        const std::size_t left = s_.size() - at_;
        auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
        // Lead bytes c0 and c1 are left out: they could only spell code points below 0x80, which
        // fit in one byte.
        if (left >= 2 && in(p[0], 0xc2, 0xdf) && in(p[1], 0x80, 0xbf)) return 2;
        if (left >= 3 && in(p[2], 0x80, 0xbf)) {
            // After e0 a second byte below a0 would be an overlong form of something under 0x800.
            if (p[0] == 0xe0 && in(p[1], 0xa0, 0xbf)) return 3;
            if ((in(p[0], 0xe1, 0xec) || in(p[0], 0xee, 0xef)) && in(p[1], 0x80, 0xbf)) return 3;
            // After ed a second byte above 9f would encode a surrogate, d800 to dfff.
            if (p[0] == 0xed && in(p[1], 0x80, 0x9f)) return 3;
        }
        if (left >= 4 && in(p[2], 0x80, 0xbf) && in(p[3], 0x80, 0xbf)) {
            // The narrowed second byte bars overlong forms after f0 and, after f4, code points
            // above 0x10ffff.
            if (p[0] == 0xf0 && in(p[1], 0x90, 0xbf)) return 4;
            if (in(p[0], 0xf1, 0xf3) && in(p[1], 0x80, 0xbf)) return 4;
            if (p[0] == 0xf4 && in(p[1], 0x80, 0x8f)) return 4;
        }
        return 0;
    }

    // Appends the decoded bytes to out, which may hold a partial string when this returns false.
    // On success the cursor is past the closing quote.
    bool string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            if (!more()) {
                fail("unterminated string");
                return false;
            }
            const unsigned char c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) {
                fail("raw control byte in a string");
                return false;
            }
            // A multi-byte sequence is checked and copied whole, so the loop next looks at the
            // start of a character.
            if (c >= 0x80) {
                const std::size_t n = utf8_length();
                if (n == 0) {
                    fail("ill-formed UTF-8");
                    return false;
                }
                out.append(s_.substr(at_, n));
                at_ += n;
                continue;
            }
            ++at_;
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (!more()) {
                fail("unterminated escape");
                return false;
            }
            const char e = s_[at_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::optional<std::uint32_t> cp = hex4();
                    if (!cp) {
                        fail("bad \\u escape");
                        return false;
                    }
                    if (*cp >= 0xdc00 && *cp <= 0xdfff) {
                        fail("lone low surrogate");
                        return false;
                    }
                    // A high surrogate needs a low one right behind it, also escaped. d83d with
                    // de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
                    if (*cp >= 0xd800 && *cp <= 0xdbff) {
                        std::optional<std::uint32_t> low;
                        if (take("\\u")) low = hex4();
                        if (!low || *low < 0xdc00 || *low > 0xdfff) {
                            fail("lone high surrogate");
                            return false;
                        }
                        *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00);
                    }
                    put_utf8(out, *cp);
                    break;
                }
                default: fail("bad escape"); return false;
            }
        }
    }

    // A view, not a copy: the text must outlive the reader.
    std::string_view s_;
    std::size_t at_ = 0;
    std::string error_;
};

// Lives as long as the program, so that operator[] can return a reference to it when a name is
// missing.
const json_value null_value;

}  // namespace

const json_value& json_value::operator[](std::string_view key) const {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return values[i];
    // Marks the test failed without stopping it; the caller goes on with a null value.
    ADD_FAILURE() << "no member " << key;
    return null_value;
}

bool json_value::has(std::string_view key) const {
    for (const std::string& name : names)
        if (name == key) return true;
    return false;
}

std::int64_t json_value::integer() const {
    EXPECT_EQ(type, kind::integer);
    // Keeps the conversion and the negation below in range. INT64_MIN does not pass, since its
    // magnitude is one more than INT64_MAX.
    EXPECT_LE(magnitude, static_cast<std::uint64_t>(INT64_MAX));
    return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// Covers the full unsigned range, including values above INT64_MAX that integer() rejects.
std::uint64_t json_value::number() const {
    EXPECT_EQ(type, kind::integer);
    EXPECT_FALSE(negative);
    return magnitude;
}

std::optional<json_value> read_json(std::string_view line, std::string& error) {
    return reader(line).read_document(error);
}

std::vector<json_value> read_json_lines(const std::string& text) {
    std::vector<json_value> values;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Text cut off in the middle of a line fails even if what is left would parse.
        if (end == std::string::npos) {
            ADD_FAILURE() << "a last line without its line end: " << text.substr(start);
            break;
        }
        const std::string_view line(text.data() + start, end - start);
        std::string error;
        std::optional<json_value> v = read_json(line, error);
        // An empty line fails too, with "no value". For a valid value that is no object, the
        // message shows empty parentheses. Lines read before the bad one are still returned.
        if (!v || v->type != json_value::kind::object) {
            ADD_FAILURE() << "not a JSON object (" << error << "): " << line;
            break;
        }
        values.push_back(std::move(*v));
        start = end + 1;
    }
    return values;
}
