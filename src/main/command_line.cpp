// The command line: mode letter, two names and the piece size.
#include "main/command_line.h"

#include "run/piece_size.h"
#include "run/run_state.h"
#include "screen/screen_helpers.h"

namespace zarp {

std::string command_line_refusal(int argc, const char* const* argv)
{
    if (argc >= 6) return format_text("too many arguments: %d, at most 4", argc - 1);
    if (argc < 2) return "no mode given: F cuts a file, D joins its pieces";
    const std::string_view mode = argv[1];
    const char letter = mode.empty() ? '\0' : mode.front();
    if (letter == 'd' || letter == 'D') return {};
    if (letter != 'f' && letter != 'F')
        return "unknown mode: '" + std::string(mode) + "' (F cuts a file, D joins its pieces)";
    if (argc < 5) return "no piece size given";
    const std::string_view size = argv[4];
    switch (read_piece_size(size).reading) {
    case SizeReading::usable: return {};
    case SizeReading::out_of_range:
        return "invalid piece size: '" + std::string(size) + "' (1K to 2147483647K)";
    case SizeReading::malformed: break;
    }
    return "invalid piece size: '" + std::string(size) + "'";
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
