// The filesystem's usage where a command asks for it: under -t, from the image's scan; in a
// build without ext4 images, never at hand.
#include "owner_usage.hpp"

#ifdef TALLYPROBE_EXT4
#include "ext4_image.hpp"
#endif

bool filesystem_at_hand() {
#ifdef TALLYPROBE_EXT4
    return image_quota_inode_is_open();
#else
    return false;
#endif
}

std::string filesystem_usage_not_counted() {
#ifdef TALLYPROBE_EXT4
    if (image_quota_inode_is_open()) return image_usage_not_counted();
#endif
    return "";
}

std::string count_filesystem_usage([[maybe_unused]] usage_by_owner& usage) {
#ifdef TALLYPROBE_EXT4
    return count_image_usage(usage);
#else
    return "no filesystem";
#endif
}
