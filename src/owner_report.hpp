// What report tells people of an entry: the owner's name as the system resolves it, and where
// each grace period stands.
#pragma once

#include <cstdint>
#include <string>

#include "quota_layout.hpp"

// Whether the entry's usage is over its soft limit (one that is set): more bytes than its
// 1 KiB blocks hold, more inodes than it allows.
bool over_space_soft_limit(const quota_entry& entry);
bool over_inode_soft_limit(const quota_entry& entry);

enum class grace_kind : std::uint8_t {
    under,    // not over the soft limit
    over,     // over it, with no grace time recorded
    running,  // over it, the grace period ends in `left` seconds
    expired,  // over it, the grace period has ended
};
struct grace_state {
    grace_kind kind = grace_kind::under;
    std::uint64_t left = 0;
};

grace_state space_grace(const quota_entry& entry, std::uint64_t now);
grace_state inode_grace(const quota_entry& entry, std::uint64_t now);

// "", "over soft limit", "over soft limit, 3 days left", "grace expired".
std::string grace_text(const grace_state& state);
// "under", "over", "running", "expired".
std::string_view grace_name(grace_kind kind);

// The name of owner `id` of quota type `type` through the system's name service (NSS: files,
// LDAP, SSSD...): a user's for user quota, a group's for group quota; "" when it has none or
// the type has no names (project quota).
std::string owner_name(const quota_type* type, std::uint32_t id);
