// repair: the entries that rebuild keeps, chosen on the open file, then its old bytes copied
// to a new backup file and synced, then the new file written over the open one through the
// rewriter (which grows or shrinks it), its entries read again from the backup (the data
// blocks that an ascending walk listed, or each entry sorted by id at its place), so that the
// file being written is never read. restore writes a backup back the same way. The signals
// that end a session wait while the open file is being written: it is never left half
// written by them.
#include "repair_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "interrupts.hpp"
#include "output.hpp"
#include "owner_usage.hpp"
#include "quota_check.hpp"
#include "quota_rebuild.hpp"
#include "quota_source.hpp"
#include "rebuild_pipeline.hpp"
#include "record_sink.hpp"
#include "tree_open.hpp"

namespace {

constexpr std::size_t copy_chunk_size = 64 * 1024;
constexpr const char* nothing_changed = "nothing was changed";

const char* system_error_text(int err) { return std::strerror(err); }

// A refusal under -r (or of any file that cannot be written) before anything is read, as the
// write commands answer.
bool check_file_is_writable(quota_source& file) {
    const unsigned char nothing = 0;
    const io_result probe = write_at(file, &nothing, 0, 0);
    if (probe.error == 0) return true;
    std::printf("Can't write value: %s\n", file.error_text(probe.error));
    note_command_failed();
    return false;
}

// The path field: any bytes but NUL.
bool check_path(std::string_view field) {
    if (field.find('\0') == std::string_view::npos) return true;
    print_with_field("Bad path: ", field);
    return false;
}

// A writer of the repaired file: with the filesystem's usage, when there is one.
std::unique_ptr<quota_tree_writer> repair_writer(const rebuild_source& source, block_sink& sink,
                                                 const usage_by_owner* usage) {
    auto writer = std::make_unique<quota_tree_writer>(source.header, sink);
    if (usage != nullptr) writer->write_usage(*usage);
    return writer;
}

// The writer run on the ids alone gives the new file's size, which depends on nothing else
// (the owners without an entry count among the ids).
std::uint32_t rebuilt_blocks(const rebuild_source& source,
                             const std::vector<entry_position>& entries,
                             const usage_by_owner* usage) {
    counting_sink sink;
    const auto writer = repair_writer(source, sink, usage);
    for (const entry_position& at : entries) {
        quota_entry id_only{};
        id_only.id = at.id;
        writer->add(id_only);
    }
    writer->finish();
    return writer->blocks();
}

bool fault_planted = false;

// The new file, written over the open one in runs of blocks, in the order the writer hands
// them over, so that a failed write leaves the blocks before it written, and none after.
class open_file_sink : public block_run_sink {
public:
    explicit open_file_sink(quota_source& file) : block_run_sink(order::as_handed), file_(file) {}

protected:
    int write_run(const unsigned char* bytes, std::size_t size, std::int64_t position) override {
        if (fault_planted) return write_with_fault(bytes, size, position);
        return file_.rewrite_at(bytes, size, position);
    }

private:
    // The test's fault: the root's first word off by one wherever a run holds the root.
    int write_with_fault(const unsigned char* bytes, std::size_t size, std::int64_t position) {
        std::vector<unsigned char> copy(bytes, bytes + size);
        const std::int64_t root = file_block_position(tree_root_block);
        if (position <= root && root < position + static_cast<std::int64_t>(size))
            copy[static_cast<std::size_t>(root - position)] ^= 1;
        return file_.rewrite_at(copy.data(), size, position);
    }

    quota_source& file_;
};

// The backup, where repair reads the entries again while the open file is written.
int backup_descriptor = -1;

int read_backup_at(unsigned char* bytes, std::size_t size, std::int64_t position,
                   std::size_t& length) {
    for (length = 0; length < size;) {
        const ssize_t n = ::pread(backup_descriptor, bytes + length, size - length,
                                  position + static_cast<std::int64_t>(length));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return err;
        }
        if (n == 0) break;  // the end of the file: a partial last block
        length += static_cast<std::size_t>(n);
    }
    return 0;
}

int read_backup_block(std::uint32_t block, block_bytes& bytes, std::size_t& length) {
    return read_backup_at(bytes.data(), bytes.size(), file_block_position(block), length);
}

