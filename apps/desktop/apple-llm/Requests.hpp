#pragma once

#include <string_view>

#include "apple-llm/Output.hpp"
#include "apple-llm/Runner.hpp"

namespace qx::llm {

// Answers one request line (without its terminator): at most one line on
// `out`. Never throws for anything the line contains.
void handle(std::string_view line, Runner& runner, Output& out);

// Reads request lines from `fd` and handles each in arrival order, the
// answer written before the next line is read. Strips "\n" or "\r\n", skips
// empty lines, handles a last line that has no terminator, and returns when
// the input ends (or can no longer be read).
void readLoop(int fd, Runner& runner, Output& out);

}  // namespace qx::llm
