// tallyprobe: examine and patch a quota file by hand. This file is the start of a run: check
// the command line, open the file (or, under -t, the quota inode inside an ext4 image), hand
// over to the command loop (or, under -c and -f, run the script), close it, and make sure that
// everything printed was really written.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_loop.hpp"
#include "given_file.hpp"
#include "interrupts.hpp"
#include "line_editor.hpp"
#include "output.hpp"
#include "quota_layout.hpp"
#include "quota_source.hpp"
#include "source_open.hpp"
#include "record_sink.hpp"
#include "run_status.hpp"
#include "session.hpp"
#include "session_cache.hpp"
#ifdef TALLYPROBE_EXT4
#include "ext4_image.hpp"
#endif

namespace {

#ifdef TALLYPROBE_EXT4
constexpr bool ext4_images_built_in = true;
#else
constexpr bool ext4_images_built_in = false;
#endif

// What the command line asks of the open: -r, and under -t the type of the quota inode
// inside the image that is the quota file.
bool read_only_requested = false;
const quota_type* image_quota_type = nullptr;

// The letters that getopt reads; the ones followed by ":" take an argument.
constexpr const char* short_options = "hrt:Vc:f:j";

// -c and -f, in the order given: a command line, or the path of a file of them.
struct script_request {
    bool is_file;
    const char* text;
};
std::vector<script_request> script_requests;
bool json_requested = false;

// Kept as the original prints it, "Bugs to /dev/null" and all.
constexpr const char* usage_format =
    "Utility for quota debugging.\nUsage:\n%s [-r] file\nBugs to /dev/null\n";
constexpr const char* default_program_name = "tallyprobe";
constexpr std::size_t program_name_size = 4096;
constexpr std::size_t output_buffer_size = 64 * 1024;  // bulk dumps write in few, large calls

void print_usage(const char* name) { std::fprintf(stderr, usage_format, name); }

// -h: the usage text, and status 1 whatever else the command line holds.
[[noreturn]] void print_usage_and_end(const char* name) {
    print_usage(name);
    std::exit(start_failure_status);
}

[[noreturn]] void usage_failure(const char* name) {
    print_usage(name);
    std::exit(failure_status(usage_error_status));
}

[[noreturn]] void argument_count_failure(const char* name) {
    std::fputs(bad_argument_count_text, stderr);
    usage_failure(name);
}

const char* program_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) return default_program_name;
    const char* slash = std::strrchr(argv[0], '/');
    return slash ? slash + 1 : argv[0];
}

const char* on_or_off(bool on) { return on ? "on" : "off"; }

// The libext2fs that the run uses, or "none" in a build without it.
const char* ext2fs_version() {
#ifdef TALLYPROBE_EXT4
    return ext2fs_library_version();
#else
    return "none";
#endif
}

void print_version() {
    std::printf("tallyprobe %s\nline editing: %s\next4 images: %s\nlibext2fs: %s\n"
                "licence: %s, with no warranty\n",
                TALLYPROBE_VERSION, on_or_off(line_editing_built_in()),
                on_or_off(ext4_images_built_in), ext2fs_version(), TALLYPROBE_LICENCE);
}

// "user, group or project", from the one table of the quota types.
std::string quota_type_names() {
    std::string names;
    const std::size_t count = std::size(quota_types);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) names += i + 1 == count ? " or " : ", ";
        names += quota_types[i].name;
    }
    return names;
}

// "Quota type must be user, group or project."
[[maybe_unused]] void print_quota_type_refusal() {
    std::fprintf(stderr, "Quota type must be %s.\n", quota_type_names().c_str());
}

// -t TYPE: takes the type of quota inode, or prints the usage text and exits 1 on a TYPE that
// is none; in a build without libext2fs it is refused whatever TYPE says.
void take_image_quota_type([[maybe_unused]] const char* type, [[maybe_unused]] const char* name) {
#ifdef TALLYPROBE_EXT4
    if (image_quota_type != nullptr) {
        std::fputs("Only one -t may be given.\n", stderr);
        usage_failure(name);
    }
    image_quota_type = find_quota_type_named(type);
    if (image_quota_type != nullptr) return;
    print_quota_type_refusal();
    usage_failure(name);
#else
    die(failure_status(usage_error_status), "-t needs a build with ext4 images, which this one lacks: install libext2fs-dev "
           "and build again\n");
#endif
}

// The long names, each handed to getopt as its short form. --help has none of its own: it
// is handed over as a -h of ours, which parse_options tells from a typed -h by its address.
char help_marker[] = "-h";
struct long_option {
    std::string_view name;  // after "--"
    char* short_form;
};
char short_read_only[] = "-r", short_type[] = "-t", short_command[] = "-c", short_file[] = "-f",
     short_json[] = "-j", short_version[] = "-V";
constexpr long_option long_options[] = {
    {"read-only", short_read_only}, {"type", short_type}, {"command", short_command},
    {"file", short_file},           {"json", short_json}, {"version", short_version},
    {"help", help_marker},
};

bool takes_argument(char letter) {
    const char* at = letter == ':' ? nullptr : std::strchr(short_options, letter);
    return at != nullptr && at[1] == ':';
}

