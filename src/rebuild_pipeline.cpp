// The rebuild pipeline that rebuild, repair, convert and map share: the fields and the header
// checked, the new file created (never an existing one), and the entries that the tree
// reaches written one per id in ascending id order: as the walk lists them when their ids
// ascend, otherwise sorted and each read again by its position in the open file, which is only
// read. A failure after the new file was created removes it.
#include "rebuild_pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "block_containers.hpp"
#include "given_file.hpp"
#include "header_evidence.hpp"
#include "interrupts.hpp"
#include "output.hpp"
#include "quota_rebuild.hpp"
#include "quota_slots.hpp"
#include "quota_source.hpp"
#include "quota_tree.hpp"
#include "record_sink.hpp"
#include "run_status.hpp"
#include "tree_open.hpp"

namespace {

int create_in_file_system(const char* path) {
    return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}
int remove_from_file_system(const char* path) { return ::unlink(path); }
int names_file_in_file_system(int descriptor, const char* path) {
    struct stat open_file, named;
    if (::fstat(descriptor, &open_file) != 0 || ::stat(path, &named) != 0) return errno;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino ? 0 : ESTALE;
}
constexpr new_file_backend file_system{create_in_file_system, remove_from_file_system, ::pwrite,
                                       names_file_in_file_system};
const new_file_backend* new_files = &file_system;

constexpr std::string_view rebuild_hint = "name the quota type and the version after the path";
constexpr const char* partial_file_removed = "the partial file is removed";

// What follows the path: an optional quota type, then an optional version.
struct header_choice {
    bool good;
    const quota_type* type;      // nullptr: the header's magic
    const entry_layout* layout;  // nullptr: the header's version
};

header_choice parse_header_choice(field_list fields) {
    std::size_t version_at = 1;
    const quota_type* type = nullptr;
    if (fields.size() > 1) {
        type = find_quota_type_named(fields[1]);
        if (type != nullptr) {
            version_at = 2;
        } else if (fields.size() > 2 || fields[1].empty() || !parse_number(fields[1])) {
            print_with_field("Bad quota type: ", fields[1]);
            return {false, nullptr, nullptr};
        }
    }
    const version_choice version = parse_version_field(fields, version_at);
    return {version.good, type, version.layout};
}

// "repair B user 1": the command with the arguments that name `type` and `layout`.
std::string command_naming(std::string_view command, field_list fields, const quota_type& type,
                           const entry_layout& layout) {
    std::string line(command);
    line += ' ';
    line += fields[0];
    line += ' ';
    line += type.name;
    line += ' ';
    line += layout.version == 0 ? '0' : '1';
    return line;
}

constexpr const char* refused_nothing_changed = "nothing was changed";

// Under -t the quota type is -t's: a type typed otherwise is refused.
bool check_type_is_the_files(const quota_source& source, const quota_type* typed) {
    const quota_type* named = source.required_type();
    if (typed == nullptr || named == nullptr || typed->magic == named->magic) return true;
    std::printf("Refused: the quota type %.*s is not %.*s, the type that -t names; %s\n",
                static_cast<int>(typed->name.size()), typed->name.data(),
                static_cast<int>(named->name.size()), named->name.data(),
                refused_nothing_changed);
    note_command_failed();
    return false;
}

// The open of the file for a header whose version is unknown and was not typed: the file is
// opened as if it were typed, for the entries to show theirs.
opened_tree open_for_evidence(quota_source& source, const quota_type* type) {
    return open_tree(source, {&entry_layouts[1], type, header_use::type_and_version});
}

// A version that finds fewer of the file's entries than the other is refused, naming what
// keeps them: the other version typed, or the header mended when it is the header's.
bool check_version_keeps_entries(const header_evidence& e, const entry_layout& plan,
                                 std::uint64_t header_version, const quota_type& type,
                                 std::string_view command, field_list fields) {
    const entry_layout& other = entry_layouts[plan.version == 0 ? 1 : 0];
    // The data blocks decide, as they decide check's version: a file whose entries all lie
    // out of their place shows neither.
    if (e.version == nullptr || e.version == &plan) return true;
    const std::uint64_t kept = e.entries_found[plan.version];
    const std::uint64_t found = e.entries_found[other.version];
    std::printf("Refused: read as version %u, the tree's words find %s; read as version %u, "
                "%llu: to keep them, type %s",
                static_cast<unsigned>(plan.version), count_of(kept, "entry", "entries").c_str(),
                static_cast<unsigned>(other.version), static_cast<unsigned long long>(found),
                command_naming(command, fields, type, other).c_str());
    if (header_version != other.version)
        std::printf(", or mend the header's version (block 0 byte 4) with wl 0 4 %u first",
                    static_cast<unsigned>(other.version));
    std::printf("; %s\n", refused_nothing_changed);
    note_command_failed();
    return false;
}

std::optional<rebuild_source> open_rebuild_tree(quota_source& source, const header_choice& choice,
                                                std::string_view command, field_list fields,
                                                std::string_view hint) {
    if (!check_type_is_the_files(source, choice.type)) return std::nullopt;
    // Under -t, the type is -t's whatever the magic says.
    const quota_type* type = choice.type != nullptr ? choice.type : source.required_type();
    opened_tree opened = open_tree(source, {choice.layout, type, header_use::type_and_version});
    const bool unknown_version = !opened.ok() && opened.failure.step == open_step::unknown_header &&
                                 choice.layout == nullptr &&
                                 find_entry_layout(opened.failure.header.version) == nullptr;
    std::optional<header_evidence> e;
    if (unknown_version) {
        const opened_tree guessed = open_for_evidence(source, type);
        if (guessed.ok()) {
            e = weigh_header(guessed.file, guessed.info.free_block, evidence_depth::every_entry);
            if (e->version != nullptr && find_quota_type(guessed.magic) != nullptr) {
                opened = guessed;
                opened.file.entries = e->version;
            }
        }
    }
    if (!opened.ok()) {
        print_open_failure(source, opened.failure, hint);
        return std::nullopt;
    }
    if (!e) e = weigh_header(opened.file, opened.info.free_block, evidence_depth::every_entry);
    const std::uint64_t header_version = opened.header->version;
    if (choice.layout == nullptr) {
        if (const entry_layout* shown = contradicted_version(*e, header_version))
            opened.file.entries = shown;
    }
    if (e->blocks && *e->blocks > opened.file.blocks) opened.file.blocks = *e->blocks;
    const quota_type& chosen = *find_quota_type(opened.magic);
    if (!check_version_keeps_entries(*e, *opened.file.entries, header_version, chosen, command,
                                     fields))
        return std::nullopt;
    const base_info& info = opened.info;
    return rebuild_source{
        opened.file,
        {opened.magic, opened.file.entries, static_cast<std::uint32_t>(info.block_grace),
         static_cast<std::uint32_t>(info.inode_grace), static_cast<std::uint32_t>(info.flags)},
        opened.size,
        info.free_block};
}

// The new file, written in runs of blocks at the place of each, by a thread of the sink's
// own while the walk goes on.
class new_file_sink : public block_run_sink {
public:
    explicit new_file_sink(int descriptor)
        : block_run_sink(order::any, writes::in_background), fd_(descriptor) {}
    ~new_file_sink() override { stop_background_writes(); }
    new_file_sink(const new_file_sink&) = delete;
    new_file_sink& operator=(const new_file_sink&) = delete;

protected:
    int write_run(const unsigned char* bytes, std::size_t size, std::int64_t position) override {
        // A signal that ends the run stops the rebuild here, and the partial file goes.
        if (interrupted()) return EINTR;
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = new_files->write(fd_, bytes + done, size - done,
                                               position + static_cast<std::int64_t>(done));
            if (n < 0) {
                const int err = errno;
                if (err == EINTR) continue;
                return err;
            }
            // A write that takes nothing would be tried again for ever: it failed.
            if (n == 0) return EIO;
            done += static_cast<std::size_t>(n);
        }
        start_writeback_now_and_then(size);
        return 0;
    }

private:
    // The fsync at the end waits for what is still dirty: writing it out while the walk goes
    // on leaves that wait short. Only a hint to the kernel: a failure of its own changes
    // nothing, and the fsync reports any failure to write.
    void start_writeback_now_and_then(std::size_t written) {
        unsynced_ += written;
        if (unsynced_ < writeback_batch) return;
        unsynced_ = 0;
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    static constexpr std::size_t writeback_batch = 8 * 1024 * 1024;
    int fd_;
    std::size_t unsynced_ = 0;
};

void report_left_out(const entry_position& dropped, const entry_position& kept) {
    records().left_out_entry(dropped, kept);
}

// For an id that the tree names and no entry kept gives back; for a tree block that can't be
// read, the ids of its range, less the `kept` ones that entries elsewhere give back.
void report_left_out_ids(const missing_ids& m, std::uint32_t id, std::uint64_t kept) {
    records().left_out_ids(m, id, kept);
}

// Names each id that the tree names and that no entry kept (`entries`, ascending ids) gives
// back; returns how many lines (ids, or ranges of them) it named.
std::uint64_t report_missing_ids(const std::vector<missing_ids>& missing,
                                 const std::vector<entry_position>& entries) {
    const auto by_id = [](const entry_position& e, std::uint32_t id) { return e.id < id; };
    const auto first_at_or_past = [&](std::uint32_t id) {
        return std::lower_bound(entries.begin(), entries.end(), id, by_id);
    };
    std::uint64_t named = 0;
    std::unordered_set<std::uint32_t> ids_named;  // an id that several words name, once
    for (const missing_ids& m : missing) {
        if (m.any_id) {
            const auto first = first_at_or_past(m.first_id);
            const auto end = std::upper_bound(
                first, entries.end(), m.last_id,
                [](std::uint32_t id, const entry_position& e) { return id < e.id; });
            report_left_out_ids(m, m.first_id, static_cast<std::uint64_t>(end - first));
            ++named;
            continue;
        }
        for (std::uint64_t id = m.first_id; id <= m.last_id; ++id) {
            const auto at = first_at_or_past(static_cast<std::uint32_t>(id));
            if (at != entries.end() && at->id == id) continue;
            if (!ids_named.insert(static_cast<std::uint32_t>(id)).second) continue;
            report_left_out_ids(m, static_cast<std::uint32_t>(id), 0);
            ++named;
        }
    }
    return named;
}

}  // namespace

