/*
 * Runs programs on the host, boots the prepared kernel under qemu, and turns the text that comes
 * back into quota records keyed by id. mke2fs, cpio, qemu and tallyprobe are all started by one
 * function, which returns their output and status once they have ended. A boot packs the case's
 * script into an initrd, waits for qemu, and cuts the console log at marker lines into sections.
 * Parsers for the guest's lines and for tallyprobe's dump both fill a quota_listing, so the two
 * sides can be compared field by field.
 */
#include "kernel_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kernel_tier {
namespace {

// Fixed when the tests are compiled. The file "ready" in it marks the preparation as done and
// holds the kernel's version.
const fs::path cache_dir = KERNEL_TIER_CACHE;

// A file that can't be opened reads as "", so a missing console log gives an empty console and not
// an exception.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_whole(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Small writes stay in the stream's buffer until here, so a full disk shows only in the flush;
    // the destructor would drop the error.
    if (!out.flush()) throw std::runtime_error("can't write " + path.string());
}

std::string tier_setting() {
    const char* v = std::getenv("TALLYPROBE_KERNEL_TIER");
    return v ? v : "";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::uint64_t to_u64(const std::string& text) { return std::stoull(text, nullptr, 10); }

// "ID f1 ... f8", the line quota_guest prints for an id.
std::optional<std::pair<std::uint32_t, quota_record>> parse_record_line(const std::string& line) {
    // Exactly nine numbers match. "1000 0 0 20480 0 0 3 0 0" gives id 1000 with curspace 20480 and
    // curinodes 3.
    static const std::regex record(R"(^(\d+)((?: \d+){8})$)");
    std::smatch m;
    if (!std::regex_match(line, m, record)) return std::nullopt;
    quota_record r;
    std::istringstream fields(m[2].str());
    for (std::size_t i = 0; i < field_names.size(); ++i) fields >> field(r, i);
    return std::make_pair(static_cast<std::uint32_t>(to_u64(m[1].str())), r);
}

}  // namespace

bool required() { return tier_setting() == "required"; }

std::optional<std::string> unavailable() {
    const std::string setting = tier_setting();
    // "off" is not "required", so this reason always skips a test; the two below fail it when the
    // tier is required.
    if (setting == "off") return "TALLYPROBE_KERNEL_TIER=off";
    if (!KERNEL_TIER_HAS_T)
        return "tallyprobe was built without -t (libext2fs-dev missing or TALLYPROBE_EXT4=OFF)";
    if (!fs::exists(cache_dir / "ready"))
        return "the kernel and initramfs are not prepared in " + cache_dir.string() +
               " (the kernel_tier_prepare test names what is missing)";
    return std::nullopt;
}

std::string kernel_version() {
    std::string v = read_whole(cache_dir / "ready");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

work_dir::work_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tallyprobe-kernel-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so `templ` holds the real path
    // afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
}

