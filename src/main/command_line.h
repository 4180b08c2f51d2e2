// Taking the command line apart into the run state, and saying why one cannot be used.
#pragma once

#include <string>
#include <string_view>

namespace zarp {

// Why the command line is refused before any mode runs, as the line for standard error
// ("invalid piece size: '64abc'"), or "" when it can be used: more than four arguments, a
// first argument that does not begin with F or D in either case, or an F mode whose size is
// missing or unusable. The D mode ignores a fourth argument. argv[0] is the program.
std::string command_line_refusal(int argc, const char* const* argv);

// Copies the arguments (program name excluded) into run; a missing one counts as empty.
void take_arguments(int argc, char** argv);

}  // namespace zarp