// The blocks that follow the last one read from the backup, read with it, for the data
// blocks of an ascending walk, which lie in the order listed with a few tree blocks between.
class backup_window {
public:
    static constexpr std::size_t window_blocks = 64;
    int read(std::uint32_t block, block_bytes& bytes, std::size_t& length) {
        if (!bytes_) bytes_ = std::make_unique<unsigned char[]>(window_blocks * block_size);
        if (span_ == 0 || block < first_ || block - first_ >= window_blocks ||
            file_block_position(block - first_) >= static_cast<std::int64_t>(span_)) {
            span_ = 0;
            if (const int err = read_backup_at(bytes_.get(), window_blocks * block_size,
                                               file_block_position(block), span_))
                return err;
            first_ = block;
        }
        const std::size_t at = static_cast<std::size_t>(file_block_position(block - first_));
        length = std::min(span_ - at, block_size);
        std::copy_n(bytes_.get() + at, length, bytes.begin());
        return 0;
    }
    void forget() { span_ = 0; }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::uint32_t first_ = 0;
    std::size_t span_ = 0;  // the bytes read from the start of block first_
};
backup_window backup_blocks;

int read_backup_window_block(std::uint32_t block, block_bytes& bytes, std::size_t& length) {
    return backup_blocks.read(block, bytes, length);
}

int write_all(int descriptor, const unsigned char* bytes, std::size_t size,
              std::int64_t position) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(descriptor, bytes + done, size - done,
                                   position + static_cast<std::int64_t>(done));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return err;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Copies the open file's `size` bytes into the backup and syncs it: the stretches that hold
// bytes, the holes of a sparse file left holes in the backup. Returns false after printing
// the start of the line that says why.
bool copy_to_backup(quota_source& file, int backup, std::int64_t size) {
    const auto chunk = std::make_unique<unsigned char[]>(copy_chunk_size);
    for (std::int64_t at = 0; at < size;) {
        const data_stretch data = file.next_data(at);
        if (data.start >= size) break;
        const std::int64_t end = std::min(data.end, size);
        for (at = std::max(at, data.start); at < end;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(end - at, copy_chunk_size));
            const io_result r = read_at(file, chunk.get(), want, at);
            const int read_error = r.error != 0 ? r.error : r.done != want ? ENODATA : 0;
            if (read_error != 0) {
                std::printf("Can't read the file: %s; ", file.error_text(read_error));
                return false;
            }
            if (const int err = write_all(backup, chunk.get(), want, at)) {
                std::printf("Can't write the backup: %s; ", std::strerror(err));
                return false;
            }
            at += static_cast<std::int64_t>(want);
        }
    }
    // The size, over a hole at the end.
    if (::ftruncate(backup, size) != 0) {
        const int err = errno;
        std::printf("Can't write the backup: %s; ", std::strerror(err));
        return false;
    }
    if (::fsync(backup) != 0) {
        const int err = errno;
        std::printf("Can't write the backup: %s; ", std::strerror(err));
        return false;
    }
    return true;
}

// Ends the line of a failure before the open file changed.
void report_backup_removed(const std::string& path, const char* what) {
    note_command_failed();
    if (new_file_place().remove(path.c_str()) == 0) {
        std::printf("%s, the %s is removed\n", nothing_changed, what);
        return;
    }
    const int err = errno;
    std::printf("%s, but the %s can't be removed: %s\n", nothing_changed, what, std::strerror(err));
}

// Ends the line of a failure after the open file began to change.
void report_incomplete(const std::string& backup) {
    note_command_failed();
    std::printf("the file is incomplete: its old bytes are in %s, and restore %s puts them back\n",
                backup.c_str(), backup.c_str());
}

// What repair writes: the data blocks of an ascending walk, or the entries sorted by id;
// under -t, with the filesystem's usage.
struct repair_plan {
    const usage_by_owner* usage = nullptr;
    first_look look;
    std::vector<entry_position> sorted;  // when the walk gave the writer less than all
    std::uint32_t blocks = 0;            // of the new file
};

