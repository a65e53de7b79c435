// The rules that `check` applies to a quota file, as data: every structural fault and
// warning, each at the block and byte that `ww`/`wl` would mend, with nothing printed. The
// kernel's own rules come first (header, base information, tree words, level 3 words, data
// block heads); then the ones that nothing checks today (shared blocks, entry counts, entries
// out of their place, the free-block and free-entry lists, blocks that nothing uses). What
// each finding says, and how grave it is, is check/findings.hpp's table.
#pragma once

#include "check/report.hpp"

// Reads the file's blocks from its source, each block at most a few times, never
// outside the file; memory follows the blocks reached, whatever "Blocks" says. `uses`, when
// given, hears what each block is.
check_report check_quota_file(const check_input& input, block_use_visitor* uses = nullptr);
