/*
 * The e2fsprogs helpers build a command line and hand it to shell(), which drains the pipe before
 * pclose yields the exit status. Two parsers turn such output into numbers. Only the checksum
 * setter works without a shell, editing the image through libext2fs.
 */
#include "shell.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#ifdef TALLYPROBE_EXT4
#include <ext2fs/ext2fs.h>
#endif

command_output shell(const std::string& command) {
    command_output r{"", -1};
    std::FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
    const int status = pclose(p);
    // A program that sh cannot find gives 127, not -1, because sh itself ran and exited.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

const std::string e2fs_path = "PATH=$PATH:/sbin:/usr/sbin ";

bool have_e2fsprogs() {
    return shell(e2fs_path + "command -v mke2fs && command -v tune2fs && command -v debugfs")
               .status == 0;
}

std::string why_owned_images_cannot_be_made() {
    if (!have_e2fsprogs()) return "e2fsprogs (mke2fs, tune2fs, debugfs) is not installed";
    if (geteuid() != 0) return "giving the image's files their owners needs root";
    return "";
}

quota_table parse_lq(const std::string& text) {
    quota_table rows;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // column heads
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        unsigned long long id;
        quota_row r{};
        // A line counts only if all seven numbers parse: "0 20480 0 0 2 0 0" gives id 0 a space of
        // 20480 and 2 inodes. A repeated id keeps its last row.
        if (f >> id >> r.space >> r.block_soft >> r.block_hard >> r.inodes >> r.inode_soft >>
            r.inode_hard)
            rows[id] = r;
    }
    return rows;
}

std::string sh(const std::string& command) { return shell(e2fs_path + command).out; }

bool sh_ok(const std::string& command) {
    return shell(e2fs_path + command + " >/dev/null").status == 0;
}

std::string debugfs(const std::string& request, const std::string& image) {
    // The quotes keep a request with spaces as one -R argument, so it must not contain a single
    // quote.
    return sh("debugfs -R '" + request + "' " + image);
}

std::vector<unsigned long long> numbers_in(const std::string& text) {
    std::vector<unsigned long long> numbers;
    std::istringstream in(text);
    for (unsigned long long n; in >> n;) numbers.push_back(n);
    return numbers;
}

bool set_extent_block_checksum(const std::string& image, unsigned inode, unsigned long long block) {
#ifdef TALLYPROBE_EXT4
    ext2_filsys fs = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs) != 0)
        return false;
    std::string bytes(fs->blocksize, '\0');
    // A failed read or checksum stops the chain before the write, so the block in the image stays
    // as it was.
    const bool done =
        io_channel_read_blk64(fs->io, block, 1, bytes.data()) == 0 &&
        ext2fs_extent_block_csum_set(fs, inode, reinterpret_cast<ext3_extent_header*>(bytes.data())) == 0 &&
        io_channel_write_blk64(fs->io, block, 1, bytes.data()) == 0 && io_channel_flush(fs->io) == 0;
    // Frees the handle without writing the superblock or bitmaps back; the block was already
    // written and flushed above.
    ext2fs_free(fs);
    return done;
#else
    (void)image, (void)inode, (void)block;
    return false;
#endif
}