// Writes the kept entries over the open file, reading them from the backup. Returns false
// after printing why the file is incomplete.
bool write_in_place(const rebuild_source& source, const repair_plan& plan,
                    std::uint32_t& blocks, usage_written& usage) {
    quota_source& file = *source.file.source;
    open_file_sink sink(file);
    const auto writer = repair_writer(source, sink, plan.usage);
    const auto file_error_text = [&file](int err) { return file.error_text(err); };
    bool written = false;
    if (plan.look.wrote_all()) {
        backup_blocks.forget();
        const rebuilt_file_io io{read_backup_window_block, system_error_text,
                                 "Can't write the file", file_error_text};
        written = write_listed_blocks(source.file, plan.look.streamed.blocks, *writer, io);
    } else {
        const rebuilt_file_io io{read_backup_block, system_error_text, "Can't write the file",
                                 file_error_text};
        written = write_rebuilt_file(source.file, plan.sorted, *writer, io);
    }
    if (!written) {
        file.abandon_rewrite();
        return false;
    }
    blocks = writer->blocks();
    usage = writer->usage_counts();
    if (const int err = file.finish_rewrite(file_block_position(blocks))) {
        std::printf("Can't write the file: %s; ", file.error_text(err));
        return false;
    }
    return true;
}

// The stretches of the backup's `size` bytes that hold bytes, by SEEK_DATA and SEEK_HOLE;
// all of them where the system cannot tell.
std::vector<data_stretch> backup_data(int backup, std::int64_t size) {
    std::vector<data_stretch> stretches;
    for (std::int64_t at = 0; at < size;) {
        const off_t data = ::lseek(backup, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // a hole to the end
        if (data < 0) return {{0, size}};
        if (data >= size) break;
        const off_t hole = ::lseek(backup, data, SEEK_HOLE);
        if (hole <= data) return {{0, size}};
        stretches.push_back({data, std::min<std::int64_t>(hole, size)});
        at = hole;
    }
    return stretches;
}

// Writes one stretch of the backup over the open file. Returns false after printing the
// start of the line that says what failed.
bool copy_backup_stretch(quota_source& file, int backup, data_stretch data, unsigned char* chunk) {
    for (std::int64_t at = data.start; at < data.end;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(data.end - at, copy_chunk_size));
        const ssize_t n = ::pread(backup, chunk, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENODATA;
            std::printf("Can't read the backup: %s; ", std::strerror(err));
            return false;
        }
        if (const int err = file.rewrite_at(chunk, static_cast<std::size_t>(n), at)) {
            std::printf("Can't write the file: %s; ", file.error_text(err));
            return false;
        }
        at += n;
    }
    return true;
}

// Makes the open file read as zeros over a hole of the backup, [from, to). Returns false
// after printing the start of the line that says what failed.
bool clear_backup_hole(quota_source& file, std::int64_t from, std::int64_t to) {
    if (const int err = file.clear_rewrite(from, to - from)) {
        std::printf("Can't write the file: %s; ", file.error_text(err));
        return false;
    }
    return true;
}

// Writes the backup's `size` bytes over the open file and sets its size: the stretches that
// hold bytes copied, the holes cleared (holes again in a plain file). Returns false after
// printing the start of the line that says what failed.
bool copy_backup_into_file(quota_source& file, int backup, std::int64_t size,
                           const std::vector<data_stretch>& stretches) {
    const auto chunk = std::make_unique<unsigned char[]>(copy_chunk_size);
    std::int64_t done = 0;
    for (const data_stretch& data : stretches) {
        if (!clear_backup_hole(file, done, data.start) ||
            !copy_backup_stretch(file, backup, data, chunk.get())) {
            file.abandon_rewrite();
            return false;
        }
        done = data.end;
    }
    if (!clear_backup_hole(file, done, size)) {
        file.abandon_rewrite();
        return false;
    }
    if (const int err = file.finish_rewrite(size)) {
        std::printf("Can't write the file: %s; ", file.error_text(err));
        return false;
    }
    return true;
}

// What is wrong with the file just written, read back as check reads it: "" when it checks
// without faults and its tree reaches every entry kept, each where its id's lookup finds it.
std::string judge_written_file(const rebuild_source& source, const rebuild_selection& kept) {
    const opened_tree opened =
        open_tree(*source.file.source, {source.file.entries, nullptr, header_use::checked});
    if (!opened.ok()) return "its block 0 can't be read again";
    const check_input input{opened.file, *opened.header, opened.info, opened.size, true};
    const check_report report = check_quota_file(input);
    const auto faults = static_cast<std::uint64_t>(
        std::count_if(report.findings.begin(), report.findings.end(), [](const check_finding& f) {
            return kind_of(f.code).level == severity::fault;
        }));
    if (faults != 0) return "check finds " + count_of(faults, "fault", "faults") + " in it";
    if (report.seen.entries != kept.entries)
        return "its tree reaches " + count_of(report.seen.entries, "entry", "entries") +
               " of the " + std::to_string(kept.entries) + " kept";
    return "";
}

