#include "quota_file.hpp"

namespace {
quota_source* current = nullptr;
}  // namespace

// Outside a session, a descriptor that is not open: every call fails with EBADF.
quota_source& open_source() {
    static descriptor_source none(-1);
    return current != nullptr ? *current : none;
}

void set_open_source(quota_source* source) { current = source; }