namespace {

constexpr const char* file_changed = "the file changed while it was read; ";

void report_write_failure(const rebuilt_file_io& io, int err) {
    // A signal stops the writes at the next run: nothing failed.
    if (err == EINTR && interrupted()) {
        std::printf("Interrupted while writing; ");
        return;
    }
    std::printf("%s: %s; ", io.write_failure, io.write_error_text(err));
}

// Before a failure to read ends the new file short, the blocks that the writer gave its sink
// are written, as they would have been by then; a failure there is the one reported.
bool flush_before_failure(quota_tree_writer& writer, const rebuilt_file_io& io) {
    if (const int err = writer.flush()) {
        report_write_failure(io, err);
        return false;
    }
    return true;
}

void report_read_failure(quota_tree_writer& writer, const rebuilt_file_io& io,
                         std::uint32_t block, int err) {
    if (!flush_before_failure(writer, io)) return;
    std::printf("Can't read block %u again: %s; ", static_cast<unsigned>(block),
                io.read_error_text(err));
}

// Reads `block` again whole, or as far as the file goes: false after saying why not.
bool read_again(std::uint32_t block, block_bytes& bytes, std::size_t& length,
                quota_tree_writer& writer, const rebuilt_file_io& io) {
    bytes.fill(0);
    if (const int err = io.read_block(block, bytes, length)) {
        report_read_failure(writer, io, block, err);
        return false;
    }
    return true;
}

// A block of the tree lies whole in the file; a salvaged one may be its partial last block,
// of which only whole entries are kept.
bool holds_whole_slot(const entry_layout& layout, std::size_t slot, std::size_t length) {
    return entry_offset(layout, slot) + layout.size <= length;
}

bool finish_new_file(quota_tree_writer& writer, const rebuilt_file_io& io) {
    if (const int err = writer.finish()) {
        report_write_failure(io, err);
        return false;
    }
    return true;
}

}  // namespace

