// The text of a step of the walk: where the word lies, what it names, and why the walk goes
// no further there. find prints a line for each step, dump one for each bad reference, set
// the one where it stops; under -j the "why" of a step is the same words.
#pragma once

#include <cstdint>
#include <string>

#include "output.hpp"
#include "quota_tree.hpp"

// "block 3 word 7"
output_text& put_word_place(output_text& out, std::uint32_t block, std::uint32_t word);

// ": a loop back to level 1", or nothing when the walk goes on at the step.
void put_step_trouble(output_text& out, const tree_step& step, const tree_file& file);

// "Level 2: block 3 word 3 -> block 8", the trouble, and the line end.
void put_step_line(output_text& out, const tree_step& step, const tree_file& file);

// The same line as a string.
std::string step_line(const tree_step& step, const tree_file& file);
