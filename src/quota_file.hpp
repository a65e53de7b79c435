// Passing: the source that the running session holds, for the code that does not take it from
// the session yet. Each call is the source's own (quota_source.hpp).
#pragma once

#include "quota_source.hpp"

// The session's source; set_open_source(nullptr) when the session ends.
quota_source& open_source();
void set_open_source(quota_source* source);

inline io_result read_at(unsigned char* buffer, std::size_t size, std::int64_t position) {
    return read_at(open_source(), buffer, size, position);
}
inline io_result write_at(const unsigned char* bytes, std::size_t size, std::int64_t position) {
    return write_at(open_source(), bytes, size, position);
}
inline size_result quota_file_size() { return source_size(open_source()); }
inline blocks_past_size quota_file_blocks_past_size() { return open_source().past_size(); }
inline const char* quota_file_error_text(int error) { return open_source().error_text(error); }
inline const quota_type* quota_file_type() { return open_source().required_type(); }
inline data_stretch quota_file_next_data(std::int64_t position) {
    return open_source().next_data(position);
}
