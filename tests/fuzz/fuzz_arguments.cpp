// libFuzzer target: any bytes as a command line (arguments separated by zero bytes). They
// go through the option and argument handling into the run state, and the names onto the
// screen in the lines the modes compose. Options and operands are told apart as getopt_long
// tells them, the size follows its contract, and every line stays on its row and shows only
// characters.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "main/command_line.h"
#include "run/package_names.h"
#include "run/piece_size.h"
#include "run/run_state.h"
#include "text/code_page.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"
#include "screen/status_screen.h"

namespace {

void require(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

bool printable(char32_t ch)
{
    return ch >= 0x20 && ch != 0x7F && !(ch >= 0x80 && ch < 0xA0) && ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF);
}

// The size's contract, read another way: blanks or tabs, at most one '+', a run of digits,
// at most one of K, M, G in either case, nothing more; the value times 1, 1024 or 1024 * 1024
// from 1 to 2,147,483,647, or else 0.
std::int32_t expected_size(std::string_view text)
{
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos) return 0;
    if (text[i] == '+') ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == i) return 0;
    std::string_view rest = text.substr(end);
    __extension__ using Wide = __int128;
    Wide unit = 1;
    if (rest == "M" || rest == "m") unit = 1024;
    else if (rest == "G" || rest == "g") unit = 1024 * 1024;
    else if (!rest.empty() && rest != "K" && rest != "k") return 0;
    std::int64_t value = 0;
    auto [last, error] = std::from_chars(text.data() + i, text.data() + end, value);
    if (error != std::errc() || last != text.data() + end) return 0;  // past 64 bits: out of range
    const Wide size = Wide{value} * unit;
    if (size < 1 || size > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(size);
}

// Places `line` at (row, col) and checks that it took at most the cells left on its row and
// did not run into the next one (none of the rows used here is the last, which scrolls).
void place(int row, int col, const std::string& line)
{
    require(zarp::text_cells(line) <= zarp::cells_from(col), "a composed line fits its row");
    const auto next_before = zarp::screen.cells[static_cast<std::size_t>(row)];
    zarp::put_text_at(row, col, line);
    require(zarp::screen.cells[static_cast<std::size_t>(row)] == next_before, "a line stays on its row");
}

