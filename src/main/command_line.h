// Taking the command line apart into the run state.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarp {

// The piece size in K: leading blanks or tabs, one optional sign, digits up to the first
// non-digit ("720K" is 720). 0 for anything that is not 1 to 2,147,483,647.
std::int32_t parse_size_k(std::string_view text);

// Copies the arguments (program name excluded) into run; a missing one counts as empty.
void take_arguments(int argc, char** argv);

}  // namespace zarp