work_dir::~work_dir() {
    if (std::getenv("TALLYPROBE_KERNEL_KEEP")) {
        std::fprintf(stderr, "kept %s\n", root_.c_str());
        return;
    }
    // With an error_code a failed removal is passed over; an exception leaving a destructor would
    // end the test program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

command_result run_command(const std::vector<std::string>& argv, const std::string& input,
                           int timeout_seconds) {
    // Files instead of pipes let the child write any amount while the parent only waits; a full
    // pipe would block it until someone read.
    char in_name[] = "/tmp/tallyprobe-kernel-in-XXXXXX";
    char out_name[] = "/tmp/tallyprobe-kernel-out-XXXXXX";
    char err_name[] = "/tmp/tallyprobe-kernel-err-XXXXXX";
    const int in_fd = mkstemp(in_name), out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
    // This opens the file a second time, so in_fd's own offset stays at 0 and the child reads the
    // input from its start.
    write_whole(in_name, input);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // A process group of its own lets the timeout kill what the child started too, such as the
        // commands of an sh script.
        setpgid(0, 0);
        execvp(args[0], args.data());
        std::fprintf(stderr, "can't run %s: %s\n", args[0], std::strerror(errno));
        // _exit skips the exit handlers and stream buffers that the child copied from the test
        // program. The message above goes to the err file, since descriptor 2 already points
        // there.
        _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool killed = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            // Reaches the child even if it has not yet come to its setpgid, when no group `pid`
            // exists.
            kill(pid, SIGKILL);
            // The loop goes on after the kill until waitpid has collected the child; the flag
            // keeps the signals from being sent again.
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A command killed at its timeout has status 128 + 9 = 137, and a note in `err` tells it from
    // other kills.
    command_result r{read_whole(out_name), read_whole(err_name),
                     WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    if (killed) r.err += "\n(killed after " + std::to_string(timeout_seconds) + " s)";
    for (const int fd : {in_fd, out_fd, err_fd}) close(fd);
    for (const char* name : {in_name, out_name, err_name}) unlink(name);
    return r;
}

fs::path make_quota_image(const work_dir& dir, const std::string& name, unsigned block_size,
                          unsigned megabytes) {
    // mke2fs creates the file at the size given last, "256M" by default; -F lets it work on a
    // regular file without asking.
    const fs::path image = dir.path(name);
    // Inodes enough for the churn's files on a small filesystem of either block size.
    const auto r = run_command({"mke2fs", "-q", "-F", "-t", "ext4", "-b",
                                std::to_string(block_size), "-I", "256", "-N", "24000", "-O",
                                "quota,project", "-E", "quotatype=usrquota:grpquota:prjquota",
                                image.string(), std::to_string(megabytes) + "M"});
    if (r.status != 0) throw std::runtime_error("mke2fs failed: " + r.err);
    return image;
}

// Gives a letter only for indexes 0 to 25; boot's limit of 20 disks ends at "vdt".
std::string disk_name(std::size_t index) { return std::string("vd") + char('a' + index); }

std::string guest_run::section(const std::string& name) const {
    const auto it = sections.find(name);
    return it == sections.end() ? std::string() : it->second;
}

guest_run boot(const work_dir& dir, const std::vector<fs::path>& disks, const std::string& script,
               int timeout_seconds) {
    if (disks.size() > 20) throw std::runtime_error("too many disks for one boot");
    // The case's script goes in as a second archive after the shared initramfs: the kernel
    // unpacks both, in order.
    const fs::path case_dir = dir.path("case");
    fs::create_directories(case_dir);
    write_whole(case_dir / "case.sh", script);
    const fs::path initrd = dir.path("boot.cpio"), console = dir.path("console.log");
    // The cd makes the archive hold the bare name case.sh, so it unpacks at the root of the
    // initramfs. newc is a cpio format that the kernel can unpack.
    const auto archive = run_command({"sh", "-c",
                                      "cd '" + case_dir.string() +
                                          "' && echo case.sh | cpio -o -H newc --quiet > '" +
                                          (case_dir / "case.cpio").string() + "'"});
    if (archive.status != 0) throw std::runtime_error("cpio failed: " + archive.err);
    write_whole(initrd,
                read_whole(cache_dir / "initramfs.cpio") + read_whole(case_dir / "case.cpio"));
    // Boots in one work_dir share these file names. Without the removal, a qemu that fails to
    // start would leave the previous boot's log to be parsed as this one's.
    fs::remove(console);

    // tcg emulates the processor, so no KVM is needed. panic=-1 makes a panicking kernel reboot at
    // once and -no-reboot turns that into qemu's exit, so a panic doesn't use up the whole
    // timeout.
    std::vector<std::string> argv = {"qemu-system-x86_64",
                                     "-nodefaults",
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     "512",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-serial",
                                     "file:" + console.string(),
                                     "-kernel",
                                     (cache_dir / "vmlinuz").string(),
                                     "-initrd",
                                     initrd.string(),
                                     "-append",
                                     "console=ttyS0 quiet panic=-1"};
    // The order of the -drive options decides the guest's names: the first is vda. qemu splits the
    // option at commas, so a disk's path must not hold one.
    for (const auto& disk : disks) {
        argv.push_back("-drive");
        argv.push_back("file=" + disk.string() + ",format=raw,if=virtio");
    }
    const command_result qemu = run_command(argv, "", timeout_seconds);

    guest_run run;
    // The serial console ends lines with "\r\n"; a leftover '\r' would keep the markers below from
    // comparing equal.
    for (char c : read_whole(console))
        if (c != '\r') run.console += c;
    // Added before the cutting, so if the guest stopped inside a section this note lands there
    // too, and a listing cut short can't end on its "listed N" line.
    if (qemu.status != 0)
        run.console += "\n(qemu: status " + std::to_string(qemu.status) + ", " + qemu.err + ")";
    // The markers are tested first, in whatever state, and the rest of a line's fate depends on
    // `where`. Lines before the script and after an end marker stay in `console` only.
    enum { before, in_script, after, in_log } where = before;
    std::string current;
    for (const auto& line : lines_of(run.console)) {
        if (line == "@@tallyprobe-begin@@") {
            where = in_script;
        } else if (line == "@@tallyprobe-end@@") {
            where = after;
            run.finished = true;
        } else if (line == "@@kernel-log@@") {
            where = in_log;
        } else if (line == "@@kernel-log-end@@") {
            where = after;
        } else if (where == in_script && line.rfind("@@section ", 0) == 0) {
            // "@@section " is 10 characters long, so "@@section vda churn" leaves "vda churn". A
            // name that comes twice continues its first section.
            current = line.substr(10);
            // Creates the entry even if the section prints nothing, which tells it in the map from
            // one never reached; section() returns "" for both.
            run.sections[current];
        } else if (where == in_script) {
            run.sections[current] += line + "\n";
        } else if (where == in_log) {
            run.kernel_log += line + "\n";
        }
    }
    // The end marker alone is not enough: a guest that printed it but hung at power-off was
    // killed, and its status is not 0.
    run.finished = run.finished && qemu.status == 0;
    return run;
}

std::uint64_t& field(quota_record& r, std::size_t index) {
    // This order has to stay that of `field_names` and of the numbers quota_guest prints, since
    // parsing and printing both go by index. The index is not checked and must be below 8.
    std::uint64_t* const fields[] = {&r.bhardlimit, &r.bsoftlimit, &r.curspace, &r.ihardlimit,
                                     &r.isoftlimit, &r.curinodes,  &r.btime,    &r.itime};
    return *fields[index];
}

guest_listing parse_guest_listing(const std::string& text) {
    guest_listing listing;
    for (const auto& line : lines_of(text)) {
        listing.trailer = line;
        if (const auto rec = parse_record_line(line)) listing.records[rec->first] = rec->second;
    }
    // A repeated id overwrites its record and counts once, so three lines with two distinct ids
    // followed by "listed 3" are incomplete.
    listing.complete = listing.trailer == "listed " + std::to_string(listing.records.size());
    return listing;
}

std::map<std::uint32_t, guest_answer> parse_guest_answers(const std::string& text) {
    // "7 error 117 Structure needs cleaning" sets the error of id 7 to "117 Structure needs
    // cleaning". Lines of neither form are passed over.
    static const std::regex error_line(R"(^(\d+) error (.*)$)");
    std::map<std::uint32_t, guest_answer> answers;
    for (const auto& line : lines_of(text)) {
        std::smatch m;
        if (const auto rec = parse_record_line(line))
            answers[rec->first].record = rec->second;
        else if (std::regex_match(line, m, error_line))
            answers[static_cast<std::uint32_t>(to_u64(m[1].str()))].error = m[2].str();
    }
    return answers;
}

command_result tallyprobe(const std::string& type, const fs::path& image,
                          const std::string& commands, bool writable) {
    std::vector<std::string> argv = {TALLYPROBE_BINARY};
    if (!writable) argv.push_back("-r");
    argv.insert(argv.end(), {"-t", type, image.string()});
    return run_command(argv, commands);
}

command_result tallyprobe_file(const fs::path& file, const std::string& commands) {
    return run_command({TALLYPROBE_BINARY, "-r", file.string()}, commands);
}

quota_listing parse_dump(const std::string& out, std::vector<std::string>& problems) {
    // "block B slot S: ID: id B: curspace/bsoft(btime)/bhard I: curinodes/isoft(itime)/ihard"
    // (version 0 prints ids from 2^31 up signed: "ID: -2" for 4294967294)
    static const std::regex entry(
        R"(^block \d+ slot \d+: ID: (-?\d+) B: (\d+)/(\d+)\((\d+)\)/(\d+) I: (\d+)/(\d+)\((\d+)\)/(\d+)$)");
    static const std::regex total(R"(^\d+ entries listed, \d+ bad references skipped$)");
    quota_listing listing;
    for (auto line : lines_of(out)) {
        while (line.rfind("> ", 0) == 0) line.erase(0, 2);
        // The input isn't echoed, so prompts stand in front of the answers and are stripped first;
        // the last prompt, with nothing after it, becomes an empty line and is skipped here.
        if (line.empty() || line == "Ready to serve." || std::regex_match(line, total)) continue;
        std::smatch m;
        if (!std::regex_match(line, m, entry)) {
            problems.push_back(line);
            continue;
        }
        // dump prints the fields in another order than quota_guest, so each is assigned by name:
        // "B: 20480/0(0)/0" starts with curspace, and the hard limit comes last.
        quota_record r;
        r.curspace = to_u64(m[2].str());
        r.bsoftlimit = to_u64(m[3].str());
        r.btime = to_u64(m[4].str());
        r.bhardlimit = to_u64(m[5].str());
        r.curinodes = to_u64(m[6].str());
        r.isoftlimit = to_u64(m[7].str());
        r.itime = to_u64(m[8].str());
        r.ihardlimit = to_u64(m[9].str());
        // Read as signed 64 bits, then reduced modulo 2^32: "-2" becomes 4294967294, the id under
        // which the kernel lists it.
        const auto id = static_cast<std::uint32_t>(std::stoll(m[1].str()));
        // emplace keeps the first entry of an id; a second is reported, not merged.
        if (!listing.emplace(id, r).second) problems.push_back("second entry: " + line);
    }
    return listing;
}

namespace {
// Takes a copy because field() needs a record it may change.
std::string record_text(quota_record r) {
    std::string s;
    for (std::size_t i = 0; i < field_names.size(); ++i)
        s += " " + field_names[i] + "=" + std::to_string(field(r, i));
    return s;
}
}  // namespace

std::string listing_difference(const quota_listing& expected, const quota_listing& actual,
                               std::size_t limit) {
    std::vector<std::string> lines;
    // Missing and unequal ids come first, then the extra ones, each group in order of id.
    for (const auto& [id, rec] : expected) {
        const auto it = actual.find(id);
        if (it == actual.end())
            lines.push_back("missing id " + std::to_string(id) + ":" + record_text(rec));
        else if (!(it->second == rec))
            lines.push_back("id " + std::to_string(id) + " expected" + record_text(rec) +
                            "\n   but got" + record_text(it->second));
    }
    for (const auto& [id, rec] : actual)
        if (!expected.count(id))
            lines.push_back("extra id " + std::to_string(id) + ":" + record_text(rec));
    std::string text;
    // `limit` counts differing ids: 12 of them with a limit of 10 print ten and then "... 2 more".
    // An unequal id takes two lines of text but counts once.
    for (std::size_t i = 0; i < lines.size() && i < limit; ++i) text += lines[i] + "\n";
    if (lines.size() > limit) text += "... " + std::to_string(lines.size() - limit) + " more\n";
    return text;
}

}  // namespace kernel_tier
