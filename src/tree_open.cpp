// Opening the quota file for the commands that follow the tree. The order of the reads is
// part of what they print: the step that fails first names the failure.
#include "tree_open.hpp"

#include <array>
#include <cerrno>
#include <cstdio>

#include "io_reports.hpp"
#include "quota_source.hpp"
#include "run_status.hpp"

namespace {

// Reads `bytes` at `position` when they lie wholly inside a file of `file_size` bytes:
// 0, or the errno of the failure (ENODATA when they do not).
template <std::size_t n>
int read_inside_file(quota_source& source, std::array<unsigned char, n>& bytes,
                     std::int64_t position, std::int64_t file_size) {
    // Subtracting after the first test keeps the check free of overflow, which position + n could
    // not promise. With a file of 100 bytes, position 90 and n 24, the 10 bytes left are too few
    // and the result is ENODATA.
    if (file_size < position || file_size - position < static_cast<std::int64_t>(n)) return ENODATA;
    const io_result r = read_at(source, bytes.data(), n, position);
    // An errno from the read wins over its length; a short read without one, as when the file
    // shrank after its size was taken, counts as ENODATA, so a caller never decodes a partly
    // filled buffer.
    return r.error != 0 ? r.error : r.done != n ? ENODATA : 0;
}

std::optional<base_info> read_base_info(quota_source& source, std::int64_t size, int& error) {
    base_info_bytes bytes;
    error = read_inside_file(source, bytes, base_info_position, size);
    if (error != 0) return std::nullopt;
    return decode_base_info(bytes);
}

// Without a typed version the layout can come only from the header, so the header has to be read
// before anything that depends on it. A typed version under `checked` gives false here, and
// open_tree then reads the header last.
bool reads_header_first(const tree_open_request& request) {
    return request.layout == nullptr || request.header == header_use::type_and_version;
}

// `header` matters only for unknown_header and lands in the failure record; the result's own
// `header` stays empty, and its file must not be walked.
opened_tree failed(open_step step, int error, quota_header header = {}) {
    opened_tree r;
    r.failure = {step, error, header};
    return r;
}

}  // namespace

std::optional<std::int64_t> file_size(quota_source& source, int& error) {
    const size_result size = source_size(source);
    error = size.error;
    if (error != 0) return std::nullopt;
    return size.size;
}

// Judges only whether the bytes can be had: an unknown magic or version still comes back as a
// header, and open_tree decides what to do with it.
std::optional<quota_header> read_header(quota_source& source, std::int64_t size, int& error) {
    quota_header_bytes bytes;
    error = read_inside_file(source, bytes, quota_header_position, size);
    if (error != 0) return std::nullopt;
    return decode_quota_header(bytes);
}

namespace {

bool entries_print_signed_ids(quota_source& source, field_list fields, std::size_t version_at) {
    // A typed version settles the question alone, even a bad one, which gives false without a look
    // at the header.
    if (fields.size() > version_at) {
        const entry_layout* typed = typed_version(fields, version_at);
        return typed != nullptr && typed->version == 0;
    }
    // This errno is dropped on purpose: the command's own open meets the same failure and reports
    // it.
    int error = 0;
    const std::optional<std::int64_t> size = file_size(source, error);
    if (!size) return false;
    const std::optional<quota_header> header = read_header(source, *size, error);
    return header && header->version == 0;
}

}  // namespace

std::optional<std::uint32_t> parse_entry_id(quota_source& source, field_list fields,
                                            std::size_t version_at) {
    // `fields` must hold at least the id. The form is tested first, so an id typed without the
    // signed form costs no read of the file.
    const bool signed_ids =
        is_signed_id_form(fields[0]) && entries_print_signed_ids(source, fields, version_at);
    return parse_id_field(fields[0], signed_ids);
}

// Typed fields win over the header's. With no version typed the reads go size, header, base
// information; for `checked` with a version typed they go size, base information, header. The
// first failure returns at once, so later steps are not tried.
opened_tree open_tree(quota_source& source, const tree_open_request& request) {
    int error = 0;
    const std::optional<std::int64_t> size = file_size(source, error);
    if (!size) return failed(open_step::size, error);
    opened_tree r;
    const entry_layout* layout = request.layout;
    if (reads_header_first(request)) {
        r.header = read_header(source, *size, error);
        if (!r.header) return failed(open_step::header, error);
        r.magic = request.type != nullptr ? request.type->magic
                                          : static_cast<std::uint32_t>(r.header->magic);
        if (layout == nullptr) layout = find_entry_layout(r.header->version);
        const bool type_needed = request.header != header_use::checked;
        // The magic tested is the typed type's when there is one. `checked` waives only the magic
        // test; a version without a layout fails for every request, since no entry could be
        // decoded. The error is 0 because no read failed.
        if ((type_needed && find_quota_type(r.magic) == nullptr) || layout == nullptr)
            return failed(open_step::unknown_header, 0, *r.header);
    }
    const std::optional<base_info> info = read_base_info(source, *size, error);
    if (!info) return failed(open_step::base_info, error);
    r.info = *info;
    // Reached without a header only when the version was typed. Neither magic nor version is
    // judged here, so an unknown one does not stop the open.
    if (!r.header && request.header == header_use::checked) {
        r.header = read_header(source, *size, error);
        if (!r.header) return failed(open_step::header, error);
        r.magic = static_cast<std::uint32_t>(r.header->magic);
    }
    // `layout` is not null by now: it was typed, or the test above passed. The file keeps a
    // pointer to `source`, which must therefore outlive the opened tree.
    r.file = tree_file_of(source, *size, r.info, layout);
    r.size = *size;
    return r;
}

void print_open_failure(const quota_source& source, const tree_open_failure& failure,
                        std::string_view hint) {
    // Marks the command failed for each real failure, so callers need not do it themselves; step
    // none changes nothing and prints nothing.
    if (failure.step != open_step::none) note_command_failed();
    switch (failure.step) {
        case open_step::none: return;
        case open_step::size:
            std::printf("Can't get the file's size: %s\n", source.error_text(failure.error));
            return;
        case open_step::header:
            std::printf("Can't read header: %s\n", source.error_text(failure.error));
            return;
        case open_step::base_info: report_base_info_failure(source, failure.error); return;
        case open_step::unknown_header:
            // A string_view need not end in a null byte, so the hint is printed by its length.
            std::printf("Unknown header: magic 0x%08x, version %u (%.*s)\n",
                        static_cast<unsigned>(failure.header.magic),
                        static_cast<unsigned>(failure.header.version),
                        static_cast<int>(hint.size()), hint.data());
            return;
    }
}
