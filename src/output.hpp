// Standard output's bookkeeping and the one path to standard error, shared by the start-up
// and the command loop.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quota_format.hpp"

// Written by the start-up (on standard error) and by the commands (on standard output). Kept
// as the original prints it, full stop included.
constexpr const char* bad_argument_count_text = "Bad number of arguments.\n";
// The start-up's failure to open what the command line names, with the reason for %s. Kept
// as the original prints it ("given file", and no path).
constexpr const char* cant_open_format = "Can't open given file: %s\n";

// Prints "tallyprobe: " and the message on standard error, after flushing standard output,
// and ends the process with `code`.
[[noreturn]] void die(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The same line as die prints, with "warning: " after the prefix, and the run goes on.
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The same line as die prints, for what the user should know while the run goes on.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output, remembering the first failure so that the end of the run can
// name it.
void flush_output();

// Flushes and closes standard output; ends the run as a failed one (1, or in a script 8 with
// what its commands came to) when anything printed was lost, whether a flush, stdio on its
// own or the close found it.
void finish_output();

// What printf would print, as a string of whatever length it takes: never cut.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_text_v(const char* fmt, va_list args);

// "1 entry", "0 entries", "2 entries": a count and its noun, singular for one.
std::string count_of(unsigned long long n, const char* one, const char* many);

// Text put together in memory from pieces and numbers, then printed with one write: the way
// to print lines by the thousand. The numbers go through the converters of quota_format.hpp,
// each the same bytes as its printf conversion at a small part of the cost. It grows as the
// text needs, so nothing is ever cut.
class output_text {
public:
    output_text() = default;
    // It may point into itself: never copied or moved.
    output_text(const output_text&) = delete;
    output_text& operator=(const output_text&) = delete;

    output_text& text(std::string_view piece) {
        char* p = room(piece.size());
        std::memcpy(p, piece.data(), piece.size());
        used_ += piece.size();
        return *this;
    }
    // "%llu", "%zu", and "%u" of an unsigned 32-bit number.
    output_text& number(std::uint64_t v) {
        commit(put_unsigned(room(widest_unsigned + converter_slack), v));
        return *this;
    }
    // "%d"
    output_text& signed_number(std::int32_t v) {
        commit(put_signed(room(widest_signed + converter_slack), v));
        return *this;
    }
    // "1 entry", "2 entries": as count_of.
    output_text& count(std::uint64_t n, std::string_view one, std::string_view many) {
        return number(n).text(" ").text(n == 1 ? one : many);
    }

    // Room for `size` more characters at the end, for a converter that writes in place;
    // commit takes the end that it returned.
    char* room(std::size_t size) {
        if (capacity_ - used_ < size) grow(size);
        return bytes_ + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - bytes_); }

    std::string_view view() const { return {bytes_, used_}; }
    std::size_t size() const { return used_; }
    bool empty() const { return used_ == 0; }
    // Hands the text to standard output, and starts afresh.
    void print();

private:
    void grow(std::size_t size);

    // A find's answer fits in the first bytes, which need no allocation; a longer text moves
    // to the heap.
    char first_bytes_[2048];
    std::unique_ptr<char[]> more_bytes_;
    char* bytes_ = first_bytes_;
    std::size_t used_ = 0, capacity_ = sizeof first_bytes_;
};