// Puts the backup's bytes back after a result that does not check, and ends the line.
void put_backup_back(quota_source& file, int backup_fd, std::int64_t size,
                     const std::string& backup, const std::string& why) {
    note_command_failed();
    std::printf("The repaired file does not check (%s): ", why.c_str());
    const std::vector<data_stretch> stretches = backup_data(backup_fd, size);
    bool written = false;
    {
        const interrupts_held held;
        if (const int err = file.reserve_rewrite(size, stretches)) {
            std::printf("Can't make room for the backup's bytes: %s; ", file.error_text(err));
            report_incomplete(backup);
            return;
        }
        written = copy_backup_into_file(file, backup_fd, size, stretches);
    }
    if (!written) {
        report_incomplete(backup);
        return;
    }
    std::printf("the file holds its old bytes again, which %s keeps too\n", backup.c_str());
}

// The entries that repair keeps and the size of the new file, from one walk of the open file
// when its ids ascend and nothing is salvaged (the walk's ids go to a writer that only
// counts blocks), from the entries sorted by id otherwise.
rebuild_selection plan_repair(const rebuild_source& source, repair_plan& plan) {
    counting_sink sink;
    const auto counter = repair_writer(source, sink, plan.usage);
    plan.look = look_at_entries(source, *counter, {false, true});
    if (plan.look.wrote_all()) {
        counter->finish();
        plan.blocks = counter->blocks();
        return streamed_selection(plan.look);
    }
    plan.look.streamed.blocks = {};
    rebuild_selection kept;
    plan.sorted = select_sorted_entries(source, plan.look, kept);
    plan.blocks = rebuilt_blocks(source, plan.sorted, plan.usage);
    return kept;
}

// Under -t the quota type is -t's: a backup whose magic names another type is refused. One
// whose magic names none (a backup of a damaged header) is the file's own bytes.
bool check_backup_type(const quota_source& file, int backup, std::int64_t size) {
    const quota_type* named = file.required_type();
    if (named == nullptr || size < static_cast<std::int64_t>(quota_header_size)) return true;
    quota_header_bytes bytes{};
    if (::pread(backup, bytes.data(), bytes.size(), quota_header_position) !=
        static_cast<ssize_t>(bytes.size()))
        return true;  // the copy below reports what fails
    const quota_type* type = find_quota_type(decode_quota_header(bytes).magic);
    if (type == nullptr || type->magic == named->magic) return true;
    std::printf("Refused: the backup holds a %.*s quota file, not %.*s, the type that -t names; "
                "%s\n",
                static_cast<int>(type->name.size()), type->name.data(),
                static_cast<int>(named->name.size()), named->name.data(), nothing_changed);
    return false;
}

}  // namespace

namespace {

constexpr command rows[] = {
    field_command("repair",
                  "repair <backup> [user|group|project] [0|1] - rebuild the file in place", 1, 3,
                  repair_file,
                  "Copies the open file's bytes to a new file at <backup>, then writes what\n"
                  "rebuild would write over the open file itself, growing or shrinking it (under\n"
                  "-t, the quota inode). restore <backup> puts the old bytes back.\n"),
    field_command("restore", "restore <backup> - write a backup back into the file", 1, 1,
                  restore_file,
                  "Writes the bytes of <backup> over the open file, whole, growing or shrinking\n"
                  "it as repair does.\n"),
};

}  // namespace

std::span<const command> repair_commands() { return rows; }

void plant_repair_write_fault(bool planted) { fault_planted = planted; }

