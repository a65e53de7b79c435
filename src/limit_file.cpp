// The export file's writer and its reader, with dump -j's JSON Lines beside it.
#include "limit_file.hpp"

#include <array>
#include <unordered_map>

#include "command_args.hpp"
#include "human_units.hpp"

namespace {

// The columns, in the order of the file.
constexpr std::array<std::uint64_t quota_entry::*, 9> columns = {
    &quota_entry::id,
    &quota_entry::block_soft_limit,
    &quota_entry::block_hard_limit,
    &quota_entry::inode_soft_limit,
    &quota_entry::inode_hard_limit,
    &quota_entry::space_in_use,
    &quota_entry::inodes_in_use,
    &quota_entry::block_time_limit,
    &quota_entry::inode_time_limit,
};

// The names must stay in the order of columns, which the writer and the reader both walk by
// position. The line end belongs to the text, so the reader cuts it off before comparing.
constexpr std::string_view header =
    "id\tbsoftlimit\tbhardlimit\tisoftlimit\tihardlimit\tcurspace\tcurinodes\tbtime\titime\n";

std::string line_error(std::size_t line, const std::string& why) {
    return "line " + std::to_string(line) + ": " + why;
}

// A field as typed, for a message: at most 40 bytes of it.
std::string shown(std::string_view field) {
    constexpr std::size_t most = 40;
    std::string out;
    // Control characters become "?" so that a message stays on one line; bytes from 0x80 up pass
    // through unchanged.
    for (const char c : field.substr(0, most))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    if (field.size() > most) out += "...";
    return "\"" + out + "\"";
}

// Reads one field into the member that slot points to. An empty string means success; on an error
// the entry keeps what it had in that member.
std::string read_value(std::string_view field, std::uint64_t quota_entry::*slot,
                       quota_entry& entry) {
    const std::optional<std::uint64_t> v = parse_quantity(field, quantity_kind_of(slot));
    const std::string name(entry_field_display_name(slot));
    if (!v) return "bad " + name + " " + shown(field);
    // The entry holds ids in 64 bits, so 4294967296 parses as a number and has to be refused here.
    if (slot == &quota_entry::id && *v > 0xffffffffu)
        return "bad id " + shown(field) + ": ids are at most 4294967295";
    entry.*slot = *v;
    return {};
}

// One line of the export: its entry, or why it is not one.
std::string read_export_line(std::string_view line, quota_entry& entry) {
    std::size_t count = 0;
    std::string why;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // On the last field tab is npos, and npos - start is still at least as long as what
        // remains, so substr stops at the end of the line.
        const std::string_view field = line.substr(start, tab - start);
        // Past the ninth column, or after the first bad value, fields are only counted. This keeps
        // the index within columns and lets the loop reach the true field count.
        if (count < columns.size() && why.empty()) why = read_value(field, columns[count], entry);
        ++count;
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // A wrong count is reported ahead of a bad value: a line of seven fields with a bad id says "7
    // fields, not 9", since its values may stand in the wrong columns.
    if (count != columns.size())
        return std::to_string(count) + (count == 1 ? " field" : " fields") + ", not " +
               std::to_string(columns.size());
    return why;
}

// Just enough JSON for dump -j's lines: one object whose members are strings, numbers,
// true, false, null, or arrays and objects, which are passed over.
class json_line {
public:
    // Keeps only a view, so the line must outlive the parser.
    explicit json_line(std::string_view text) : text_(text) {}

