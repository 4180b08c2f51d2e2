// The command line: mode letter, two names and the piece size.
#include "main/command_line.h"

#include "main/run_state.h"
#include "screen/screen_helpers.h"

namespace zarp {

PieceSize read_piece_size(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    const std::size_t first_digit = i;
    // Digits past the largest size only matter for the verdict, never for the value: the
    // value stops growing there, so it cannot overflow however many digits follow.
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value <= max_size_k) value = value * 10 + (text[i] - '0');
    if (i == first_digit) return {};

    std::int64_t unit = 1;
    if (i < text.size()) {
        switch (text[i]) {
        case 'k': case 'K': unit = 1; break;
        case 'm': case 'M': unit = 1024; break;
        case 'g': case 'G': unit = 1024 * 1024; break;
        default: return {};
        }
        ++i;
    }
    if (i != text.size()) return {};
    // Checked before multiplying: value is below 10 * max_size_k + 10 here, unit at most 2^20.
    if (value < 1 || value > max_size_k / unit) return {0, SizeReading::out_of_range};
    return {static_cast<std::int32_t>(value * unit), SizeReading::usable};
}

std::int32_t parse_size_k(std::string_view text) { return read_piece_size(text).size_k; }

std::string size_with_unit(std::int32_t size_k)
{
    if (size_k > 0 && size_k % (1024 * 1024) == 0) return std::to_string(size_k / (1024 * 1024)) + "G";
    if (size_k > 0 && size_k % 1024 == 0) return std::to_string(size_k / 1024) + "M";
    return std::to_string(size_k) + "K";
}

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
