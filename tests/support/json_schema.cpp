// A validator of the subset of JSON Schema that docs/records.schema.json uses.
#include "json_schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "tool_runner.hpp"

namespace {

using kind = json_value::kind;

// The member named `key`, or a null value when there is none (or `value` is no object).
const json_value& member(const json_value& value, std::string_view key) {
    static const json_value nothing;
    if (value.type != kind::object || !value.has(key)) return nothing;
    return value[key];
}

bool has_type(const json_value& value, std::string_view type) {
    if (type == "object") return value.type == kind::object;
    if (type == "array") return value.type == kind::array;
    if (type == "string") return value.type == kind::string;
    if (type == "integer") return value.type == kind::integer;
    if (type == "boolean") return value.type == kind::boolean;
    if (type == "null") return value.type == kind::null;
    return false;
}

bool same(const json_value& a, const json_value& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case kind::null: return true;
        case kind::boolean: return a.boolean == b.boolean;
        case kind::integer: return a.negative == b.negative && a.magnitude == b.magnitude;
        case kind::string: return a.text == b.text;
        case kind::array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!same(a.items[i], b.items[i])) return false;
            return true;
        case kind::object:
            if (a.names != b.names) return false;
            for (std::size_t i = 0; i < a.values.size(); ++i)
                if (!same(a.values[i], b.values[i])) return false;
            return true;
    }
    return false;
}

const json_value& resolve(const json_value& root, const std::string& ref) {
    static const json_value nothing;
    const std::string lead = "#/$defs/";
    if (!ref.starts_with(lead)) return nothing;
    return member(member(root, "$defs"), ref.substr(lead.size()));
}

// Whether the integer `value` is below the integer `least`, whatever their signs.
bool below(const json_value& value, const json_value& least) {
    if (value.negative != least.negative) return value.negative;
    return value.negative ? value.magnitude > least.magnitude : value.magnitude < least.magnitude;
}

std::string member_path(const std::string& where, const std::string& name) {
    return where.empty() ? name : where + "." + name;
}

}  // namespace

std::string schema_misfit(const json_value& value, const json_value& schema, const json_value& root,
                          const std::string& where) {
    const std::string at = where.empty() ? "the record" : where;
    if (schema.type != kind::object) return at + ": the schema here is no object";
    for (std::size_t i = 0; i < schema.names.size(); ++i) {
        const std::string& key = schema.names[i];
        const json_value& rule = schema.values[i];
        if (key == "$ref") {
            const json_value& target = resolve(root, rule.text);
            if (target.type == kind::null) return at + ": no definition " + rule.text;
            if (std::string why = schema_misfit(value, target, root, where); !why.empty())
                return why;
        } else if (key == "type") {
            if (!has_type(value, rule.text)) return at + " is not of type " + rule.text;
        } else if (key == "const") {
            if (!same(value, rule)) return at + " is not the value that the schema names";
        } else if (key == "enum") {
            bool found = false;
            for (const json_value& v : rule.items) found = found || same(value, v);
            if (!found) return at + " is none of the values that the schema lists";
        } else if (key == "minimum") {
            if (value.type == kind::integer && below(value, rule))
                return at + " is below " + std::to_string(rule.integer());
        } else if (key == "required") {
            for (const json_value& name : rule.items)
                if (value.type == kind::object && !value.has(name.text))
                    return at + " lacks " + name.text;
        } else if (key == "properties" && value.type == kind::object) {
            for (std::size_t m = 0; m < value.names.size(); ++m) {
                if (!rule.has(value.names[m])) continue;
                if (std::string why = schema_misfit(value.values[m], member(rule, value.names[m]), root,
                                                    member_path(where, value.names[m]));
                    !why.empty())
                    return why;
            }
        } else if (key == "additionalProperties" && value.type == kind::object) {
            const json_value& known = member(schema, "properties");
            for (std::size_t m = 0; m < value.names.size(); ++m) {
                if (known.type == kind::object && known.has(value.names[m])) continue;
                if (rule.type == kind::boolean) {
                    if (!rule.boolean) return at + " has a member the schema lacks: " + value.names[m];
                } else if (std::string why = schema_misfit(value.values[m], rule, root,
                                                           member_path(where, value.names[m]));
                           !why.empty()) {
                    return why;
                }
            }
        } else if (key == "items" && value.type == kind::array) {
            for (std::size_t n = 0; n < value.items.size(); ++n)
                if (std::string why = schema_misfit(value.items[n], rule, root,
                                                    where + "[" + std::to_string(n) + "]");
                    !why.empty())
                    return why;
        } else if (key == "anyOf") {
            // What the closest branch says: the one whose "type" member names the record's.
            std::string closest = at + " fits none of what the schema allows";
            bool fits = false;
            for (const json_value& branch : rule.items) {
                const std::string why = schema_misfit(value, branch, root, where);
                if (why.empty()) {
                    fits = true;
                    break;
                }
                const json_value& ref = member(branch, "$ref");
                const json_value& target = ref.type == kind::string ? resolve(root, ref.text) : branch;
                const json_value& properties = member(target, "properties");
                const json_value& type_rule = member(member(properties, "type"), "const");
                const json_value& command_rule = member(properties, "command");
                if (type_rule.type == kind::string && member(value, "type").text == type_rule.text &&
                    (command_rule.type != kind::object ||
                     schema_misfit(member(value, "command"), command_rule, root, "").empty()))
                    closest = why;
            }
            if (!fits) return closest;
        }
        // Anything else ("$schema", "title", "description", "$defs", ...) says nothing to check.
    }
    return "";
}

const json_value& record_schema() {
    static const json_value schema = [] {
        const std::string text = read_file(std::string(TALLYPROBE_SOURCE_DIR) + "/docs/records.schema.json");
        std::string error;
        std::optional<json_value> read = read_json(text, error);
        if (!read) ADD_FAILURE() << "docs/records.schema.json: " << error;
        return read.value_or(json_value{});
    }();
    return schema;
}

std::string record_misfit(std::string_view line) {
    std::string error;
    const std::optional<json_value> value = read_json(line, error);
    if (!value) return "not JSON: " + error;
    return schema_misfit(*value, record_schema(), record_schema(), "");
}

void expect_records_fit_schema(const std::string& out) {
    if (!out.starts_with("{\"format\":\"tallyprobe-jsonl\"")) return;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        if (end == std::string::npos) break;
        const std::string_view line(out.data() + start, end - start);
        const std::string why = record_misfit(line);
        EXPECT_EQ(why, "") << line;
        start = end + 1;
    }
}

namespace {

// Every run of the tool that a test makes is checked.
const bool hooked = [] {
    check_output_of_runs(expect_records_fit_schema);
    return true;
}();

}  // namespace
