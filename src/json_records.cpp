// Entries and verdicts under -j.
#include "json_records.hpp"

// Turns decoded quota records into their JSON form: an entry becomes number members added to an
// object that the caller has begun and must end itself, and a verdict becomes a fixed word.
void add_entry_members(json_object& object, const quota_entry& entry) {
    object.number(entry_id_name, entry.id);
    for (const entry_field_name& f : settable_entry_fields) object.number(f.name, entry.*f.slot);
}

std::string_view verdict_name(reference_verdict verdict) {
    switch (verdict) {
        case reference_verdict::good: return "good";
        case reference_verdict::none: return "none";
        case reference_verdict::outside: return "outside";
        case reference_verdict::past_blocks: return "past_blocks";
        case reference_verdict::loop: return "loop";
        case reference_verdict::shared: return "shared";
        case reference_verdict::unreadable: return "unreadable";
        case reference_verdict::absent: return "absent";
    }
    // Reached only by a value outside the cases above.
    return "unknown";
}
