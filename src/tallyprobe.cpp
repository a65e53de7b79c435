// tallyprobe: examine and patch a quota file by hand. This file is the start of a run: check
// the command line, open the file (or, under -t, the quota inode inside an ext4 image), hand
// over to the command loop, close it, and make sure that everything printed was really
// written.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "command_loop.hpp"
#include "interrupts.hpp"
#include "line_editor.hpp"
#include "output.hpp"
#include "quota_file.hpp"
#include "quota_layout.hpp"
#ifdef TALLYPROBE_EXT4
#include "ext4_image.hpp"
#endif

// Open flags of the quota file: O_RDWR, or O_RDONLY under -r.
int mode = O_RDWR;

namespace {

#ifdef TALLYPROBE_EXT4
constexpr bool ext4_images_built_in = true;
// Under -t: the quota inode of this kind inside the image is the quota file.
const quota_inode_kind* image_quota_inode = nullptr;
#else
constexpr bool ext4_images_built_in = false;
#endif

// Kept as the original prints it, "Bugs to /dev/null" and all.
constexpr const char* usage_format =
    "Utility for quota debugging.\nUsage:\n%s [-r] file\nBugs to /dev/null\n";
constexpr const char* default_program_name = "tallyprobe";
constexpr std::size_t program_name_size = 4096;
constexpr std::size_t output_buffer_size = 64 * 1024;  // bulk dumps write in few, large calls

void print_usage(const char* name) { std::fprintf(stderr, usage_format, name); }

[[noreturn]] void usage_failure(const char* name) {
    print_usage(name);
    std::exit(1);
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

void print_version() {
    std::printf("tallyprobe %s\nline editing: %s\next4 images: %s\n", TALLYPROBE_VERSION,
                on_or_off(line_editing_built_in()), on_or_off(ext4_images_built_in));
}

// "Quota type must be user, group or project.", the names from the one table of them.
[[maybe_unused]] void print_quota_type_refusal() {
    std::fputs("Quota type must be ", stderr);
    const std::size_t count = std::size(quota_types);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) std::fputs(i + 1 == count ? " or " : ", ", stderr);
        std::fwrite(quota_types[i].name.data(), 1, quota_types[i].name.size(), stderr);
    }
    std::fputs(".\n", stderr);
}

// -t TYPE: takes the kind of quota inode, or prints the usage text and exits 1 on a TYPE that
// is none; in a build without libext2fs it is refused whatever TYPE says.
void take_image_quota_type([[maybe_unused]] const char* type, [[maybe_unused]] const char* name) {
#ifdef TALLYPROBE_EXT4
    if (image_quota_inode != nullptr) {
        std::fputs("Only one -t may be given.\n", stderr);
        usage_failure(name);
    }
    image_quota_inode = find_quota_inode_kind(type);
    if (image_quota_inode != nullptr) return;
    print_quota_type_refusal();
    usage_failure(name);
#else
    die(1, "-t needs a build with ext4 images, which this one lacks: install libext2fs-dev "
           "and build again\n");
#endif
}

// "--version" is the one long option. getopt would read it as the letters of an unknown
// short option, so it is handed over as -V, in its place among the others; every other
// argument, and what getopt says of it, stays as it is.
std::vector<char*> options_with_version_as_short(int argc, char** argv) {
    static char short_version[] = "-V";
    std::vector<char*> args(argv, argv + argc);
    for (char*& arg : args) {
        if (std::strcmp(arg, "--") == 0) break;
        if (std::strcmp(arg, "--version") == 0) arg = short_version;
    }
    args.push_back(nullptr);
    return args;
}

int open_quota_file(const char* path) {
    int opened = ::open(path, mode);
    if (opened < 0) {
        const int err = errno;
        die(1, cant_open_format, std::strerror(err));
    }
    // Never let the quota file take a standard descriptor that the caller left closed:
    // prompts would be written into it, or its bytes read as commands.
    if (opened <= STDERR_FILENO) {
        const int moved = ::fcntl(opened, F_DUPFD, STDERR_FILENO + 1);
        const int err = errno;
        ::close(opened);
        if (moved < 0) die(1, cant_open_format, std::strerror(err));
        opened = moved;
    }
    return opened;
}

void open_given_file(const char* path) {
#ifdef TALLYPROBE_EXT4
    if (image_quota_inode != nullptr) {
        open_image_quota_inode(path, *image_quota_inode, mode == O_RDONLY);
        return;
    }
#endif
    fd = open_quota_file(path);
}

// A failure to put the written bytes on the image or the file ends the run, as a failed
// write would.
void close_given_file() {
#ifdef TALLYPROBE_EXT4
    if (image_quota_inode != nullptr) {
        close_image_quota_inode();
        return;
    }
#endif
    if (const int err = close_quota_file())
        die(1, "Can't write the file: %s\n", std::strerror(err));
}

}  // namespace

// strncpy that always terminates: at most size - 1 characters, then a zero byte.
void sstrncpy(char* destination, const char* source, std::size_t size) {
    // Copying size - 1 bytes leaves the same result as copying size and then overwriting the
    // last one, and tells the compiler that the cut is meant.
    std::strncpy(destination, source, size - 1);
    destination[size - 1] = '\0';
}

// Checks the command line and sets mode (and, under -t, the kind of quota inode); prints the
// usage text and exits 1 when it is wrong, or the version and exits 0 when asked for it.
// Returns the path of the quota file (under -t, of the image).
const char* parse_options(int argc, char** argv) {
    char name[program_name_size];
    sstrncpy(name, program_name(argc, argv), sizeof name);
    // With no arguments at all there is nothing for getopt to read, and no operand.
    if (argc < 1) argument_count_failure(name);
    std::vector<char*> args = options_with_version_as_short(argc, argv);
    int option;
    while ((option = getopt(argc, args.data(), "hrt:V")) != -1) {
        switch (option) {
            case 'r': mode = O_RDONLY; break;
            case 't': take_image_quota_type(optarg, name); break;
            case 'V':
                print_version();
                finish_output();
                std::exit(0);
            default: usage_failure(name);  // -h, or getopt has already said what is wrong
        }
    }
    if (argc - 1 != optind) argument_count_failure(name);
    return args[static_cast<std::size_t>(optind)];
}

int main(int argc, char** argv) {
    // A write past the file-size limit must fail with EFBIG, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    static char output_buffer[output_buffer_size];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

    const char* path = parse_options(argc, argv);
    catch_interrupts();
    open_given_file(path);
    // A signal during the open (the multiple-mount wait) ends the run before the loop.
    const int read_error = interrupted() ? 0 : run();
    close_given_file();
    end_by_pending_interrupt();
    if (read_error != 0) die(1, "Can't read command: %s\n", std::strerror(read_error));
    finish_output();
    return 0;
}
