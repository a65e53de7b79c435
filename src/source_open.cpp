/*
 * Opens a path as a quota source in one of two ways, chosen by whether an image type is given:
 * directly with open(), or through the ext4 image code when that is built in. Failures return a
 * null source and a line to print.
 */
#include "source_open.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "output.hpp"
#ifdef TALLYPROBE_EXT4
#include "ext4_image.hpp"
#endif

namespace {

source_open_result open_descriptor(const char* path, bool read_only) {
    const int opened = off_standard_descriptors(::open(path, read_only ? O_RDONLY : O_RDWR));
    if (opened < 0) {
        // Saved first, because the calls that build the message may change errno.
        const int err = errno;
        return {nullptr, format_text(cant_open_format, std::strerror(err))};
    }
    return {std::make_unique<descriptor_source>(opened), ""};
}

}  // namespace

source_open_result open_quota_source(const char* path, const quota_type* image_type,
                                     bool read_only) {
    if (image_type == nullptr) return open_descriptor(path, read_only);
#ifdef TALLYPROBE_EXT4
    return open_image_source(path, *image_type, read_only);
#else
    return {nullptr,
            "-t needs a build with ext4 images, which this one lacks: install "
            "libext2fs-dev and build again\n"};
#endif
}
