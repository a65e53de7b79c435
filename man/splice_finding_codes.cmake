# Writes OUT: the manual page PAGE with the lines between its two finding-code markers
# replaced by the file CODES (what tallyprobe_finding_codes printed).
#   cmake -DPAGE=... -DCODES=... -DOUT=... -P splice_finding_codes.cmake
set(begin_marker ".\\\" The finding codes, made by the build from check's table: do not edit by hand.\n")
set(end_marker ".\\\" The end of the finding codes.\n")
file(READ "${PAGE}" page)
file(READ "${CODES}" codes)
string(FIND "${page}" "${begin_marker}" begin)
string(FIND "${page}" "${end_marker}" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${PAGE} lacks the finding codes' marker lines")
endif()
string(LENGTH "${begin_marker}" begin_length)
math(EXPR after_begin "${begin} + ${begin_length}")
string(SUBSTRING "${page}" 0 ${after_begin} head)
string(SUBSTRING "${page}" ${end} -1 tail)
file(WRITE "${OUT}" "${head}${codes}${tail}")
