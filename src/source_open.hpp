// Opening a quota file as a source: a plain file or device, or the quota inode of an ext4
// image. Its own unit, so that the source's interface depends on no kind of source.
#pragma once

#include "quota_source.hpp"

// Opens `path`: a plain file or device, or, when `image_type` names a quota type, the quota
// inode of that type inside the ext4 image at `path`. Never ends the run: a failure comes back
// as its line (for a start-up, the one it ends with).
source_open_result open_quota_source(const char* path, const quota_type* image_type,
                                     bool read_only);

// The same, read-only: a second file beside the session's.
inline source_open_result open_source_read_only(const char* path,
                                                const quota_type* image_type = nullptr) {
    return open_quota_source(path, image_type, true);
}
