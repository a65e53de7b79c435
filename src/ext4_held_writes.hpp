// The I/O channel of a read-write session, in front of libext2fs' own: every write goes to
// the device at once, except while a rewrite of the quota inode holds them. Then the writes
// to the blocks that the caller does not let pass are kept in memory (every read sees them)
// until the caller writes them, in the order that makes the rewrite crash-safe.
#pragma once

#include <ext2fs/ext2fs.h>

#include <functional>

// Puts the holding channel in front of the filesystem's own, which it closes in turn.
errcode_t put_holding_channel(ext2_filsys fs);

using block_test = std::function<bool(blk64_t)>;

// From now on, a write to a filesystem block for which `passes` is false is held.
void start_holding(ext2_filsys fs, block_test passes);

// Writes the held blocks for which `wanted` is true, in ascending order, one write for each
// run of consecutive blocks, then flushes the device (fsync) if any was written. They are no
// longer held.
errcode_t write_held(ext2_filsys fs, const block_test& wanted);

// Lets every later write pass; what is still held is dropped.
void stop_holding(ext2_filsys fs);

// Called after each write that reaches the device. The tool leaves it empty; a test build
// sets it to stop the process after a chosen write.
extern void (*after_device_write)();
