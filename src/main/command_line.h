// Taking the command line apart: the options, the operands into the run state, and why a
// line cannot be used.
#pragma once

#include <string>
#include <vector>

namespace zarp {

// What a line asks for: a mode's run, or one of the texts that answer at once.
enum class Request { run, help, version };

struct CommandLine {
    Request request = Request::run;
    bool quiet = false;  // -q, --quiet: no screen and no wait for a key, only the result lines
    int recovery_count = 0;  // -r N, --recovery=N: N recovery pieces a group (F only); 0 = none
    // Mode, source, destination and size as typed, the options taken out, in their order.
    std::vector<std::string> operands;
    // Why the line cannot be used, as the line for standard error ("invalid piece size:
    // '64abc' (K, M or G: 720, 700M, 4G)"), or "" when it can (always "" for help and version).
    std::string refusal;

    // More operands than the four a mode takes: refused before the working screen is drawn.
    bool too_many_operands() const { return operands.size() > 4; }
};

// Reads argv as GNU tools do with getopt_long, argv[0] being the program: options may stand
// before, between and after the operands, short ones may be grouped (-qV), long ones
// abbreviated (--quiet as --qu), "--" ends the options and "-" alone is an operand (standard
// input or output). The first of -h, -V or an unusable option decides, in the order typed:
// "zarp f --help" answers with the help, "zarp -x --help" is refused; -q counts wherever it
// stands. POSIXLY_CORRECT does not stop the options at the first operand: the mode word
// comes first, and an option after it must keep its meaning in every environment.
// Then the operand rules: at most four; the first one's first character, in either case, is
// the mode (F cuts, D joins); F needs a usable size as its fourth; D ignores a fourth.
// May be called more than once (it resets getopt's state).
CommandLine read_command_line(int argc, char* const* argv);

// Copies the operands into run: mode letter, source, destination and size; a missing one
// counts as empty.
void take_arguments(const CommandLine& line);

}  // namespace zarp
