#include "io_reports.hpp"

#include <cstdio>

#include "run_status.hpp"

void report_write(const quota_source& source, const io_result& r, std::size_t width) {
    // Both kept as the original prints them, the capital and full stop of the warning too.
    if (r.error != 0 || r.done < width) note_command_failed();
    if (r.error != 0) {
        std::printf("Can't write value: %s\n", source.error_text(r.error));
    } else if (r.done < width) {
        std::printf("Warning: Written only %d bytes.\n", static_cast<int>(r.done));
    }
}

void report_base_info_failure(const quota_source& source, int err) {
    note_command_failed();
    // Kept as the original prints it.
    std::printf("Can't read base info: %s\n", source.error_text(err));
}
