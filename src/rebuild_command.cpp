// rebuild: a fresh, consistent copy of the open quota file, written to a new file by the
// rebuild pipeline; the open file is only read.
#include "rebuild_command.hpp"

#include <optional>
#include <string>

#include "command_table.hpp"
#include "rebuild_pipeline.hpp"
#include "record_sink.hpp"

namespace {

constexpr command rows[] = {
    field_command("rebuild", "rebuild <path> [user|group|project] [0|1] - write a sound copy", 1, 3,
                  rebuild_file,
                  "Writes a new, sound quota file at <path>, which must not exist, with every\n"
                  "entry that dump lists, one for each id; the open file is only read. Name the\n"
                  "quota type and the version for a file whose header is damaged.\n"),
};


}  // namespace

std::span<const command> rebuild_commands() { return rows; }

void rebuild_file(session& s, field_list fields) {
    const std::optional<rebuild_source> source = open_rebuild_source(s.source, fields, "rebuild");
    if (!source) return;

    const std::string path = new_file_path_for(fields[0], *source, s.image_type != nullptr);
    rebuild_selection kept;
    std::uint32_t blocks = 0;
    if (!make_new_file(path, [&](int out) {
            return write_new_file(*source, out, open_file_io(s.source), kept, blocks);
        }))
        return;
    const std::uint64_t unreadable = report_unreadable_blocks(s.source, kept);
    // A file named for the directory typed says the name it took.
    records().rebuilt(path, path != fields[0], {kept, blocks, unreadable, left_out_effect(kept)});
}
