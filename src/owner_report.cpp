// Owners' names through getpwuid_r and getgrgid_r, and the grace periods' states.
#include "owner_report.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// The order of the tests matters: an end of 0 means that no time is recorded and must be caught
// before the comparison, which would call it expired. With an end of 1000, a `now` of 400 leaves
// 600 seconds, and a `now` of 1000 is already expired. The subtraction can't wrap, as it runs only
// when `ends` is the larger.
grace_state grace_of(bool over, std::uint64_t ends, std::uint64_t now) {
    if (!over) return {};
    if (ends == 0) return {grace_kind::over, 0};
    if (ends > now) return {grace_kind::running, ends - now};
    return {grace_kind::expired, 0};
}

std::string counted(std::uint64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// Calls `lookup` with a buffer that grows while the call says it is too small.
template <class entry, class call>
std::string name_through(call lookup, char* entry::*member) {
    std::vector<char> buffer(1024);
    for (;;) {
        entry found{};
        entry* result = nullptr;
        const int err = lookup(&found, buffer.data(), buffer.size(), &result);
        // The buffer grows fourfold from 1 KiB to 1 MiB at most (1024, 4096, ... 1048576); if that
        // is still too small, the owner is reported as having no name.
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        // A failed lookup and an id that nobody has both give "", so callers can't tell them
        // apart.
        if (err != 0 || result == nullptr || result->*member == nullptr) return {};
        // The name points into `buffer`, so it has to be copied into the returned string before
        // the buffer goes.
        return result->*member;
    }
}

}  // namespace

bool over_space_soft_limit(const quota_entry& e) {
    // Rounds up to whole KiB without adding 1023 first, which could overflow near the top of the
    // range. 1025 bytes count as 2 KiB, over a limit of 1; 1024 bytes count as 1 and are not.
    const std::uint64_t kib_in_use = e.space_in_use / 1024 + (e.space_in_use % 1024 != 0);
    return e.block_soft_limit != 0 && kib_in_use > e.block_soft_limit;
}

bool over_inode_soft_limit(const quota_entry& e) {
    // A limit of 0 means none is set, and usage equal to the limit is not over it.
    return e.inode_soft_limit != 0 && e.inodes_in_use > e.inode_soft_limit;
}

grace_state space_grace(const quota_entry& e, std::uint64_t now) {
    return grace_of(over_space_soft_limit(e), e.block_time_limit, now);
}

grace_state inode_grace(const quota_entry& e, std::uint64_t now) {
    return grace_of(over_inode_soft_limit(e), e.inode_time_limit, now);
}

std::string grace_text(const grace_state& state) {
    switch (state.kind) {
        case grace_kind::under: return {};
        case grace_kind::over: return "over soft limit";
        case grace_kind::expired: return "grace expired";
        case grace_kind::running: break;
    }
    const std::uint64_t left = state.left;
    // Only the largest unit is shown, rounded down: 90000 seconds read "1 day" and 7199 read "1
    // hour".
    const std::string time = left >= 86400 ? counted(left / 86400, "day")
                             : left >= 3600 ? counted(left / 3600, "hour")
                             : left >= 60   ? counted(left / 60, "minute")
                                            : counted(left, "second");
    return "over soft limit, " + time + " left";
}

std::string_view grace_name(grace_kind kind) {
    switch (kind) {
        case grace_kind::under: return "under";
        case grace_kind::over: return "over";
        case grace_kind::running: return "running";
        case grace_kind::expired: return "expired";
    }
    return "under";
}

std::string owner_name(const quota_type* type, std::uint32_t id) {
    // Matching by magic lets a quota_type object other than `user_quota` itself work too; a null
    // type falls through to "".
    if (type == &user_quota || (type != nullptr && type->magic == user_quota.magic))
        return name_through<passwd>(
            [id](passwd* p, char* b, std::size_t n, passwd** r) {
                return getpwuid_r(static_cast<uid_t>(id), p, b, n, r);
            },
            &passwd::pw_name);
    if (type != nullptr && type->magic == group_quota.magic)
        return name_through<group>(
            [id](group* g, char* b, std::size_t n, group** r) {
                return getgrgid_r(static_cast<gid_t>(id), g, b, n, r);
            },
            &group::gr_name);
    return {};
}
