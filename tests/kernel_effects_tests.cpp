// The kernel tier's list of check's effects (tests/kernel/effects.txt) against check's table:
// every code whose row says what the kernel does has its line, confirmed by a row of the
// kernel tier or said to be beyond what the kernel can show, and why.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "check/findings.hpp"
#include "kernel/effects_list.hpp"

namespace {

std::map<std::string, kernel_effects::standing> effects_list() {
    auto list = kernel_effects::read_list(KERNEL_EFFECTS_TABLE);
    EXPECT_FALSE(list.empty()) << "can't read " << KERNEL_EFFECTS_TABLE;
    return list;
}

}  // namespace

TEST(kernel_effects_list, names_every_code_whose_row_states_an_effect) {
    const auto list = effects_list();
    for (const finding_kind& kind : finding_kinds()) {
        if (kind.effect.empty()) continue;
        EXPECT_EQ(list.count(std::string(kind.name)), 1u)
            << kind.name << " states an effect (\"" << kind.effect
            << "\") but tests/kernel/effects.txt has no line for it";
    }
}

TEST(kernel_effects_list, each_line_is_a_known_code_confirmed_or_said_why_not) {
    for (const auto& [code, s] : effects_list()) {
        SCOPED_TRACE(code);
        bool known = false;
        for (const finding_kind& kind : finding_kinds()) known = known || kind.name == code;
        EXPECT_TRUE(known) << "no such finding code";
        if (s.word == "confirmed") {
            EXPECT_EQ(s.why, "");
        } else {
            EXPECT_TRUE(s.word == "unobservable" || s.word == "pending") << s.word;
            EXPECT_NE(s.why, "") << "a code that the kernel tier does not confirm says why";
        }
    }
}