// Whether the word after `arg` is the argument of its last option, as getopt reads a cluster
// of short options ("-rc" takes the next word, "-cpi" does not).
bool next_is_option_argument(const char* arg) {
    if (arg[0] != '-' || arg[1] == '\0' || arg[1] == '-') return false;
    for (const char* p = arg + 1; *p != '\0'; ++p)
        if (takes_argument(*p)) return p[1] == '\0';
    return false;
}

// The long option that `name` names in full, or else the one option whose name it begins
// ("--ver", "--ty"); nullptr for none or for more than one.
const long_option* long_option_named(std::string_view name) {
    const long_option* begun = nullptr;
    int begun_count = 0;
    for (const long_option& o : long_options) {
        if (name == o.name) return &o;
        if (!name.empty() && o.name.starts_with(name)) {
            begun = &o;
            ++begun_count;
        }
    }
    return begun_count == 1 ? begun : nullptr;
}

// The long option that `arg` spells, or a unique abbreviation of it, with "=VALUE" after the
// name of one that takes an argument (`value` then points at it), or nullptr.
const long_option* find_long_option(const char* arg, const char*& value) {
    value = nullptr;
    if (std::strncmp(arg, "--", 2) != 0) return nullptr;
    const std::string_view word(arg + 2);
    const std::size_t equals = word.find('=');
    const long_option* o = long_option_named(word.substr(0, equals));
    if (o == nullptr || equals == std::string_view::npos) return o;
    if (!takes_argument(o->short_form[1])) return nullptr;
    value = arg + 2 + equals + 1;
    return o;
}

// The arguments with each long name replaced by its short form ("--type=user" by "-t" and
// "user"), up to "--" and apart from the arguments of options; every other argument, and
// what getopt says of it, stays as it is. Ends in a null pointer, as argv does.
std::vector<char*> options_with_long_names_as_short(int argc, char** argv) {
    std::vector<char*> args;
    bool option_argument = false;
    for (int i = 0; i < argc; ++i) {
        char* arg = argv[i];
        const char* value = nullptr;
        const long_option* named = nullptr;
        if (i == 0 || option_argument) {
            option_argument = false;
        } else if (std::strcmp(arg, "--") == 0) {
            args.insert(args.end(), argv + i, argv + argc);
            break;
        } else {
            named = find_long_option(arg, value);
        }
        if (named == nullptr) {
            args.push_back(arg);
            option_argument = i > 0 && next_is_option_argument(arg);
            continue;
        }
        args.push_back(named->short_form);
        if (value != nullptr)
            args.push_back(const_cast<char*>(value));
        else
            option_argument = takes_argument(named->short_form[1]);
    }
    args.push_back(nullptr);
    return args;
}

// Whether the arguments (long names already short) hold a -c or an -f, wherever they stand,
// as getopt will read them: the status of a failure before getopt reaches them depends on it.
bool asks_for_script(const std::vector<char*>& args) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        const char* arg = args[i];
        if (std::strcmp(arg, "--") == 0) return false;
        // "--foo", no long name of ours, fails in getopt at its second "-".
        if (arg[0] != '-' || arg[1] == '\0' || arg[1] == '-') continue;
        for (const char* p = arg + 1; *p != '\0'; ++p) {
            if (*p == 'c' || *p == 'f') return true;
            if (!takes_argument(*p)) continue;
            if (p[1] == '\0') ++i;  // the next word is the argument
            break;
        }
    }
    return false;
}

// --help: a line for each option, on standard output.
void print_long_help(const char* name) {
    std::printf(
        "Usage: %s [OPTION]... FILE\n"
        "Examine and patch a tree-format quota file, or the quota file inside an ext4 image.\n"
        "  -r, --read-only        open FILE read-only: the write commands fail\n"
        "  -t, --type TYPE        FILE is an ext4 filesystem: open its quota inode of TYPE\n"
        "  -c, --command COMMAND  run COMMAND, then end (repeatable); no greeting, no prompt\n"
        "  -f, --file CMDFILE     run the lines of CMDFILE (- for standard input), then end\n"
        "  -j, --json             with -c or -f: print every answer as JSON Lines\n"
        "  -h                     print the usage text, and end with status 1\n"
        "  -V, --version          print the version and what this build has, and end\n"
        "      --help             print this help, and end\n"
        "TYPE is %s. In CMDFILE, blank lines and lines starting\n"
        "with # are skipped. With -c or -f the commands run in the order given, and\n"
        "the run stops at the first that fails. Its exit status adds up: 1 faults\n"
        "found were corrected (by repair, restore or merge-limits), 4 faults are left,\n"
        "8 a command failed or FILE would not open, 16 a usage error, 32 interrupted;\n"
        "0 when nothing was wrong. Without -c or -f, a run that could not start ends\n"
        "with status 1.\n"
        "Type h at the prompt for the commands, or see tallyprobe(1).\n",
        name, quota_type_names().c_str());
}

