// The test build's hook, linked with the tool's own main into tallyprobe_kill_after_writes
// (never into tallyprobe): the process is killed (SIGKILL) right after its Nth write reaches
// the image's device, N taken from TALLYPROBE_KILL_AFTER_WRITES. A crash at every point of a
// write can then be tried, one point per run.
#include <csignal>
#include <cstdlib>

#include "ext4_held_writes.hpp"

namespace {

unsigned long long kill_after = 0;
unsigned long long writes = 0;

void count_write() {
    if (++writes == kill_after) std::raise(SIGKILL);
}

const bool installed = [] {
    const char* n = std::getenv("TALLYPROBE_KILL_AFTER_WRITES");
    if (n == nullptr) return false;
    kill_after = std::strtoull(n, nullptr, 10);
    after_device_write = count_write;
    return true;
}();

}  // namespace