bool write_rebuilt_file(const tree_file& file, const std::vector<entry_position>& entries,
                        quota_tree_writer& writer, const rebuilt_file_io& io) {
    const entry_layout& layout = *file.entries;
    const auto bytes = std::make_unique<block_bytes>();
    std::uint32_t cached = 0;  // the block in `bytes`; 0: none
    std::size_t length = 0;    // of the block in `bytes` that lies in the file
    for (const entry_position& at : entries) {
        if (cached != at.block) {
            cached = 0;
            if (!read_again(at.block, *bytes, length, writer, io)) return false;
            cached = at.block;
        }
        if (!holds_whole_slot(layout, at.slot, length)) {
            report_read_failure(writer, io, at.block, ENODATA);
            return false;
        }
        const quota_entry entry = decode_entry(*bytes, layout, at.slot);
        if (is_free_slot(*bytes, layout, at.slot) || entry.id != at.id) {
            if (!flush_before_failure(writer, io)) return false;
            std::printf("Block %u slot %u no longer holds id %u: %s",
                        static_cast<unsigned>(at.block), static_cast<unsigned>(at.slot),
                        static_cast<unsigned>(at.id), file_changed);
            return false;
        }
        if (const int err = writer.add(entry)) {
            report_write_failure(io, err);
            return false;
        }
    }
    return finish_new_file(writer, io);
}

