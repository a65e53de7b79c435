// The filesystem's usage where a command asks for it: under -t, from the image's scan, through
// the session's source; a plain file (and any file in a build without ext4 images) has none.
#include "owner_usage.hpp"

#include "quota_file.hpp"

bool filesystem_at_hand() { return open_source().holds_filesystem(); }

std::string filesystem_usage_not_counted() { return open_source().usage_not_counted(); }

std::string count_filesystem_usage(usage_by_owner& usage) {
    return open_source().count_owner_usage(usage);
}
