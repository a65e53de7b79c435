// The session's block cache: blocks kept across commands while the file's stamp stays, and
// the file's current bytes whenever the session writes, the stamp moves, or the stamp is too
// fresh to be trusted; failed reads fail as the file's own do and are never kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "memory_file.hpp"
#include "session_cache.hpp"
#include "tool_runner.hpp"

namespace {

// A file in memory with a stamp that the test sets, as fstat would give it.
class stamped_file : public memory_quota_file {
public:
    explicit stamped_file(std::string content) {
        writable = true;
        bytes.assign(content.begin(), content.end());
        length = bytes.size();
    }
    std::optional<file_stamp> stamp() override { return given; }
    // As its bytes stand, rewrites included.
    std::int64_t size() override { return static_cast<std::int64_t>(bytes.size()); }
    std::optional<file_stamp> given;
};

// A change time long past: a change from now on would move it.
file_stamp old_stamp(std::int64_t size, std::int64_t seconds = 1000) { return {size, seconds, 5}; }

file_stamp fresh_stamp(std::int64_t size) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return {size, now.tv_sec, now.tv_nsec};
}

struct read_back {
    std::string bytes;
    int error;
    bool operator==(const read_back&) const = default;
};

read_back read_back_at(quota_source& source, std::size_t size, std::int64_t at) {
    std::string bytes(size, '\0');
    const io_result r = read_at(source, reinterpret_cast<unsigned char*>(bytes.data()), size, at);
    bytes.resize(r.done);
    return {bytes, r.error};
}

std::string blocks(std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n * 1024; ++i)
        bytes += static_cast<char>('a' + i % 1024 % 26 + i / 1024);
    return bytes;
}

TEST(session_cache, keeps_blocks_across_commands_while_a_settled_stamp_stays) {
    const std::string content = blocks(3) + "tail";
    stamped_file file(content);
    file.given = old_stamp(static_cast<std::int64_t>(content.size()));
    session_cache cache(file);
    for (int command = 0; command < 3; ++command) {
        cache.begin_command();
        EXPECT_EQ(read_back_at(cache, 8, 1020), (read_back{content.substr(1020, 8), 0}));
        EXPECT_EQ(read_back_at(cache, 100, 3070), (read_back{content.substr(3070), 0}));
        EXPECT_EQ(source_size(cache).size, static_cast<std::int64_t>(content.size()));
    }
    // Each block read once (the short last one, then its end).
    EXPECT_EQ(file.reads, (std::vector<std::int64_t>{0, 1024, 2048, 3072, 3076}));
}

// A command that reads more blocks than its share keeps only its share; the next command
// keeps the next share, and reads what is kept no more.
TEST(session_cache, each_command_adds_at_most_its_share) {
    constexpr std::size_t share = session_cache::most_new_blocks_per_command;
    const std::string content = blocks(share + 6);
    stamped_file file(content);
    file.given = old_stamp(static_cast<std::int64_t>(content.size()));
    session_cache cache(file);
    for (const std::size_t reads : {share + 6, std::size_t{6}, std::size_t{0}}) {
        file.reads.clear();
        cache.begin_command();
        for (std::size_t b = 0; b < share + 6; ++b) {
            const auto at = static_cast<std::int64_t>(b * 1024 + b % 1000);
            EXPECT_EQ(read_back_at(cache, 3, at).bytes,
                      content.substr(static_cast<std::size_t>(at), 3));
        }
        EXPECT_EQ(file.reads.size(), reads);
    }
}

// Whatever moves, the next command reads the file again and sees its bytes as they are now.
TEST(session_cache, reads_the_file_again_when_its_stamp_moves_or_is_fresh) {
    struct change {
        const char* what;
        file_stamp after;
    };
    const std::string content = blocks(2);
    const std::int64_t size = static_cast<std::int64_t>(content.size());
    for (const change& c :
         {change{"change time", old_stamp(size, 1001)}, change{"nanoseconds", {size, 1000, 6}},
          change{"size", old_stamp(size + 1)}}) {
        SCOPED_TRACE(c.what);
        stamped_file file(content);
        file.given = old_stamp(size);
        session_cache cache(file);
        cache.begin_command();
        EXPECT_EQ(read_back_at(cache, 4, 1024).bytes, content.substr(1024, 4));
        file.bytes[1025] = 'Z';
        file.given = c.after;
        cache.begin_command();
        EXPECT_EQ(read_back_at(cache, 4, 1024).bytes,
                  content.substr(1024, 1) + "Z" + content.substr(1026, 2));
    }
    // A change time of just now could stay through a change made in the same grain.
    stamped_file file(content);
    file.given = fresh_stamp(size);
    session_cache cache(file);
    cache.begin_command();
    EXPECT_EQ(read_back_at(cache, 1, 0).bytes, content.substr(0, 1));
    file.bytes[0] = 'Z';
    cache.begin_command();
    EXPECT_EQ(read_back_at(cache, 1, 0).bytes, "Z");
    // And a file without a stamp is read every time.
    file.given.reset();
    file.reads.clear();
    for (int command = 0; command < 2; ++command) {
        cache.begin_command();
        EXPECT_EQ(read_back_at(cache, 1, 0).bytes, "Z");
    }
    EXPECT_EQ(file.reads.size(), 2u);
}