namespace {

// Whether every slot listed lies whole in the `length` bytes read.
bool holds_whole_listed_slots(const entry_layout& layout, const listed_block& listed,
                              std::size_t length) {
    for (std::size_t slot = 0; slot < layout.per_block; ++slot)
        if ((listed.slots >> slot & 1u) != 0 && !holds_whole_slot(layout, slot, length))
            return false;
    return true;
}

// The slots of a listed block, read again, still hold ids that ascend from `after` (none
// when `first`) with the digest listed.
bool holds_listed_ids(const block_bytes& bytes, const entry_layout& layout,
                      const listed_block& listed, bool first, std::uint32_t after) {
    std::uint32_t digest = 0;
    for (std::size_t slot = 0; slot < layout.per_block; ++slot) {
        if ((listed.slots >> slot & 1u) == 0) continue;
        if (is_free_slot(bytes, layout, slot)) return false;
        const std::uint32_t id = slot_id(bytes, layout, slot);
        if (!first && id <= after) return false;
        digest = add_to_id_digest(digest, id);
        first = false;
        after = id;
    }
    return digest == listed.id_digest;
}

}  // namespace

bool write_listed_blocks(const tree_file& file, const std::vector<listed_block>& blocks,
                         quota_tree_writer& writer, const rebuilt_file_io& io) {
    const entry_layout& layout = *file.entries;
    const auto bytes = std::make_unique<block_bytes>();
    bool first = true;
    std::uint32_t last_id = 0;
    for (const listed_block& listed : blocks) {
        std::size_t length = 0;
        if (!read_again(listed.block, *bytes, length, writer, io)) return false;
        if (!holds_whole_listed_slots(layout, listed, length)) {
            report_read_failure(writer, io, listed.block, ENODATA);
            return false;
        }
        if (!holds_listed_ids(*bytes, layout, listed, first, last_id)) {
            if (!flush_before_failure(writer, io)) return false;
            std::printf("Block %u no longer holds the ids it held: %s",
                        static_cast<unsigned>(listed.block), file_changed);
            return false;
        }
        for (std::size_t slot = 0; slot < layout.per_block; ++slot) {
            if ((listed.slots >> slot & 1u) == 0) continue;
            const std::uint32_t id = slot_id(*bytes, layout, slot);
            if (const int err = writer.add_copy(*bytes, slot, id)) {
                report_write_failure(io, err);
                return false;
            }
            first = false;
            last_id = id;
        }
    }
    return finish_new_file(writer, io);
}