    // The object's members whose values are numbers or strings, as their text; false when the
    // line is not one JSON object.
    bool parse(std::unordered_map<std::string, std::string>& members) {
        skip_space();
        if (!take('{')) return false;
        skip_space();
        if (take('}')) return at_end();
        for (;;) {
            std::string key, value;
            skip_space();
            if (!string_value(key)) return false;
            skip_space();
            if (!take(':')) return false;
            skip_space();
            if (!value_text(value)) return false;
            // A key met twice keeps its last value. A nested value leaves its member with empty
            // text, and true, false and null are kept as words, which is what lets read_json_line
            // compare misplaced with "false".
            members[key] = value;
            skip_space();
            if (take('}')) return at_end();
            if (!take(',')) return false;
        }
    }

private:
    // Only blanks may follow the closing brace; anything else makes the line bad.
    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r'))
            ++pos_;
    }
    bool take(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // A string, its escapes kept as they are (the names we read have none).
    bool string_value(std::string& out) {
        if (!take('"')) return false;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            // The backslash is dropped and the character after it taken as it stands, so an
            // escaped quote goes into the text and does not end the string.
            if (text_[pos_] == '\\' && ++pos_ >= text_.size()) return false;
            out += text_[pos_++];
        }
        return take('"');
    }
    bool value_text(std::string& out) {
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '"') return string_value(out);
        if (c == '{' || c == '[') return skip_nested();
        const std::size_t start = pos_;
        // The word is not checked here: read_value refuses it later if it belongs to a column and
        // is no number, and other members may hold anything.
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' &&
               text_[pos_] != ' ')
            ++pos_;
        out = text_.substr(start, pos_ - start);
        return !out.empty();
    }
    bool skip_nested() {
        // Both kinds of bracket share one depth. The caller stops on an opening bracket, so depth
        // is at least 1 before the first closing one is met.
        std::size_t depth = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                std::string ignored;
                // Strings are passed over whole, so that a bracket inside one does not count.
                if (!string_value(ignored)) return false;
                continue;
            }
            ++pos_;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// One line of dump -j: whether it holds an entry to take, and the entry; or why it is bad.
std::string read_json_line(std::string_view line, bool& is_entry, quota_entry& entry) {
    std::unordered_map<std::string, std::string> members;
    if (!json_line(line).parse(members)) return "not a JSON object";
    const auto type = members.find("type");
    const auto misplaced = members.find("misplaced");
    // A line without a misplaced member counts as well placed. Objects of other types are no
    // error: they return an empty reason with is_entry false, and the reader passes over them.
    is_entry = type != members.end() && type->second == "entry" &&
               (misplaced == members.end() || misplaced->second == "false");
    if (!is_entry) return {};
    // All nine members are required, usage and grace times too, and go through the same checks as
    // the export's fields.
    for (const auto slot : columns) {
        const std::string name(entry_field_display_name(slot));
        const auto m = members.find(name);
        if (m == members.end()) return "an entry without " + name;
        if (std::string why = read_value(m->second, slot, entry); !why.empty()) return why;
    }
    return {};
}

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::string_view limit_file_header() { return header; }

void put_limit_file_line(output_text& out, const quota_entry& entry) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        out.text(i == 0 ? "" : "\t").number(entry.*columns[i]);
    out.text("\n");
}

limit_file_read read_limit_file(std::string_view text) {
    limit_file_read out;
    const std::string_view header_line = header.substr(0, header.size() - 1);
    bool json = false;
    bool header_seen = false;
    // Each id with the line it was first met on, for the message about a repeat.
    std::unordered_map<std::uint64_t, std::size_t> first_line;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = without_cr(text.substr(0, end));
        // Without a last newline, end is npos and the line above took all the rest, so the text is
        // emptied and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Empty lines are counted in the number but come before the header test, so they may also
        // stand ahead of the header.
        if (line.empty()) continue;
        if (!header_seen) {
            header_seen = true;
            // The first line that is not empty settles the format for the whole text; the two
            // cannot be mixed.
            json = line.front() == '{';
            if (!json) {
                if (line == header_line) continue;
                out.error = line_error(number,
                                       "neither an export's header (id, bsoftlimit, ... parted "
                                       "by tabs) nor a line of dump -j");
                out.entries.clear();
                return out;
            }
        }
        quota_entry entry{};
        bool is_entry = true;
        std::string why = json ? read_json_line(line, is_entry, entry)
                               : read_export_line(line, entry);
        if (why.empty() && is_entry) {
            // emplace leaves an existing id alone, so at->second is still the first line's number
            // when the id comes again.
            const auto [at, fresh] = first_line.emplace(entry.id, number);
            if (!fresh)
                why = "id " + std::to_string(entry.id) + " again (first on line " +
                      std::to_string(at->second) + ")";
        }
        if (!why.empty()) {
            out.error = line_error(number, why);
            // Entries read before the bad line are dropped, so that a caller cannot apply half a
            // file.
            out.entries.clear();
            return out;
        }
        if (is_entry) out.entries.push_back(entry);
    }
    // A header with no lines after it is a good export of no entries; only a text without any line
    // that has content ends here.
    if (!header_seen) out.error = "the file is empty: not an export";
    return out;
}
