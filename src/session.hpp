// What a run's commands share: the source that start-up opened, and what start-up decided about
// it. The loop hands the session to every handler; a handler reads and writes through
// `source`, and may open another source, read-only, beside it (quota_source.hpp).
#pragma once

#include "quota_source.hpp"

struct quota_type;

struct session {
    quota_source& source;
    bool read_only = false;                  // -r
    const quota_type* image_type = nullptr;  // -t: the quota inode's type; nullptr: a plain file
};