// A name line composed by `compose` for a name: placed, it ends with the rest of its format
// (`tail`) however the name was cut, and holds the whole name when there was room.
template <typename Compose>
void place_name_line(int row, int col, const std::string& name, const std::string& tail, Compose compose)
{
    const std::size_t fixed = zarp::text_cells(compose(std::string()));
    const std::string line = compose(name);
    place(row, col, line);
    require(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
            "the format's end survives the cut");
    const std::string shown = zarp::outside_text(name);
    if (fixed + zarp::text_cells(shown) <= zarp::cells_from(col))
        require(line.find(shown) != std::string::npos, "a name that fits is shown whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // argv[0] and up to seven arguments, as main can receive them: room for options too.
    std::vector<std::string> arguments {"zarp"};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (arguments.size() < 8 && !input.empty()) {
        std::size_t end = input.find('\0');
        arguments.emplace_back(input.substr(0, end));
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    // The operands, read another way: every argument that is "-", empty or does not begin
    // with '-', and all after a "--"; the rest are options, each of them known (-h, -q, -V
    // in groups, or a long name that begins --help, --quiet, --version, shortened), and
    // -r/--recovery, whose value is the rest of its group, or after '=', or the next argument.
    std::vector<std::string> operands;
    bool options_ended = false, every_option_known = true, quiet = false, recovery_given = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (options_ended || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
        } else if (a == "--") {
            options_ended = true;
        } else if (a[1] == '-') {
            const std::string name = a.substr(2);
            // Only --recovery takes a value; "--quiet=1" is an option used wrongly.
            const std::size_t equals = name.find('=');
            const std::string before_equals = name.substr(0, equals);
            const bool recovery = !before_equals.empty() && std::string("recovery").starts_with(before_equals);
            const bool known = !name.empty() && (std::string("help").starts_with(name) ||
                                                 std::string("quiet").starts_with(name) ||
                                                 std::string("version").starts_with(name) || recovery);
            every_option_known = every_option_known && known;
            quiet = quiet || (known && name[0] == 'q');
            recovery_given = recovery_given || recovery;
            if (recovery && equals == std::string::npos && i + 1 < arguments.size()) ++i;  // its value
        } else {
            for (std::size_t k = 1; k < a.size(); ++k) {
                if (a[k] == 'r') {
                    recovery_given = true;
                    if (k + 1 == a.size() && i + 1 < arguments.size()) ++i;  // its value
                    break;
                }
                every_option_known = every_option_known && (a[k] == 'h' || a[k] == 'q' || a[k] == 'V');
                quiet = quiet || a[k] == 'q';
            }
        }
    }
    auto operand = [&](std::size_t i) { return i < operands.size() ? operands[i] : std::string(); };

    const zarp::CommandLine line = zarp::read_command_line(argc, argv.data());
    require(line.operands == operands, "the operands in their order, the options taken out");
    require(!every_option_known || line.quiet == quiet, "-q wherever it stands");
    if (!every_option_known) require(line.request != zarp::Request::run || !line.refusal.empty(), "an unknown option is refused");
    const std::vector<std::string> again = zarp::read_command_line(argc, argv.data()).operands;
    require(again == operands, "a second reading reads the same");

    zarp::run = zarp::RunState{};
    zarp::take_arguments(line);
    require(zarp::run.mode_arg == (operand(0).empty() ? '\0' : operand(0).front()), "the mode letter");
    require(zarp::run.source_name == operand(1), "the source name as typed");
    require(zarp::run.dest_name == operand(2), "the destination name as typed");
    require(zarp::run.size_k == expected_size(operand(3)), "the size in K");
    require(zarp::parse_size_k(operand(3)) == zarp::run.size_k, "parse_size_k agrees with take_arguments");

    // A line of known options that asks for no text is refused before any mode runs exactly
    // when its operands cannot be used: more than four, no mode letter, or a cut without a
    // usable size; a refused size is named in the line. (-r has refusals of its own: a count
    // out of its range, the D mode.)
    if (every_option_known && !recovery_given && line.request == zarp::Request::run) {
        const char mode = zarp::run.mode_arg;
        const bool cut = mode == 'f' || mode == 'F';
        const bool usable = operands.size() <= 4 && (cut || mode == 'd' || mode == 'D') && (!cut || zarp::run.size_k != 0);
        require(line.refusal.empty() == usable, "a command line is refused exactly when it cannot be used");
        if (operands.size() == 4 && cut && !usable)
            require(line.refusal.find("'" + operand(3) + "'") != std::string::npos, "a refused size is named");
    }

    // The names in the lines the modes compose for them.
    zarp::reset_screen();
    zarp::draw_status_screen_at(0);
    const std::string& source = zarp::run.source_name;
    const std::string& dest = zarp::run.dest_name;
    const int size_k = zarp::run.size_k;
    place_name_line(6, 3, source, "", [](const std::string& name) {
        return zarp::compose_with_name(zarp::cells_from(3), "Warning! The original file name was: %s", name);
    });
    place_name_line(7, 3, dest, "", [](const std::string& name) {
        return zarp::compose_with_name(zarp::cells_from(3), "Error with the file: %s", name);
    });
    place_name_line(10, 3, source, zarp::format_text(" have been fragmented in %d files of %dK size.", 999, size_k),
                    [&](const std::string& name) {
                        return zarp::compose_with_name(zarp::cells_from(3), "%s have been fragmented in %d files of %dK size.",
                                                       name, 999, size_k);
                    });
    place_name_line(15, 4, zarp::compose_piece_name(source, 999), "' *", [](const std::string& name) {
        return zarp::compose_with_name(zarp::cells_from(4), "* error * Can't find file '%s' *", name);
    });
    place_name_line(21, 3, zarp::compose_check_name(dest), "", [](const std::string& name) {
        return zarp::compose_with_name(zarp::cells_from(3), "Fragmenting to file: %s", name);
    });

    // The panel, for a name that exists here (only looked at, never opened).
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) {
        require(zarp::show_file_info(source) == 0, "the panel shows a file that exists");
        require(zarp::cell_at(23, 79).ch == U'\u2502' && zarp::cell_at(24, 79).ch == U'\u2502',
                "the panel lines end inside the frame");
        require(zarp::row_text(25).starts_with(" \u2514"), "the frame's bottom stays");
    }

    for (int row = 1; row <= zarp::screen_rows; ++row)
        for (int col = 1; col <= zarp::screen_cols; ++col)
            require(printable(zarp::cell_at(row, col).ch), "every cell holds a character");

    // Cutting a safe text keeps within the cells asked for.
    const std::string shown = zarp::outside_text(source);
    require(zarp::text_cells(shown) == zarp::decode_text(source, false).size(), "one cell for each character");
    for (std::size_t cells : {0u, 3u, 4u, 20u, 77u})
        require(zarp::text_cells(zarp::keep_end(shown, cells)) <= cells, "keep_end keeps within its cells");
    return 0;
}