TEST(session_cache, every_write_through_it_drops_what_it_keeps) {
    const std::string content = blocks(2);
    const unsigned char z[] = {'Z', 'Z'};
    struct writer {
        const char* what;
        void (*write)(quota_source&, const unsigned char*);
        std::int64_t size_after;
    };
    for (const writer& w :
         {writer{"write", [](quota_source&s, const unsigned char*b) { write_at(s, b, 2, 1030); },
                 2048},
          writer{"rewrite",
                 [](quota_source&s, const unsigned char*b) {
                     EXPECT_EQ(s.reserve_rewrite(3072, {}), 0);
                     EXPECT_EQ(s.rewrite_at(b, 2, 1030), 0);
                     EXPECT_EQ(s.finish_rewrite(3072), 0);
                 },
                 3072}}) {
        SCOPED_TRACE(w.what);
        stamped_file file(content);
        file.given = old_stamp(2048);  // the stamp that a write of the file would move is kept
        session_cache cache(file);
        cache.begin_command();
        EXPECT_EQ(read_back_at(cache, 4, 1028).bytes, content.substr(1028, 4));
        w.write(cache, z);
        // In the same command and in the next.
        EXPECT_EQ(read_back_at(cache, 4, 1028).bytes, content.substr(1028, 2) + "ZZ");
        EXPECT_EQ(source_size(cache).size, w.size_after);
        cache.begin_command();
        EXPECT_EQ(read_back_at(cache, 4, 1028).bytes, content.substr(1028, 2) + "ZZ");
    }
}

// Reads that reach a failing block give what the file's own reads give, every time.
TEST(session_cache, a_failing_block_fails_as_the_file_does_and_is_not_kept) {
    const std::string content = blocks(3);
    struct read_case {
        std::size_t size;
        std::int64_t at;
    };
    for (const read_case& r : {read_case{1024, 1024}, read_case{8, 1030}, read_case{2048, 0},
                               read_case{100, 1000}, read_case{8, 2040}}) {
        SCOPED_TRACE(r.at);
        stamped_file direct(content), through(content);
        direct.failing_block = through.failing_block = 1;
        through.given = old_stamp(3072);
        session_cache cache(through);
        const read_back expected = read_back_at(direct, r.size, r.at);
        EXPECT_EQ(expected.error, r.at + static_cast<std::int64_t>(r.size) > 1024 ? EIO : 0);
        for (int command = 0; command < 2; ++command) {
            cache.begin_command();
            EXPECT_EQ(read_back_at(cache, r.size, r.at), expected);
        }
    }
}

// Over a real file and another descriptor: what another process writes between two commands
// is seen, once the cache holds blocks that it would otherwise serve (the file's change time
// settled, so only its move drops them).
TEST(session_cache, a_session_sees_what_another_descriptor_wrote_between_commands) {
    scratch_dir dir;
    const auto file = dir.path("quota");
    write_file(file, std::string(2048, '\0'));
    sleep(3);  // the change time settles
    // Two commands of one session over pipes, with a write between them.
    int to_tool[2], from_tool[2];
    ASSERT_EQ(pipe(to_tool), 0);
    ASSERT_EQ(pipe(from_tool), 0);
    const std::string binary = tool_path();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_tool[0], STDIN_FILENO);
        dup2(from_tool[1], STDOUT_FILENO);
        for (int fd : {to_tool[0], to_tool[1], from_tool[0], from_tool[1]}) close(fd);
        execl(binary.c_str(), "tallyprobe", "-r", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_tool[0]);
    close(from_tool[1]);
    // What the tool prints up to its next prompt.
    const auto answer = [&](const std::string& line) {
        if (!line.empty()) {
            EXPECT_EQ(write(to_tool[1], line.data(), line.size()),
                      static_cast<ssize_t>(line.size()));
        }
        std::string got;
        while (got.size() < 2 || got.compare(got.size() - 2, 2, "> ") != 0) {
            char buffer[4096];
            const ssize_t n = read(from_tool[0], buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    EXPECT_EQ(answer(""), "Ready to serve.\n> ");
    const std::string slots =
        answer("pdq1 1\n").substr(std::string("HEAD:\nEntries: 0 Nextblk: 0 Prevblk: 0\n").size());
    EXPECT_EQ(answer("pdq1 1\n"), "HEAD:\nEntries: 0 Nextblk: 0 Prevblk: 0\n" + slots);
    const int other = open(file.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(pwrite(other, "\x01\x02", 2, 1028), 2);
    close(other);
    EXPECT_EQ(answer("pdq1 1\n"), "HEAD:\nEntries: 0 Nextblk: 0 Prevblk: 201\n" + slots);
    close(to_tool[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(from_tool[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(file).substr(1028, 2), "\x01\x02");
}

}  // namespace