void repair_file(session& s, field_list fields) {
    quota_source& file = s.source;
    if (!check_path(fields[0]) || !check_file_is_writable(file)) return;
    const std::optional<rebuild_source> source = open_rebuild_source(file, fields, "repair");
    if (!source) return;
    int size_error = 0;
    const std::optional<std::int64_t> old_size = file_size(file, size_error);
    if (!old_size) {
        std::printf("Can't get the file's size: %s\n", file.error_text(size_error));
        note_command_failed();
        return;
    }
    usage_by_owner usage;
    const std::string usage_not_counted = file.usage_not_counted();
    const bool with_usage = file.holds_filesystem() && usage_not_counted.empty();
    if (with_usage) {
        if (const std::string why = file.count_owner_usage(usage); !why.empty()) {
            std::printf("%s: %s; %s\n", usage_count_failure, why.c_str(), nothing_changed);
            note_command_failed();
            return;
        }
    }
    repair_plan plan;
    if (with_usage) plan.usage = &usage;
    rebuild_selection kept = plan_repair(*source, plan);
    // A signal during the walk cut the list of entries short: writing it would lose the rest.
    if (interrupted()) {
        std::printf("Interrupted before the file was written; %s\n", nothing_changed);
        note_command_failed();
        return;
    }
    const std::uint32_t new_blocks = plan.blocks;

    const std::string backup = new_file_path_for(fields[0], *source, s.image_type != nullptr);
    const int descriptor = new_file_place().create(backup.c_str());
    if (descriptor < 0) {
        const int err = errno;
        std::printf("Can't create the backup: %s; %s\n", std::strerror(err), nothing_changed);
        note_command_failed();
        return;
    }
    const auto close_backup = [descriptor] { ::close(descriptor); };
    if (!copy_to_backup(file, descriptor, *old_size)) {
        close_backup();
        report_backup_removed(backup, "partial backup");
        return;
    }
    std::uint32_t blocks = 0;
    usage_written usage_counts;
    bool written = false;
    std::string why_not_sound;
    {
        // From the room made for it (which may already touch the file's times) to the result
        // read back, no signal cuts the rewrite short.
        const interrupts_held held;
        if (const int err = file.reserve_rewrite(file_block_position(new_blocks), {})) {
            std::printf("Can't make room for the repaired file: %s; ", file.error_text(err));
            close_backup();
            report_backup_removed(backup, "backup");
            return;
        }
        backup_descriptor = descriptor;
        written = write_in_place(*source, plan, blocks, usage_counts);
        backup_descriptor = -1;
        kept.entries += usage_counts.added;
        if (written) why_not_sound = judge_written_file(*source, kept);
    }
    if (!written) {
        close_backup();
        report_incomplete(backup);
        return;
    }
    if (!why_not_sound.empty()) {
        put_backup_back(file, descriptor, *old_size, backup, why_not_sound);
        close_backup();
        return;
    }
    close_backup();
    const std::uint64_t unreadable = report_unreadable_blocks(file, kept);
    kept.filesystem_usage = plan.usage != nullptr;
    // What the blocks that could not be read held is not in the new file: that is no mend.
    if (unreadable == 0) note_faults_corrected();
    const std::string effect = left_out_effect(kept);
    const rewrite_counts counts{kept, blocks, unreadable, effect};
    records().repaired({backup, counts, usage_counts.set, usage_counts.added, usage_not_counted});
}

void restore_file(session& s, field_list fields) {
    quota_source& file = s.source;
    if (!check_path(fields[0]) || !check_file_is_writable(file)) return;
    const std::string backup(fields[0]);
    // Without waiting: a FIFO or a device is refused at once, below, rather than holding the
    // session (and the image's lock) in the open.
    const int descriptor = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        const int err = errno;
        std::printf("Can't read the backup: %s; %s\n", std::strerror(err), nothing_changed);
        note_command_failed();
        return;
    }
    struct stat st;
    const int stat_error = ::fstat(descriptor, &st) == 0 ? 0 : errno;
    if (stat_error != 0 || !S_ISREG(st.st_mode)) {
        ::close(descriptor);
        std::printf("Can't read the backup: %s; %s\n",
                    stat_error != 0 ? std::strerror(stat_error) : "not a regular file",
                    nothing_changed);
        note_command_failed();
        return;
    }
    // A regular file's reads never wait: the flag goes.
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    const std::int64_t size = st.st_size;
    if (!check_backup_type(file, descriptor, size)) {
        ::close(descriptor);
        note_command_failed();
        return;
    }
    const std::vector<data_stretch> stretches = backup_data(descriptor, size);
    bool written = false;
    {
        // The room made for the bytes may already touch the file's times: from then on, no
        // signal cuts the rewrite short.
        const interrupts_held held;
        if (const int err = file.reserve_rewrite(size, stretches)) {
            ::close(descriptor);
            std::printf("Can't make room for the backup's bytes: %s; %s\n", file.error_text(err),
                        nothing_changed);
            note_command_failed();
            return;
        }
        written = copy_backup_into_file(file, descriptor, size, stretches);
    }
    ::close(descriptor);
    if (!written) {
        std::printf("the file is incomplete: restore %s again to finish\n", backup.c_str());
        note_command_failed();
        return;
    }
    note_faults_corrected();
    records().restored(backup, size);
}
