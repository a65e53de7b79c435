// The JSON Schema of the tool's records (docs/records.schema.json), and a validator for the
// part of JSON Schema that it uses: "type" (object, array, string, integer, boolean),
// "const", "enum", "properties", "required", "additionalProperties" (false or a schema),
// "items", "minimum", "anyOf" and local "$ref"s into "$defs". Every line of -j output that a
// test's run of the tool prints (found by its first line, the format line) is checked against
// it, through the hook in tool_runner.cpp, and so is each line of a run in memory.
#pragma once

#include <string>
#include <string_view>

#include "json_reader.hpp"

// Why `value` does not fit `schema` ("" when it fits), `root` being the whole schema (for
// "$ref"s), `where` the path of `value` inside the line ("" for the line itself).
std::string schema_misfit(const json_value& value, const json_value& schema, const json_value& root,
                          const std::string& where);

// The records' schema, read once from docs/.
const json_value& record_schema();

// Why a line of -j output fits no record of the schema, or "" when it fits one.
std::string record_misfit(std::string_view line);

// Fails the current test at each complete line of `out` that fits no record, when `out` is
// -j output (starts with the format line); a last line without its newline (a run killed
// halfway) is not looked at.
void expect_records_fit_schema(const std::string& out);
