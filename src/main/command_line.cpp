// The command line: mode letter, two names and the piece size.
#include "main/command_line.h"

#include <limits>

#include "main/run_state.h"

namespace zarp {

std::int32_t parse_size_k(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    bool any_digit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any_digit = true;
        value = value * 10 + (text[i] - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) return 0;
    }
    if (!any_digit || negative) return 0;
    return static_cast<std::int32_t>(value);
}

void take_arguments(int argc, char** argv)
{
    auto argument = [&](int i) -> std::string_view { return i < argc ? argv[i] : ""; };
    run.mode_arg = argument(1).empty() ? '\0' : argument(1).front();
    run.source_name = argument(2);
    run.dest_name = argument(3);
    run.size_k = parse_size_k(argument(4));
}

}  // namespace zarp
