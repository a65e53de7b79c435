// The fuzz target's -t mode, in a build with ext4 images.
#pragma once

#include <string_view>

// Damages the superblock and the user quota inode of a small image by the flips at the start
// of `input`, opens the image as -t user does (read-only when `read_only`), runs the rest of
// `input` as the session, and aborts when any byte outside the quota inode's own blocks
// changed. The cap on file sizes is lifted meanwhile: the image is larger, and never grows.
// `input` is left holding the session that ran.
void fuzz_image_session(bool read_only, std::string_view& input);

// Makes the clean image, before the target caps the size of the files it writes.
void prepare_image_mode();
