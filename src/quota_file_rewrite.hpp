// Passing: the rewrite calls of the session's source (quota_source.hpp), for the code that does
// not take it from the session yet.
#pragma once

#include "quota_file.hpp"

inline int reserve_rewrite(std::int64_t size, std::span<const data_stretch> written = {}) {
    return open_source().reserve_rewrite(size, written);
}
inline int rewrite_at(const unsigned char* bytes, std::size_t size, std::int64_t position) {
    return open_source().rewrite_at(bytes, size, position);
}
inline int clear_rewrite(std::int64_t position, std::int64_t size) {
    return open_source().clear_rewrite(position, size);
}
inline int finish_rewrite(std::int64_t size) { return open_source().finish_rewrite(size); }
inline int abandon_rewrite() { return open_source().abandon_rewrite(); }
