// The command line: the options through getopt_long, then the mode word, two names and the
// piece size.
#include "main/command_line.h"

#include <algorithm>
#include <getopt.h>
#include <optional>
#include <string_view>

#include "recovery/group_layout.h"
#include "run/piece_size.h"
#include "run/run_state.h"
#include "screen/screen_helpers.h"

namespace zarp {

namespace {

// Every option, short and long, in one table; getopt_long's string of short options is made
// from it. A new option is one row here and one case in read_command_line; one that takes a
// value (required_argument) finds it in optarg, and a rule that ties it to a mode goes into
// operand_refusal, which sees the whole line.
constexpr option options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"recovery", required_argument, nullptr, 'r'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// "-" first: every operand is handed back in its place (code 1), whatever POSIXLY_CORRECT
// says, so nothing is reordered; ":" next: getopt_long prints nothing and tells a missing
// value (':') from an unknown option ('?').
std::string short_options()
{
    std::string text = "-:";
    for (const option& entry : options) {
        if (entry.name == nullptr) break;
        text += static_cast<char>(entry.val);
        if (entry.has_arg == required_argument) text += ':';
    }
    return text;
}

bool is_option_letter(int letter)
{
    return letter != 0 && std::any_of(std::begin(options), std::end(options),
                                      [letter](const option& entry) { return entry.name != nullptr && entry.val == letter; });
}

// The line for an option getopt_long could not use. `element` is the argument it was
// reading, `code` its answer ('?' or ':') and `letter` its optopt: the short option at fault,
// the value of a long option given a value it does not take or not given one it needs, or 0
// for a long option that is not in the table (or is an abbreviation of two).
std::string option_refusal(std::string_view element, int code, int letter)
{
    const bool long_option = element.starts_with("--");
    std::string name;
    if (long_option) name = element.substr(0, element.find('='));
    // A byte of a UTF-8 character would be half a character: name the whole argument then.
    else if (letter > ' ' && letter < 0x7F) name = std::string("-") + static_cast<char>(letter);
    else name = element;
    if (code == ':') return "option '" + name + "' needs a value";
    if (long_option && is_option_letter(letter)) return "option '" + name + "' takes no value";
    return "unknown option '" + name + "'";
}

// The N of -r: decimal digits only, 1 to max_recovery_count.
std::optional<int> read_recovery_count(std::string_view text)
{
    if (text.empty() || text.size() > 2) return std::nullopt;
    int count = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + (c - '0');
    }
    if (!valid_recovery_count(count)) return std::nullopt;
    return count;
}

// Why the operands cannot be used, or "".
std::string operand_refusal(const CommandLine& line)
{
    const std::vector<std::string>& operands = line.operands;
    if (line.too_many_operands()) return format_text("too many arguments: %zu, at most 4", operands.size());
    if (operands.empty()) return "no mode given: F cuts a file, D joins its pieces";
    const std::string& mode = operands[0];
    const char letter = mode.empty() ? '\0' : mode.front();
    if (letter == 'd' || letter == 'D') {
        if (line.recovery_count > 0) return "option '-r' is for the F mode: the D mode uses the recovery pieces it finds";
        return {};
    }
    if (letter != 'f' && letter != 'F') return "unknown mode: '" + mode + "' (F cuts a file, D joins its pieces)";
    if (operands.size() < 4) return "no piece size given";
    const std::string& size = operands[3];
    switch (read_piece_size(size).reading) {
    case SizeReading::usable: return {};
    case SizeReading::out_of_range: return "invalid piece size: '" + size + "' (1K to 2147483647K)";
    case SizeReading::malformed: break;
    }
    return "invalid piece size: '" + size + "' (K, M or G: 720, 700M, 4G)";
}

}  // namespace

CommandLine read_command_line(int argc, char* const* argv)
{
    CommandLine line;
    bool decided = false;  // help, version or an unusable option has come
    auto decide = [&](Request request, std::string refusal) {
        if (decided) return;
        decided = true;
        line.request = request;
        line.refusal = std::move(refusal);
    };
    const std::string letters = short_options();
    // 0 makes GNU getopt start over; the refusals are said by the run, after its screen.
    optind = 0;
    opterr = 0;
    for (;;) {
        // getopt_long reads argv[optind] next, also in the middle of a group such as -qx.
        const int element = std::max(optind, 1);
        const int code = getopt_long(argc, argv, letters.c_str(), options, nullptr);
        if (code == -1) break;
        switch (code) {
        case 1: line.operands.emplace_back(optarg); break;
        case 'q': line.quiet = true; break;
        case 'r':
            if (std::optional<int> count = read_recovery_count(optarg)) line.recovery_count = *count;
            else decide(Request::run, std::string("invalid recovery count: '") + optarg + "' (1 to 32)");
            break;
        case 'h': decide(Request::help, {}); break;
        case 'V': decide(Request::version, {}); break;
        default: decide(Request::run, option_refusal(argv[element], code, optopt)); break;
        }
    }
    // After "--" every argument is an operand, also one that looks like an option.
    for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
    if (!decided) line.refusal = operand_refusal(line);
    return line;
}

void take_arguments(const CommandLine& line)
{
    auto operand = [&](std::size_t i) -> std::string_view {
        if (i < line.operands.size()) return line.operands[i];
        return {};
    };
    run.mode_arg = operand(0).empty() ? '\0' : operand(0).front();
    run.source_name = operand(1);
    run.dest_name = operand(2);
    run.size_k = parse_size_k(operand(3));
    run.recovery_count = line.recovery_count;
}

}  // namespace zarp