namespace {

void remove_partial_file(const std::string& path) {
    note_command_failed();
    if (new_files->remove(path.c_str()) == 0) {
        std::printf("%s\n", partial_file_removed);
        return;
    }
    const int err = errno;
    std::printf("can't remove the partial file: %s\n", std::strerror(err));
}

// The path must still name the file written: a file put in its place, or the directory
// taken away, while rebuild ran would leave the user with something else there.
int check_path(int descriptor, const std::string& path) {
    return new_files->names_file != nullptr ? new_files->names_file(descriptor, path.c_str()) : 0;
}

const char* system_error_text(int err) { return std::strerror(err); }

}  // namespace

bool write_new_file(const rebuild_source& source, int out, const rebuilt_file_io& io,
                    rebuild_selection& kept, std::uint32_t& blocks) {
    auto sink = std::make_unique<new_file_sink>(out);
    auto writer = std::make_unique<quota_tree_writer>(source.header, *sink);
    const first_look look = look_at_entries(source, *writer, {true, false});
    if (look.wrote_all()) {
        kept = streamed_selection(look);
        if (look.streamed.write_error != 0) {
            report_write_failure(io, look.streamed.write_error);
            return false;
        }
        if (!finish_new_file(*writer, io)) return false;
        blocks = writer->blocks();
        return true;
    }
    const std::vector<entry_position> entries = select_sorted_entries(source, look, kept);
    // What the walk gave the writer goes: the sorted entries make the file from its start.
    sink = std::make_unique<new_file_sink>(out);
    writer = std::make_unique<quota_tree_writer>(source.header, *sink);
    if (::ftruncate(out, 0) != 0) {
        const int err = errno;
        report_write_failure(io, err);
        return false;
    }
    if (!write_rebuilt_file(source.file, entries, *writer, io)) return false;
    blocks = writer->blocks();
    return true;
}

void use_new_file_backend(const new_file_backend* backend) {
    new_files = backend != nullptr ? backend : &file_system;
}

const new_file_backend& new_file_place() { return *new_files; }

std::optional<rebuild_source> open_rebuild_source(quota_source& source, field_list fields,
                                                  std::string_view command) {
    return open_rebuild_source(source, fields, command, rebuild_hint);
}

std::optional<rebuild_source> open_rebuild_source(quota_source& source, field_list fields,
                                                  std::string_view command, std::string_view hint) {
    const std::string_view path_field = fields[0];
    if (path_field.find('\0') != std::string_view::npos) {
        print_with_field("Bad path: ", path_field);
        return std::nullopt;
    }
    const header_choice choice = parse_header_choice(fields);
    if (!choice.good) return std::nullopt;
    return open_rebuild_tree(source, choice, command, fields, hint);
}

first_look look_at_entries(const rebuild_source& source, quota_tree_writer& writer,
                           stream_choice choice) {
    first_look look;
    look.streamed = stream_entries(source.file, writer, choice);
    look.salvaged = salvage_entries(source.file, source.size, source.first_free_block,
                                    look.streamed.reached_blocks);
    return look;
}

namespace {

std::vector<unreadable_block> unreadable_by_both(const std::vector<unreadable_block>& walk,
                                                 const salvage& salvaged) {
    std::vector<unreadable_block> both = walk;
    both.insert(both.end(), salvaged.unreadable.begin(), salvaged.unreadable.end());
    return both;
}

}  // namespace

rebuild_selection streamed_selection(const first_look& look) {
    rebuild_selection kept;
    kept.entries = look.streamed.entries;
    kept.blocks_not_reached = look.salvaged.blocks_read;
    kept.unreadable = unreadable_by_both(look.streamed.unreadable, look.salvaged);
    return kept;
}

