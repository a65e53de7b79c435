// The session's lock and the loop devices. The loop devices bound now are found in sysfs
// (/sys/block/loop*/loop/backing_file), which names each one's backing file without opening
// the device; a backing file is the image when it is the same file (device and inode).
#include "ext4_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int image_lock = -1;    // the image's own descriptor, locked
int backing_lock = -1;  // a loop device's backing file, locked with it

// A descriptor that never takes a standard one that the caller left closed.
int open_above_standard(const char* path) {
    int opened = ::open(path, O_RDONLY | O_CLOEXEC);
    if (opened >= 0 && opened <= STDERR_FILENO) {
        const int moved = ::fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(opened);
        opened = moved;
    }
    return opened;
}

// The first line of a sysfs file, or "".
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The loop devices bound now whose backing file is `file`, by their /dev names.
std::vector<std::string> loop_devices_of(const struct stat& file) {
    std::vector<std::string> found;
    DIR* block = ::opendir("/sys/block");
    if (block == nullptr) return found;
    while (const dirent* entry = ::readdir(block)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        const std::string backing = first_line("/sys/block/" + name + "/loop/backing_file");
        struct stat st{};
        if (!backing.empty() && ::stat(backing.c_str(), &st) == 0 && same_file(st, file))
            found.push_back("/dev/" + name);
    }
    ::closedir(block);
    std::sort(found.begin(), found.end());
    return found;
}

std::string loop_devices_of_image(const char* image) {
    struct stat st{};
    if (::stat(image, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    const std::vector<std::string> devices = loop_devices_of(st);
    std::string named;
    for (const std::string& d : devices) named += (named.empty() ? "" : ", ") + d;
    return named;
}

std::string locked_elsewhere_or(int err, const std::string& what) {
    if (err == EWOULDBLOCK)
        return what + " another session has open for writing (its lock is held)";
    return std::string("can't lock the image: ") + std::strerror(err);
}

// A loop device's backing file, locked beside the device: "" when it is held or the device
// has none (or none that can be opened, as a deleted file, which no other session can name).
std::string lock_backing_file(int device, const struct stat& st) {
    const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev)) + "/loop/backing_file";
    const std::string backing = first_line(sys);
    if (backing.empty()) return "";
    loop_info64 info{};
    if (::ioctl(device, LOOP_GET_STATUS64, &info) != 0) return "";
    const int opened = open_above_standard(backing.c_str());
    if (opened < 0) return "";
    struct stat file{};
    // The kernel's own encoding of the backing file's device.
    const unsigned long long dev = info.lo_device;
    const unsigned dev_major = static_cast<unsigned>((dev & 0xfff00) >> 8);
    const unsigned dev_minor = static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00));
    if (::fstat(opened, &file) != 0 || file.st_ino != info.lo_inode ||
        major(file.st_dev) != dev_major || minor(file.st_dev) != dev_minor) {
        ::close(opened);
        return "";
    }
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(opened);
        return locked_elsewhere_or(err, "the device is a loop device of " + backing + ", which");
    }
    backing_lock = opened;
    return "";
}

}  // namespace

std::string lock_image_for_writing(const char* image) {
    const int opened = open_above_standard(image);
    if (opened < 0) return std::strerror(errno);
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(opened);
        if (err == EWOULDBLOCK) return "another session has the image open for writing (its lock is held)";
        return std::string("can't lock the image: ") + std::strerror(err);
    }
    image_lock = opened;
    struct stat st{};
    if (::fstat(opened, &st) != 0) return std::string("can't lock the image: ") + std::strerror(errno);
    if (S_ISREG(st.st_mode)) {
        const std::string devices = loop_devices_of_image(image);
        if (!devices.empty())
            return "the image backs " + devices + " (detach the loop device first; -r reads it anyway)";
    }
    if (S_ISBLK(st.st_mode)) return lock_backing_file(opened, st);
    return "";
}

std::string loop_devices_warning(const char* image) {
    const std::string devices = loop_devices_of_image(image);
    if (devices.empty()) return "";
    return "the image backs " + devices + ": what this shows may be stale";
}

void unlock_image() {
    for (int* lock : {&image_lock, &backing_lock}) {
        if (*lock >= 0) ::close(*lock);
        *lock = -1;
    }
}

bool is_block_device(const char* image) {
    struct stat st{};
    return ::stat(image, &st) == 0 && S_ISBLK(st.st_mode);
}
