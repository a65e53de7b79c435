// Who else may reach a filesystem that a session opens: another read-write session, through
// the same file or through a loop device of it, and the kernel, through a loop device that an
// image file backs. A read-write session locks the file that holds the filesystem (an flock,
// which the kernel keys on that file's device and inode, whatever path reached it); a session
// on a loop device locks the loop device and its backing file both, so that a session on the
// image file and one on its loop device exclude each other. Block devices are also opened
// exclusively for writing (ext4_image.cpp), which no mount can share.
#pragma once

#include <string>

// Takes the lock of a read-write session on `image`: "" when it is held, or why the session
// cannot have it (the text after "Can't open given file: "). An image file that backs a loop
// device is refused, naming the device; a loop device whose backing file another session
// holds is refused, naming the file.
std::string lock_image_for_writing(const char* image);

// Under -r: the warning (without "warning: " and the line's end) for an image file that
// backs a loop device, whose reads and writes may change it under the session; "" when none.
std::string loop_devices_warning(const char* image);

// Lets go of the lock (when held).
void unlock_image();

// Whether `image` names a block device.
bool is_block_device(const char* image);
