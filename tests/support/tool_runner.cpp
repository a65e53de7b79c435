// Spawns tallyprobe with files for its standard streams, so no pipe can fill and block.
#include "tool_runner.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

std::string tool_path() { return TALLYPROBE_BINARY; }

scratch_dir::scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tallyprobe-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

std::string pattern_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 7 + 1 + (i / 1024) * 13) & 0xff);
    return bytes;
}

std::string le_bytes(std::uint64_t v, std::size_t width) {
    std::string bytes(width, '\0');
    for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return bytes;
}

void put_bytes(std::string& file, std::size_t at, const std::string& bytes) {
    if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), '\0');
    file.replace(at, bytes.size(), bytes);
}

namespace {

[[noreturn]] void child_fail(const char* what) {
    const std::string text = std::string("tool_runner: ") + what + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    _exit(127);
}

void redirect(const std::string& path, int flags, int target) {
    const int opened = ::open(path.c_str(), flags, 0600);
    if (opened < 0) child_fail("open");
    if (opened != target) {
        if (::dup2(opened, target) < 0) child_fail("dup2");
        ::close(opened);
    }
}

// A file server may report a write it could not keep only when the file is closed. A seccomp
// filter stands in for one: every close of descriptor 1 fails with EDQUOT and leaves it open.
// It plants a failure and guards nothing, so it does not check the architecture.
void make_stdout_close_fail() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),  // low half of args[0]
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDOUT_FILENO, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EDQUOT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        child_fail("seccomp");
}

// Takes root's override of file modes (CAP_DAC_OVERRIDE) from the child for good, so that the
// tool meets a file's permissions as any user would, wherever the checkout lies and whoever
// may enter it: root keeps its uid and what it may read and search. The capability leaves
// the bounding set, which root's execve refills the permitted set from, and the effective,
// permitted and inheritable sets (the ambient set follows them). An ordinary user holds no
// such capability and gains none at execve, so only root needs the bounding set changed.
void drop_permission_override() {
    if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 && geteuid() == 0)
        child_fail("prctl(PR_CAPBSET_DROP)");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0) child_fail("capget");
    const std::uint32_t keep = ~(std::uint32_t{1} << CAP_DAC_OVERRIDE);
    sets[0].effective &= keep;
    sets[0].permitted &= keep;
    sets[0].inheritable &= keep;
    if (syscall(SYS_capset, &header, sets) != 0) child_fail("capset");
}

}  // namespace

tool_result run_tool(const tool_run& how) {
    scratch_dir streams;
    const std::string in_path = how.stdin_path.empty() ? streams.path("in").string() : how.stdin_path;
    const std::string out_path = how.stdout_path.empty() ? streams.path("out").string() : how.stdout_path;
    const std::string err_path = streams.path("err").string();
    if (how.stdin_path.empty()) write_file(in_path, how.input);
    write_file(err_path, "");
    if (how.stdout_path.empty()) write_file(out_path, "");

    std::vector<char*> args;
    for (const std::string& a : how.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string binary = how.program.empty() ? tool_path() : how.program;
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    for (const std::string& e : how.environment) environment.push_back(const_cast<char*>(e.c_str()));
    environment.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (how.close_stderr) ::close(STDERR_FILENO);
        else redirect(err_path, O_WRONLY, STDERR_FILENO);
        if (how.close_stdin) ::close(STDIN_FILENO);
        else redirect(in_path, O_RDONLY, STDIN_FILENO);
        if (how.close_stdout) ::close(STDOUT_FILENO);
        else redirect(out_path, O_WRONLY, STDOUT_FILENO);
        if (how.without_permission_override) drop_permission_override();
        if (how.file_size_limit) {
            const rlimit limit{*how.file_size_limit, *how.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) child_fail("setrlimit");
        }
        if (how.stdout_close_fails) make_stdout_close_fail();
        // A pending alarm outlasts execve: a tool that waits for ever ends as 128 + SIGALRM.
        if (how.time_limit_seconds != 0) alarm(how.time_limit_seconds);
        execve(binary.c_str(), args.data(), environment.data());
        child_fail("execve");
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    tool_result r;
    r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    r.out = how.stdout_path.empty() ? read_file(out_path) : "";
    r.err = read_file(err_path);
    check_run_output(r.out);
    return r;
}

namespace {
void (*output_check)(const std::string& out) = nullptr;
}  // namespace

void check_output_of_runs(void (*check)(const std::string& out)) { output_check = check; }

void check_run_output(const std::string& out) {
    if (output_check != nullptr) output_check(out);
}

tool_result run_with_args(const std::vector<std::string>& args, const std::string& input) {
    tool_run how;
    how.argv = {"tallyprobe"};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.input = input;
    return run_tool(how);
}

tool_result run_commands_on(const std::string& path, const std::vector<std::string>& commands,
                            bool json) {
    std::vector<std::string> args;
    if (json) args.push_back("-j");
    for (const std::string& c : commands) {
        args.push_back("-c");
        args.push_back(c);
    }
    args.push_back(path);
    return run_with_args(args, "");
}