std::vector<entry_position> select_sorted_entries(const rebuild_source& source,
                                                  const first_look& look, rebuild_selection& kept) {
    listed_positions listed = list_entry_positions(source.file);
    std::vector<entry_position> entries = std::move(listed.entries);
    entries.insert(entries.end(), look.salvaged.entries.begin(), look.salvaged.entries.end());
    kept = {};
    keep_one_entry_per_id(entries,
                          [&kept](const entry_position& dropped, const entry_position& in_place) {
                              ++kept.left_out;
                              report_left_out(dropped, in_place);
                          });
    kept.ids_left_out = report_missing_ids(listed.missing, entries);
    kept.entries = entries.size();
    kept.salvaged = static_cast<std::uint64_t>(std::count_if(
        entries.begin(), entries.end(), [](const entry_position& e) { return e.salvaged; }));
    kept.blocks_not_reached = look.salvaged.blocks_read;
    kept.unreadable = unreadable_by_both(listed.unreadable, look.salvaged);
    return entries;
}

std::uint64_t report_unreadable_blocks(const quota_source& source, const rebuild_selection& kept) {
    block_set named;
    for (const unreadable_block& u : kept.unreadable)
        if (named.insert(u.block)) records().unreadable_block(u.block, source.error_text(u.error));
    if (named.size() != 0) note_command_failed();
    return named.size();
}

std::string left_out_effect(const rebuild_selection& kept) {
    std::string effect;
    if (kept.left_out != 0)
        effect = "the kernel reads the entry kept of each id that an entry left out held";
    if (kept.ids_left_out != 0 && kept.filesystem_usage) {
        effect += effect.empty() ? "" : "; ";
        effect += "no limits hold for the ids left out, and each of them that owns files has an "
                  "entry again, of the filesystem's usage";
    } else if (kept.ids_left_out != 0) {
        effect += effect.empty() ? "the kernel" : "; it";
        effect += " finds no entry of the ids left out: no limits hold for them, and it counts "
                  "their usage from 0 as it changes";
    }
    return effect;
}

rebuilt_file_io open_file_io(quota_source& source) {
    // A block of the open file, whole or, for its partial last block, as far as the file goes.
    const auto read_block = [&source](std::uint32_t block, block_bytes& bytes,
                                      std::size_t& length) {
        const io_result r = read_at(source, bytes.data(), bytes.size(), file_block_position(block));
        length = r.done;
        return r.error;
    };
    const auto error_text = [&source](int err) { return source.error_text(err); };
    return {read_block, error_text, "Can't write the new file", system_error_text};
}

bool make_new_file(const std::string& path, const std::function<bool(int descriptor)>& write) {
    const int out = new_files->create(path.c_str());
    if (out < 0) {
        const int err = errno;
        std::printf("Can't create the new file: %s\n", std::strerror(err));
        note_command_failed();
        return false;
    }
    const bool written = write(out);
    int close_error = written ? (::fsync(out) == 0 ? 0 : errno) : 0;
    if (written && close_error == 0) {
        if (const int err = check_path(out, path)) {
            ::close(out);
            std::printf("The path no longer names the new file: %s\n",
                        err == ESTALE ? "another file is there now" : std::strerror(err));
            note_command_failed();
            return false;
        }
    }
    if (::close(out) != 0 && close_error == 0) close_error = errno;
    if (written && close_error != 0)
        std::printf("Can't write the new file: %s; ", std::strerror(close_error));
    if (!written || close_error != 0) {
        remove_partial_file(path);
        return false;
    }
    return true;
}

std::string new_file_path_for(std::string_view typed, const rebuild_source& source, bool image) {
    const quota_type* type = find_quota_type(source.header.magic);
    return new_file_path(typed, type != nullptr ? type->name : "quota", image);
}

std::unique_ptr<block_sink> make_new_file_sink(int descriptor) {
    return std::make_unique<new_file_sink>(descriptor);
}
