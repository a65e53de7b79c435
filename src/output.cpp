// Standard output is fully buffered and checked once, at the end: a run whose output was
// lost must not end with status 0.
#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "run_status.hpp"

namespace {

// The first output failure seen, kept so that the final report can name it even when the
// failing write was one that stdio made on its own while its buffer filled.
int output_error = 0;

void remember_output_error(int err) {
    if (output_error == 0) output_error = err;
}

// `kind` follows the prefix: "" for a failure, "warning: " for a warning.
void report(const char* kind, const char* fmt, va_list args) {
    std::fputs("tallyprobe: ", stderr);
    std::fputs(kind, stderr);
    std::vfprintf(stderr, fmt, args);
}

// After standard output is closed: the same report, with nothing left to flush.
[[noreturn]] void die_after_close(int code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    report("", fmt, args);
    va_end(args);
    std::exit(code);
}

}  // namespace

[[noreturn]] void die(int code, const char* fmt, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, fmt);
    report("", fmt, args);
    va_end(args);
    std::exit(code);
}

void warn(const char* fmt, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, fmt);
    report("warning: ", fmt, args);
    va_end(args);
}

void note(const char* fmt, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, fmt);
    report("", fmt, args);
    va_end(args);
}

void flush_output() {
    if (std::fflush(stdout) != 0) remember_output_error(errno);
}

void finish_output() {
    flush_output();
    const bool lost = std::ferror(stdout) != 0;
    if (std::fclose(stdout) != 0) remember_output_error(errno);
    if (!lost && output_error == 0) return;
    // stdio drops what it failed to write; without a failure of our own to name, the most
    // honest report is a plain I/O error.
    die_after_close(failure_status(command_failed_status), "Can't write output: %s\n",
                    std::strerror(output_error != 0 ? output_error : EIO));
}

std::string format_text_v(const char* fmt, va_list args) {
    char small[256];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    if (n < 0) {
        va_end(again);
        return {};
    }
    const auto length = static_cast<std::size_t>(n);
    if (length < sizeof small) {
        va_end(again);
        return {small, length};
    }
    std::string text(length, '\0');
    std::vsnprintf(text.data(), length + 1, fmt, again);  // the string holds a byte past its end
    va_end(again);
    return text;
}

std::string format_text(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = format_text_v(fmt, args);
    va_end(args);
    return text;
}

std::string count_of(unsigned long long n, const char* one, const char* many) {
    output_text text;
    text.count(n, one, many);
    return std::string(text.view());
}

void output_text::print() {
    std::fwrite(bytes_, 1, used_, stdout);
    used_ = 0;
}

void output_text::grow(std::size_t size) {
    // Both are sizes of text in memory: their sum can't wrap.
    const std::size_t capacity = std::max(2 * capacity_, used_ + size);
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(bytes.get(), bytes_, used_);
    more_bytes_ = std::move(bytes);
    bytes_ = more_bytes_.get();
    capacity_ = capacity;
}
