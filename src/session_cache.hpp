// The blocks of the session's file, kept across its commands: a script of many finds reads
// each block once while the file stays as it was. Each command begins by asking the file for
// its stamp (size and change time, one fstat); when the stamp has moved, or the file has no
// stamp (a device, an ext4 quota inode, bytes in memory), nothing kept is used. Every write
// that goes through it drops what it keeps, so a command always sees the file's current bytes.
// A read that fails is never kept: the next one asks the file again and fails as it does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quota_source.hpp"

class session_cache final : public quota_source {
public:
    // The bytes of each block kept (a quota block), and the most blocks kept at once: the
    // ones read least recently make room.
    static constexpr std::size_t block_bytes = 1024;
    static constexpr std::size_t most_blocks = 8192;
    // The most blocks that one command adds: a find adds a few, and a command that reads the
    // whole file through (dump, check) adds no more than these and reads the rest as it
    // passes, so that it neither grows the memory nor pushes the finds' blocks out.
    static constexpr std::size_t most_new_blocks_per_command = 64;

    explicit session_cache(quota_source& file) : file_(file) {}

    void begin_command() override;
    ssize_t read(void* buffer, std::size_t size, std::int64_t position) override;
    ssize_t write(const void* bytes, std::size_t size, std::int64_t position) override;
    std::int64_t size() override;
    const char* error_text(int error) const override { return file_.error_text(error); }
    blocks_past_size past_size() const override { return file_.past_size(); }
    data_stretch next_data(std::int64_t position) override { return file_.next_data(position); }
    const quota_type* required_type() const override { return file_.required_type(); }
    std::optional<file_stamp> stamp() override { return file_.stamp(); }
    int reserve_rewrite(std::int64_t size, std::span<const data_stretch> written) override;
    int rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position) override;
    int clear_rewrite(std::int64_t position, std::int64_t size) override;
    int finish_rewrite(std::int64_t size) override;
    int abandon_rewrite() override;
    bool holds_filesystem() const override { return file_.holds_filesystem(); }
    std::string usage_not_counted() const override { return file_.usage_not_counted(); }
    std::string count_owner_usage(usage_by_owner& usage) override {
        return file_.count_owner_usage(usage);
    }
    std::string close() override;

private:
    // The blocks are kept in sets of `ways` slots, a block's set chosen by its number; in a
    // full set the slot read least recently makes room.
    static constexpr std::size_t ways = 4;
    static constexpr std::size_t sets = most_blocks / ways;
    struct slot {
        std::uint64_t number;
        std::uint64_t generation;  // the slot holds a block while this is `generation_`
        std::uint64_t last_read;   // when, counted in reads
        std::size_t length;        // short of block_bytes: the file ends inside the block
    };
    struct block_view {
        const unsigned char* bytes;
        std::size_t length;
    };
    // The block `number`, kept or read now; bytes nullptr when the read failed (`failed`
    // says how).
    block_view fetch(std::uint64_t number, io_result& failed);
    void drop();
    void forget();

    quota_source& file_;
    std::vector<slot> slots_;  // sets * ways, made when the first block is kept
    // The slots' bytes, block_bytes each: left untouched, so taking no memory, until a block
    // is kept there.
    std::unique_ptr<unsigned char[]> kept_;
    std::uint64_t generation_ = 1;  // moving it drops every block kept
    std::uint64_t reads_ = 0;
    bool active_ = false;              // this command may keep and use blocks
    std::optional<file_stamp> stamp_;  // the file's at the command's start, while nothing wrote
    bool settled_ = false;             // whether a change to the file would move `stamp_`
    std::array<unsigned char, block_bytes> failed_bytes_{};  // what a failed read got first
    std::size_t new_this_command_ = 0;                       // blocks that this command added
    std::array<unsigned char, block_bytes> passing_{};       // a block read past the share
};
