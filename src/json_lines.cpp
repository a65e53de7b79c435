// The JSON Lines writer: objects are built in one buffer and handed to stdio in large pieces;
// the text that a command prints while it is answered under -j is kept in a memory stream
// that stands in for standard output, and comes out as one string member.
#include "json_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "quota_format.hpp"

namespace {

// What the objects are built in: handed to stdio when it fills, and after each command.
// Every piece but a string is put with room for it made first, and no piece is longer than
// the room that a flush leaves.
constexpr std::size_t json_piece_size = 64 * 1024;
char built[json_piece_size];
std::size_t used = 0;
constexpr std::size_t longest_piece = 256;  // a key, a number, an escaped byte: far less

// The command being answered: its word as a JSON string, and the line as typed.
std::string quoted_word = "\"\"", answer_line;

// While a command is answered, standard output is a memory stream that keeps its text, and
// the objects go to the real one. (glibc lets a program set stdout, and every stdio call
// that prints to standard output reads it anew.)
FILE* real_stdout = nullptr;
FILE* kept_text = nullptr;
char* kept_bytes = nullptr;
std::size_t kept_size = 0;

FILE* json_stream() { return real_stdout != nullptr ? real_stdout : stdout; }

void write_built() {
    std::fwrite(built, 1, used, json_stream());
    used = 0;
}

// A pointer to room for `size` bytes (at most longest_piece); commit() takes what was put.
char* room(std::size_t size) {
    if (sizeof built - used < size) write_built();
    return built + used;
}
void commit(const char* end) { used = static_cast<std::size_t>(end - built); }

void put_raw(std::string_view text) {
    while (!text.empty()) {
        const std::size_t piece = std::min(text.size(), longest_piece);
        commit(put_text(room(piece), text.substr(0, piece)));
        text.remove_prefix(piece);
    }
}

void put_char(char c) {
    char* p = room(1);
    *p++ = c;
    commit(p);
}

void put_number(std::uint64_t value) {
    commit(put_unsigned(room(widest_unsigned + converter_slack), value));
}

void put_signed_number(std::int64_t value) {
    if (value < 0) {
        put_char('-');
        // The magnitude of the most negative value does not fit, as a signed number, but it
        // does as an unsigned one.
        put_number(~static_cast<std::uint64_t>(value) + 1);
        return;
    }
    put_number(static_cast<std::uint64_t>(value));
}

// A string value: escaped apart, then put in pieces, since it may be of any length.
void put_string(std::string_view bytes) {
    static std::string escaped;
    escaped.clear();
    append_json_string(escaped, bytes);
    put_raw(escaped);
}

// The length of the well-formed UTF-8 sequence that starts at `p` (of `left` bytes), or 0.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
    const unsigned char lead = p[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the byte after the lead
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong forms
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // no overlong forms
        if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(p + i, size - i);
            if (length == 0) {
                out.append("\\ufffd");
                ++i;
            } else {
                out.append(bytes.data() + i, length);
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\b': out.append("\\b"); continue;
            case '\f': out.append("\\f"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\t': out.append("\\t"); continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(escape, sizeof escape);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

json_object::json_object(std::string_view type) {
    put_raw("{\"command\":");
    put_raw(quoted_word);
    first_ = false;
    start_member("type");
    put_char('"');
    put_raw(type);  // the tool's own word: nothing to escape
    put_char('"');
}

void json_object::start_member(std::string_view key) {
    char* p = room(key.size() + 4);
    if (!first_) *p++ = ',';
    first_ = false;
    *p++ = '"';
    p = put_text(p, key);
    *p++ = '"';
    *p++ = ':';
    commit(p);
}

json_object& json_object::number(std::string_view key, std::uint64_t value) {
    start_member(key);
    put_number(value);
    return *this;
}

json_object& json_object::signed_number(std::string_view key, std::int64_t value) {
    start_member(key);
    put_signed_number(value);
    return *this;
}

json_object& json_object::text(std::string_view key, std::string_view value) {
    start_member(key);
    put_string(value);
    return *this;
}

json_object& json_object::boolean(std::string_view key, bool value) {
    start_member(key);
    put_raw(value ? "true" : "false");
    return *this;
}

json_object& json_object::null(std::string_view key) {
    start_member(key);
    put_raw("null");
    return *this;
}

namespace {
template <class number_type>
void put_numbers(std::span<const number_type> values) {
    put_char('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) put_char(',');
        put_number(values[i]);
    }
    put_char(']');
}
}  // namespace

json_object& json_object::numbers(std::string_view key, std::span<const std::uint32_t> values) {
    start_member(key);
    put_numbers(values);
    return *this;
}

json_object& json_object::numbers(std::string_view key, std::span<const std::uint64_t> values) {
    start_member(key);
    put_numbers(values);
    return *this;
}

json_object& json_object::open_array(std::string_view key) {
    start_member(key);
    put_char('[');
    outer_first_ = true;
    return *this;
}

json_object& json_object::open_element() {
    if (!outer_first_) put_char(',');
    outer_first_ = false;
    put_char('{');
    first_ = true;
    return *this;
}

json_object& json_object::close_element() {
    put_char('}');
    return *this;
}

json_object& json_object::close_array() {
    put_char(']');
    first_ = false;
    return *this;
}

void json_object::end() { put_raw("}\n"); }

void print_json_format() {
    put_raw("{\"format\":");
    put_string(json_format_name);
    put_raw(",\"version\":");
    put_number(json_format_version);
    put_raw("}\n");
    write_built();
}

void begin_json_answer(std::string_view line) {
    answer_line.assign(line);
    quoted_word.clear();
    append_json_string(quoted_word, line.substr(0, line.find(' ')));
    kept_size = 0;
    kept_text = open_memstream(&kept_bytes, &kept_size);
    // Without memory for the stream the text goes out as it is: nothing is lost.
    if (kept_text == nullptr) return;
    real_stdout = stdout;
    stdout = kept_text;
}

void end_json_answer(bool failed) {
    std::string_view text;
    if (kept_text != nullptr) {
        std::fclose(kept_text);  // sets kept_bytes and kept_size
        stdout = real_stdout;
        real_stdout = nullptr;
        kept_text = nullptr;
        text = {kept_bytes, kept_size};
    }
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (failed || !text.empty()) {
        json_object answer(failed ? "error" : "text");
        answer.text("line", answer_line).text(failed ? "error" : "text", text).end();
    }
    std::free(kept_bytes);
    kept_bytes = nullptr;
    write_built();
}
