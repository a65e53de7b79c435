// A quota file held in memory: the tests and the fuzz target hand it to the walk, check and the
// commands as they would a file, and a command may build one to read what it made.
#pragma once

#include <string>

#include "quota_source.hpp"

class memory_source : public quota_source {
public:
    memory_source() = default;
    explicit memory_source(std::string file_bytes, bool is_writable = true)
        : bytes(std::move(file_bytes)), writable(is_writable) {}

    std::string bytes;     // the file, whole
    bool writable = true;  // false: every write fails with EBADF, as a read-only descriptor's

    ssize_t read(void* buffer, std::size_t size, std::int64_t position) override;
    ssize_t write(const void* data, std::size_t size, std::int64_t position) override;
    std::int64_t size() override { return static_cast<std::int64_t>(bytes.size()); }
    int reserve_rewrite(std::int64_t size, std::span<const data_stretch> written) override;
    int rewrite_at(const unsigned char* data, std::size_t size, std::int64_t position) override;
    int clear_rewrite(std::int64_t position, std::int64_t size) override;
    int finish_rewrite(std::int64_t size) override;
    int abandon_rewrite() override { return 0; }
    std::string close() override { return ""; }

private:
    // Whether [position, position + size) can be held: 0, EINVAL for a negative position, or
    // EFBIG past what a string can hold.
    static int check_span(std::int64_t position, std::size_t size);
};