// The parts of the script, each -f file opened ("-" is standard input); a file that cannot
// be opened ends the run before the quota file is opened.
std::vector<script_part> open_script() {
    std::vector<script_part> parts;
    for (const script_request& r : script_requests) {
        if (!r.is_file) {
            parts.push_back({r.text, -1});
            continue;
        }
        if (std::strcmp(r.text, "-") == 0) {
            parts.push_back({nullptr, STDIN_FILENO});
            continue;
        }
        const int opened = off_standard_descriptors(::open(r.text, O_RDONLY | O_CLOEXEC));
        if (opened < 0) {
            const int err = errno;
            die(failure_status(command_failed_status), "Can't open command file %s: %s\n", r.text,
                std::strerror(err));
        }
        parts.push_back({nullptr, opened});
    }
    return parts;
}

// The file that the command line names (under -t, its quota inode); a failure ends the run.
std::unique_ptr<quota_source> open_given_file(const char* path) {
    source_open_result opened = open_quota_source(path, image_quota_type, read_only_requested);
    if (!opened.ok()) die(failure_status(command_failed_status), "%s", opened.failure.c_str());
    return std::move(opened.source);
}

// A failure to put the written bytes on the image or the file ends the run, as a failed
// write would.
void close_given_file(quota_source& source) {
    const std::string failure = source.close();
    if (!failure.empty()) die(failure_status(command_failed_status), "%s", failure.c_str());
}

// strncpy that always terminates: at most size - 1 characters, then a zero byte.
void sstrncpy(char* destination, const char* source, std::size_t size) {
    // Copying size - 1 bytes leaves the same result as copying size and then overwriting the
    // last one, and tells the compiler that the cut is meant.
    std::strncpy(destination, source, size - 1);
    destination[size - 1] = '\0';
}

// Checks the command line and notes -r (and, under -t, the type of quota inode); prints the
// usage text and exits 1 when it is wrong, or the version and exits 0 when asked for it.
// Returns the path of the quota file (under -t, of the image).
const char* parse_options(int argc, char** argv) {
    char name[program_name_size];
    sstrncpy(name, program_name(argc, argv), sizeof name);
    // With no arguments at all there is nothing for getopt to read, and no operand.
    if (argc < 1) argument_count_failure(name);
    std::vector<char*> args = options_with_long_names_as_short(argc, argv);
    set_script_run(asks_for_script(args));
    const int count = static_cast<int>(args.size() - 1);
    int option;
    while ((option = getopt(count, args.data(), short_options)) != -1) {
        switch (option) {
            case 'r': read_only_requested = true; break;
            case 't': take_image_quota_type(optarg, name); break;
            case 'c': script_requests.push_back({false, optarg}); break;
            case 'f': script_requests.push_back({true, optarg}); break;
            case 'j': json_requested = true; break;
            case 'V':
                print_version();
                finish_output();
                std::exit(0);
            case 'h':
                // The --help of ours stands alone, and getopt has just passed it.
                if (args[static_cast<std::size_t>(optind) - 1] != help_marker)
                    print_usage_and_end(name);
                print_long_help(name);
                finish_output();
                std::exit(0);
            default: usage_failure(name);  // getopt has already said what is wrong
        }
    }
    if (count - 1 != optind) argument_count_failure(name);
    if (json_requested && script_requests.empty()) {
        std::fputs("-j needs -c or -f.\n", stderr);
        usage_failure(name);
    }
    choose_output_format(json_requested ? output_format::json_lines : output_format::text);
    return args[static_cast<std::size_t>(optind)];
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit must fail with EFBIG, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    static char output_buffer[output_buffer_size];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

    const char* path = parse_options(argc, argv);
    const std::vector<script_part> script = open_script();
    catch_interrupts();
    name_given_file(path);
    const std::unique_ptr<quota_source> source = open_given_file(path);
    session_cache cached_source{*source};
    session run_session{cached_source, read_only_requested, image_quota_type};
    script_outcome outcome{0, 0};
    // A signal during the open (the multiple-mount wait) ends the run before the loop.
    if (!interrupted()) {
        if (script.empty())
            outcome.read_error = run(run_session);
        else
            outcome = run_script(run_session, script);
    }
    close_given_file(*source);
    // A run that a signal ends still hands on what it printed: every command stops at a
    // block's edge, so the output ends with a whole line. Not after a write that the signal
    // interrupted, though: stdio has dropped that piece, and what follows would not join on.
    // Flushed here, before the signal's end, a script's output into a closed pipe ends the
    // run by SIGPIPE, as a session's does, however little it printed.
    if (std::ferror(stdout) == 0) flush_output();
    // A script that SIGINT, SIGTERM or SIGHUP ends says so in its status, as its caller reads
    // statuses; one whose reader has gone (SIGPIPE) ends by the signal, as a session does.
    if (script_run() && interrupted() && pending_interrupt() != SIGPIPE)
        outcome.status |= interrupted_status;
    else
        end_by_pending_interrupt();
    if (outcome.read_error != 0)
        die(failure_status(command_failed_status), "Can't read command: %s\n",
            std::strerror(outcome.read_error));
    finish_output();
    return outcome.status;
}
