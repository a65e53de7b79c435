// The check command: reads the header and base information, runs the checks of quota_check
// and prints their findings. The version comes from the header unless the last field names
// it, and an unknown header is reported as find and dump report it.
#include "check_command.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "output.hpp"
#include "quota_check.hpp"
#include "quota_file.hpp"
#include "quota_layout.hpp"

namespace {

// The reading of the header and base information below follows find and dump: the same
// rules, in the same order, with the same messages.

// Reads `bytes` at `position` when they lie wholly inside a file of `file_size` bytes:
// 0, or the errno of the failure (ENODATA when they do not).
template <std::size_t n>
int read_inside_file(std::array<unsigned char, n>& bytes, std::int64_t position,
                     std::int64_t file_size) {
    if (file_size < position || file_size - position < static_cast<std::int64_t>(n)) return ENODATA;
    const io_result r = read_at(bytes.data(), n, position);
    return r.error != 0 ? r.error : r.done != n ? ENODATA : 0;
}

std::optional<quota_header> read_header(std::int64_t file_size) {
    quota_header_bytes bytes;
    const int err = read_inside_file(bytes, quota_header_position, file_size);
    if (err != 0) {
        std::printf("Can't read header: %s\n", std::strerror(err));
        return std::nullopt;
    }
    return decode_quota_header(bytes);
}

// The optional version field: nullptr for the header's, or the layout typed; false (after
// saying so) for anything else.
bool parse_version(std::string_view field, const entry_layout*& layout) {
    const std::optional<std::int64_t> v = field.empty() ? std::nullopt : parse_number(field);
    layout = v && *v >= 0 ? find_entry_layout(static_cast<std::uint64_t>(*v)) : nullptr;
    if (layout == nullptr) {
        std::fputs("Bad version: ", stdout);
        std::fwrite(field.data(), 1, field.size(), stdout);
        std::fputs("\n", stdout);
    }
    return layout != nullptr;
}

// The file as the checks need it, with the entries' version `chosen` or else the header's,
// which must then be known. Prints why when it cannot be had.
std::optional<check_input> read_check_input(const entry_layout* chosen) {
    const size_result size = quota_file_size();
    if (size.error != 0) {
        std::printf("Can't get the file's size: %s\n", std::strerror(size.error));
        return std::nullopt;
    }
    std::optional<quota_header> header;
    const entry_layout* layout = chosen;
    if (layout == nullptr) {
        header = read_header(size.size);
        if (!header) return std::nullopt;
        layout = find_entry_layout(header->version);
        if (find_quota_type(header->magic) == nullptr || layout == nullptr) {
            std::printf(
                "Unknown header: magic 0x%08x, version %u (give the version, 0 or 1, as the "
                "last argument)\n",
                static_cast<unsigned>(header->magic), static_cast<unsigned>(header->version));
            return std::nullopt;
        }
    }
    base_info_bytes info_bytes;
    const int err = read_inside_file(info_bytes, base_info_position, size.size);
    if (err != 0) {
        std::printf("Can't read base info: %s\n", std::strerror(err));
        return std::nullopt;
    }
    // With the version typed, the header is read only now, for its own checks.
    if (!header) header = read_header(size.size);
    if (!header) return std::nullopt;
    const base_info info = decode_base_info(info_bytes);
    const tree_file file{static_cast<std::uint64_t>(size.size) / block_size,
                         static_cast<std::uint32_t>(info.blocks), layout};
    return check_input{file, *header, info};
}

void print_report(const check_report& report, const check_input& input) {
    std::uint64_t faults = 0, warnings = 0;
    for (const check_finding& f : report.findings) {
        const bool is_fault = f.kind == check_finding_kind::fault;
        (is_fault ? faults : warnings) += 1;
        std::printf("%s at block %u byte %u: %s\n", is_fault ? "Fault" : "Warning",
                    static_cast<unsigned>(f.block), static_cast<unsigned>(f.byte),
                    describe_finding(f, input).c_str());
    }
    const check_counts& seen = report.seen;
    std::printf(
        "Seen: tree blocks %llu, %llu, %llu, %llu (levels 0 to 3); data blocks %llu; free "
        "blocks %llu; entries %llu\n",
        static_cast<unsigned long long>(seen.tree_blocks[0]),
        static_cast<unsigned long long>(seen.tree_blocks[1]),
        static_cast<unsigned long long>(seen.tree_blocks[2]),
        static_cast<unsigned long long>(seen.tree_blocks[3]),
        static_cast<unsigned long long>(seen.data_blocks),
        static_cast<unsigned long long>(seen.free_blocks),
        static_cast<unsigned long long>(seen.entries));
    std::printf("%llu faults, %llu warnings\n", static_cast<unsigned long long>(faults),
                static_cast<unsigned long long>(warnings));
}

}  // namespace

void check_file(arg_text text) {
    const entry_layout* chosen = nullptr;
    if (text) {
        if (text->find(' ') != std::string_view::npos) {
            std::fputs(bad_argument_count_text, stdout);
            return;
        }
        if (!parse_version(*text, chosen)) return;
    }
    const std::optional<check_input> input = read_check_input(chosen);
    if (!input) return;
    print_report(check_quota_file(*input), *input);
}
