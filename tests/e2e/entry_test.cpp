// The built binary without a terminal: the command line, the usage screen, the closing
// steps and the goodbye line, read from its plain screens.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/run_zarp.h"
#include "support/test_files.h"

using namespace zarp_test;

namespace {

using Screen = std::vector<std::string>;

// An 80-column row holding `texts` at their columns, trailing blanks removed, as the plain
// display writes it.
std::string row_with(const std::vector<std::pair<int, std::string>>& texts)
{
    std::vector<std::string> cells(80, " ");
    for (const auto& [col, text] : texts) {
        std::size_t cell = static_cast<std::size_t>(col - 1);
        for (std::size_t i = 0; i < text.size(); ++cell) {
            std::size_t length = 1;
            while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
                ++length;
            cells.at(cell) = text.substr(i, length);
            i += length;
        }
    }
    while (!cells.empty() && cells.back() == " ") cells.pop_back();
    std::string row;
    for (const std::string& cell : cells) row += cell;
    return row;
}

std::string repeat(std::size_t n, const std::string& piece)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The three rows of a message box with `text` on `row`, centred on column 40.
void expect_box(const Screen& screen, int row, const std::string& text)
{
    const int len = static_cast<int>(text.size());
    const int col = 40 - len / 2;
    const std::string line = repeat(static_cast<std::size_t>(len) + 2, "─");
    EXPECT_EQ(screen.at(static_cast<std::size_t>(row - 2)), row_with({{col - 2, "┌" + line + "┐"}})) << text;
    EXPECT_EQ(screen.at(static_cast<std::size_t>(row - 1)), row_with({{col - 2, "│ " + text + " │"}})) << text;
    EXPECT_EQ(screen.at(static_cast<std::size_t>(row)), row_with({{col - 2, "└" + line + "┘"}})) << text;
}

void expect_frames(const Screen& screen)
{
    ASSERT_EQ(screen.size(), 25u);
    EXPECT_EQ(screen[0], " ┌" + repeat(76, "─") + "┐");
    EXPECT_TRUE(std::regex_match(screen[1], std::regex(" │ Start: \\d\\d:\\d\\d:\\d\\d {6}Zarp version 1\\.1 {29}"
                                                       "\\d\\d/\\d\\d/\\d\\d │")))
        << screen[1];
    EXPECT_EQ(screen[2], " └" + repeat(76, "─") + "┘");
    EXPECT_EQ(screen[21], " ┌" + repeat(34, "─") + "STATUS" + repeat(36, "─") + "┐");
    EXPECT_EQ(screen[24], " └" + repeat(76, "─") + "┘");
}

void expect_usage_texts(const Screen& screen)
{
    ASSERT_EQ(screen.size(), 25u);
    EXPECT_EQ(screen[8], " *** ERROR ***");
    EXPECT_EQ(screen[10], " The correct syntax is: zarp ['F' or 'D'] [source] [destination] [size in K]");
    EXPECT_EQ(screen[12], " Example for fragmenting  :  zarp f myprog.exe mybackup 720");
    EXPECT_EQ(screen[13], " Example for defragmenting:  zarp d mybackup myprog.exe");
    expect_box(screen, 20, "Press any key!");
}

// The usage screen over the working screen: one wait, status 99, nothing after it.
void expect_usage_over_frames(const ZarpRun& run)
{
    EXPECT_EQ(run.status, 99);
    auto screens = run.screens();
    ASSERT_EQ(screens.size(), 1u) << run.out;
    expect_frames(screens[0]);
    expect_usage_texts(screens[0]);
    EXPECT_TRUE(run.out.ends_with("\f\n")) << "something was written after the usage screen";
}

// What a run writes to standard output after its last screen: the outcome and the goodbye.
std::string after_the_screens(const std::string& out)
{
    const std::size_t last = out.rfind("\f\n");
    return last == std::string::npos ? out : out.substr(last + 2);
}

const std::string goodbye = "Zarp 1.1, Goodbye!\n";
const std::string try_help = "zarp: Try 'zarp --help' for more information.\n";

// The Done box on the working screen, the closing screen, then the goodbye as the last line;
// between the two only the outcome's lines.
void expect_closing_steps(const ZarpRun& run)
{
    auto screens = run.screens();
    ASSERT_EQ(screens.size(), 2u) << run.out;
    expect_frames(screens[0]);
    EXPECT_NE(screens[0][8], " *** ERROR ***") << "the usage screen was shown";
    expect_box(screens[0], 18, "Done, press any key!");

    const Screen& closing = screens[1];
    for (int row = 1; row <= 25; ++row) {
        std::string expected;
        if (row == 2) expected = "  Thanks for using this file fragmenting utility.";
        if (row == 20) expected = "  Zarp 1.1";
        if (row >= 23) continue;
        EXPECT_EQ(closing.at(static_cast<std::size_t>(row - 1)), expected) << "closing screen row " << row;
    }
    expect_box(closing, 24, "Press any key!");
    const std::string tail = after_the_screens(run.out);
    EXPECT_TRUE(tail.ends_with(goodbye)) << tail;
    EXPECT_TRUE(std::regex_match(tail, std::regex("(zarp: [^\\n]*\\n)?Zarp 1\\.1, Goodbye!\\n"))) << tail;
}

class Entry : public ::testing::Test {
protected:
    // A run that hangs fails the test instead of the whole suite's time.
    void SetUp() override { alarm(60); }
    void TearDown() override { alarm(0); }

    RunOptions in_folder(const std::string& keys = "") const { return RunOptions{keys, folder_.path()}; }

    TempFolder folder_;
};


TEST_F(Entry, FiveArgumentsShowTheUsageScreenOnTheBareScreen)
{
    ZarpRun run = run_zarp({"f", "source.bin", "base", "10", "extra"}, in_folder("k"));
    EXPECT_EQ(run.status, 99);
    auto screens = run.screens();
    ASSERT_EQ(screens.size(), 1u) << run.out;
    expect_usage_texts(screens[0]);
    for (int row : {1, 2, 3, 22, 23, 24, 25}) EXPECT_EQ(screens[0][static_cast<std::size_t>(row - 1)], "") << "row " << row;
    EXPECT_TRUE(run.out.ends_with("\f\n"));
    EXPECT_EQ(run.err, "zarp: too many arguments: 5, at most 4\n" + try_help);
    EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{});
}

TEST_F(Entry, OnlyAFirstArgumentBeginningWithFOrDSelectsAMode)
{
    for (const std::string mode : {"x", "", "-f", "1", "e", " d"}) {
        SCOPED_TRACE("mode argument '" + mode + "'");
        expect_usage_over_frames(run_zarp({mode, "mybackup", "myprog.exe", "10"}, in_folder()));
    }
    // Only the first character counts. The sources do not exist: each mode reports that and
    // the run goes on through its closing steps with the mode's failure as its status.
    for (const std::string mode : {"f", "F", "fast", "d", "D", "Defrag"}) {
        SCOPED_TRACE("mode argument '" + mode + "'");
        ZarpRun run = run_zarp({mode, "no-such-file", "other", "10"}, in_folder());
        expect_closing_steps(run);
        EXPECT_EQ(run.status, 99);
    }
}

// How a command line ends: plain text only (version), the help text, the usage screen over
// the working screen, a cut that ran through its closing steps, or a quiet run: no screen,
// no wait for a key, only the result lines.
enum class Ending { text, help, usage, cut, quiet };

struct CommandLineCase {
    const char* what;
    std::vector<std::string> args;
    Ending ending;
    int status;
    std::string out;     // text, quiet: all of standard output; otherwise what follows the last screen
    std::string err;
    std::string row_10;  // a cut: its summary row on the Done screen
    std::string source_file = "source.bin";  // the file the folder holds before the run
    // Standard input: an empty one that has ended, or (quiet runs) a pipe that never sends,
    // so that a wait for a key would hang the run until its timeout.
    bool stdin_at_end = true;
};
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.what; }

class CommandLine : public Entry, public ::testing::WithParamInterface<CommandLineCase> {};

// The source is 150K and a byte: a size read as K where M or G was typed would make two
// pieces, and the summary shows the size in the unit that was typed.
TEST_P(CommandLine, EndsWithItsStatusAndItsLines)
{
    const CommandLineCase& c = GetParam();
    write_file(folder_ / c.source_file, pattern_bytes(150 * 1024 + 1, 7));

    RunOptions options = in_folder();
    int never_sends[2] = {-1, -1};
    if (!c.stdin_at_end) {
        ASSERT_EQ(::pipe2(never_sends, O_CLOEXEC), 0);
        options.stdin_fd = never_sends[0];
        options.timeout_seconds = 20;
    }
    ZarpRun run = run_zarp(c.args, options);
    for (int fd : never_sends)
        if (fd >= 0) ::close(fd);

    EXPECT_EQ(run.status, c.status) << (run.status == 137 ? "killed at the timeout: the run waited" : "");
    EXPECT_EQ(run.err, c.err);
    const std::vector<std::string> untouched {c.source_file};
    switch (c.ending) {
    case Ending::text:
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(folder_names(folder_.path()), untouched);
        break;
    case Ending::help:
        EXPECT_TRUE(run.out.starts_with("Usage: zarp ")) << run.out;
        EXPECT_EQ(run.out, run_zarp({"--help"}, in_folder()).out);
        EXPECT_EQ(folder_names(folder_.path()), untouched);
        break;
    case Ending::usage:
        expect_usage_over_frames(run);
        EXPECT_EQ(folder_names(folder_.path()), untouched) << "a refused command line wrote files";
        break;
    case Ending::cut:
        expect_closing_steps(run);
        EXPECT_EQ(after_the_screens(run.out), c.out);
        ASSERT_FALSE(run.screens().empty());
        EXPECT_EQ(run.screens()[0][9], c.row_10);
        break;
    case Ending::quiet: {
        EXPECT_EQ(run.out, c.out) << "a quiet run writes its result line alone";
        std::vector<std::string> files = untouched;
        if (c.status == 0) files.insert(files.end(), {"base.1", "base.CRC", "base.sha256"});
        std::sort(files.begin(), files.end());
        EXPECT_EQ(folder_names(folder_.path()), files);
        break;
    }
    }
}

CommandLineCase cut_with(const char* what, const std::string& size, const std::string& summary, const std::string& row_10)
{
    return {what, {"f", "source.bin", "base", size}, Ending::cut, 0, "zarp: source.bin cut into " + summary + "\n" + goodbye, "",
            "  source.bin have been fragmented in " + row_10 + " size."};
}

CommandLineCase refused(const char* what, const std::vector<std::string>& args, const std::string& reason)
{
    return {what, args, Ending::usage, 99, "", "zarp: " + reason + "\n" + try_help, ""};
}

// A size that is not digits with at most one unit letter: the refusal names the forms.
CommandLineCase malformed_size(const char* what, const std::string& size)
{
    return refused(what, {"f", "source.bin", "base", size}, "invalid piece size: '" + size + "' (K, M or G: 720, 700M, 4G)");
}

// A well-formed size outside 1K to 2147483647K: the refusal names the range.
CommandLineCase size_out_of_range(const char* what, const std::string& size)
{
    return refused(what, {"f", "source.bin", "base", size}, "invalid piece size: '" + size + "' (1K to 2147483647K)");
}

CommandLineCase version(const char* what, const std::vector<std::string>& args)
{
    return {what, args, Ending::text, 0, "zarp 1.1\n", "", ""};
}

CommandLineCase help(const char* what, const std::vector<std::string>& args)
{
    return {what, args, Ending::help, 0, "", "", ""};
}

// A quiet cut of `source` (the file the folder holds) into one piece of 100M.
CommandLineCase quiet_cut(const char* what, const std::vector<std::string>& args, const std::string& source = "source.bin")
{
    return {what, args, Ending::quiet, 0, "zarp: " + source + " cut into 1 piece of 100M: base.1, base.CRC, base.sha256\n",
            "", "", source, false};
}

CommandLineCase quiet_refused(const char* what, const std::vector<std::string>& args, const std::string& reason)
{
    return {what, args, Ending::quiet, 99, "", "zarp: " + reason + "\n" + try_help, "", "source.bin", false};
}

const std::string unknown_mode_q = "unknown mode: '-q' (F cuts a file, D joins its pieces)";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        version("version", {"--version"}),
        version("version_short", {"-V"}),
        version("version_after_the_names", {"d", "pk", "out", "-V"}),
        version("version_with_more", {"-V", "x", "y"}),
        version("version_grouped_after_quiet", {"-qV"}),
        version("version_abbreviated", {"--vers"}),
        version("version_before_a_bad_size", {"f", "source.bin", "base", "64abc", "--version"}),
        help("help_after_the_mode", {"f", "--help"}),
        help("help_with_more", {"--help", "me"}),
        help("help_short_among_the_names", {"f", "source.bin", "-h", "base", "10"}),
        help("help_after_quiet", {"-q", "--help"}),
        help("help_before_an_unknown_option", {"--help", "-x"}),
        help("help_past_too_many_names", {"f", "a", "b", "10", "extra", "-h"}),
        cut_with("size_in_M", "100M", "1 piece of 100M: base.1, base.CRC, base.sha256", "1 files of 102400K"),
        cut_with("size_in_lower_case_g", "1g", "1 piece of 1G: base.1, base.CRC, base.sha256", "1 files of 1048576K"),
        cut_with("size_with_plus_and_K", "+720K", "1 piece of 720K: base.1, base.CRC, base.sha256", "1 files of 720K"),
        cut_with("size_without_unit", "720", "1 piece of 720K: base.1, base.CRC, base.sha256", "1 files of 720K"),
        cut_with("size_after_blanks", " \t+2k", "76 pieces of 2K: base.1 to base.76, base.CRC, base.sha256", "76 files of 2K"),
        cut_with("size_of_1024_is_1M", "1024", "1 piece of 1M: base.1, base.CRC, base.sha256", "1 files of 1024K"),
        cut_with("largest_size_in_G", "2047G", "1 piece of 2047G: base.1, base.CRC, base.sha256", "1 files of 2146435072K"),
        cut_with("largest_size_in_M", "2097151M", "1 piece of 2097151M: base.1, base.CRC, base.sha256", "1 files of 2147482624K"),
        cut_with("largest_size_in_K", "2147483647", "1 piece of 2147483647K: base.1, base.CRC, base.sha256", "1 files of 2147483647K"),
        cut_with("largest_fat32_piece", "4194303K", "1 piece of 4194303K: base.1, base.CRC, base.sha256", "1 files of 4194303K"),
        CommandLineCase{"options_ended_before_the_names", {"f", "--", "source.bin", "base", "100M"}, Ending::cut, 0,
                        "zarp: source.bin cut into 1 piece of 100M: base.1, base.CRC, base.sha256\n" + goodbye, "",
                        "  source.bin have been fragmented in 1 files of 102400K size."},
        malformed_size("trailing_junk", "64abc"),
        malformed_size("unit_and_b", "700MB"),
        malformed_size("fraction", "1.5"),
        malformed_size("exponent", "1e3"),
        malformed_size("hex", "0x40"),
        malformed_size("two_words", "1 2"),
        malformed_size("trailing_blank", "720 "),
        malformed_size("two_units", "1MK"),
        malformed_size("other_unit", "1T"),
        malformed_size("unit_alone", "K"),
        malformed_size("unit_first", "K720"),
        malformed_size("negative_after_blank", " -1"),
        malformed_size("two_signs", "++5"),
        malformed_size("empty", ""),
        // After "--" a negative size is an operand like any other, and refused as a size.
        refused("negative_after_the_options", {"f", "source.bin", "base", "--", "-5"},
                "invalid piece size: '-5' (K, M or G: 720, 700M, 4G)"),
        size_out_of_range("zero", "0"),
        size_out_of_range("plus_zero", "+0K"),
        size_out_of_range("past_the_largest_in_K", "2147483648"),
        size_out_of_range("past_the_largest_in_M", "2097152M"),
        size_out_of_range("past_the_largest_in_G", "2048G"),
        size_out_of_range("far_past_in_G", "2097152G"),
        size_out_of_range("twenty_digits", "99999999999999999999"),
        refused("missing_size", {"f", "source.bin", "base"}, "no piece size given"),
        refused("no_arguments", {}, "no mode given: F cuts a file, D joins its pieces"),
        refused("unknown_option", {"-x"}, "unknown option '-x'"),
        refused("unknown_option_after_the_names", {"f", "source.bin", "base", "100M", "-x"}, "unknown option '-x'"),
        refused("unknown_option_before_help", {"-x", "--help"}, "unknown option '-x'"),
        refused("a_negative_size_is_an_option", {"f", "source.bin", "base", "-5"}, "unknown option '-5'"),
        refused("a_mode_with_a_dash_is_an_option", {"-f", "source.bin", "base", "100M"}, "unknown option '-f'"),
        refused("unknown_non_ascii_option", {"-\xc3\xa9"}, "unknown option '-\xc3\xa9'"),
        refused("unknown_long_option", {"--frobnicate"}, "unknown option '--frobnicate'"),
        refused("unknown_long_option_with_a_value", {"--size=10", "f"}, "unknown option '--size'"),
        refused("help_in_capitals", {"--HELP"}, "unknown option '--HELP'"),
        refused("value_for_an_option_that_takes_none", {"--help=yes"}, "option '--help' takes no value"),
        refused("an_option_after_the_end_of_options_is_a_mode_word", {"--", "-q"}, unknown_mode_q),
        quiet_cut("quiet_before_the_mode", {"-q", "f", "source.bin", "base", "100M"}),
        quiet_cut("quiet_after_the_mode", {"f", "-q", "source.bin", "base", "100M"}),
        quiet_cut("quiet_among_the_names", {"f", "source.bin", "--quiet", "base", "100M"}),
        quiet_cut("quiet_abbreviated_at_the_end", {"f", "source.bin", "base", "100M", "--qu"}),
        quiet_cut("quiet_before_and_after_the_mode", {"-q", "f", "source.bin", "-q", "base", "100M", "-q"}),
        quiet_cut("quiet_name_after_the_end_of_options", {"-q", "f", "--", "-q", "base", "100M"}, "-q"),
        CommandLineCase{"quiet_cut_of_standard_input", {"f", "-", "base", "1", "-q"}, Ending::quiet, 0,
                        "zarp: - cut into 1 piece of 1K: base.1, base.CRC, base.sha256\n", "", ""},
        quiet_refused("quiet_malformed_size", {"-q", "f", "source.bin", "base", "700MB"},
                      "invalid piece size: '700MB' (K, M or G: 720, 700M, 4G)"),
        quiet_refused("quiet_unknown_option_in_a_group", {"-qx", "f", "source.bin", "base", "100M"}, "unknown option '-x'"),
        quiet_refused("quiet_alone", {"-q"}, "no mode given: F cuts a file, D joins its pieces"),
        quiet_refused("quiet_unknown_mode", {"--quiet", "x"}, "unknown mode: 'x' (F cuts a file, D joins its pieces)"),
        quiet_refused("quiet_too_many_names", {"-q", "f", "source.bin", "base", "10", "extra"},
                      "too many arguments: 5, at most 4")),
    [](const ::testing::TestParamInfo<CommandLineCase>& param_info) { return std::string(param_info.param.what); });

TEST_F(Entry, HelpIsPlainTextOnStandardOutputWithStatus0)
{
    ZarpRun help = run_zarp({"--help"}, in_folder());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.find('\f'), std::string::npos) << "a screen was written";
    EXPECT_TRUE(help.out.starts_with("Usage: zarp [OPTION]... f SOURCE BASE SIZE\n"
                                     "       zarp [OPTION]... d BASE OUTPUT\n"))
        << help.out;
    // What a script writer looks for: the files, the names, the options, the statuses.
    for (const char* part : {"zarp f myprog.exe mybackup 720", "zarp d mybackup myprog.exe", "BASE.sha256", "BASE.CRC",
                             "sha256sum -c", "SOURCE - is standard input", "OUTPUT - standard output", "dir/",
                             "K (1024 bytes", "M (1024 K)", "G (1024 M)", "4194303K", "FAT32", "-q, --quiet",
                             "-V, --version", "  --  ", "NO_COLOR", "tar cf - project | zarp -q f - backup 700M",
                             "zarp -q d backup - | tar xf -", "Exit status:", "  99       the command line is wrong",
                             "  128 + n  stopped by signal n", "man zarp"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << " missing from:\n" << help.out;
    std::size_t start = 0;
    for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << "a help line is wider than 80 columns: " << help.out.substr(start, end - start);
    EXPECT_EQ(start, help.out.size()) << "the help text does not end with a line end";

    EXPECT_EQ(run_zarp({"-h"}, in_folder()).out, help.out);
    EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{});
}

// The lines of `text` from the one that is `heading` to the next empty line, heading excluded.
std::vector<std::string> block_after(const std::string& text, const std::string& heading)
{
    std::vector<std::string> lines;
    std::size_t at = text.find("\n" + heading + "\n");
    if (at == std::string::npos) return lines;
    for (std::size_t start = at + heading.size() + 2; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos || end == start) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Words separated by single blanks, in lower case.
std::string collapsed(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        const bool blank = ch == ' ' || ch == '\n' || ch == '\t';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// Every example, option and exit status --help lists, and its size units, are in the
// manual page too, in the same words.
TEST_F(Entry, HelpAndTheManualPageAgree)
{
    const Bytes page = read_file(ZARP_MANUAL);
    // The page's text with its escaped hyphens, non-breaking blanks and font changes as the
    // reader sees them.
    std::string manual = std::regex_replace(std::string(page.begin(), page.end()), std::regex(R"(\\-)"), "-");
    manual = std::regex_replace(manual, std::regex(R"(\\~)"), " ");
    manual = std::regex_replace(manual, std::regex(R"(\\f[BIRP])"), "");
    // ... and as running text: the macro names at the starts of lines and the quotes go.
    const std::string running = collapsed(std::regex_replace(
        std::regex_replace(manual, std::regex(R"((^|\n)\.[A-Z]{1,2}( [0-9]+)?(\n| ))"), "$1"), std::regex("\""), ""));
    const std::string help = run_zarp({"--help"}, in_folder()).out;

    // Examples: "  COMMAND   what it does", the command alone on its line or before three blanks.
    const std::vector<std::string> examples = block_after(help, "Examples:");
    int commands = 0;
    for (const std::string& line : examples) {
        if (!line.starts_with("  ") || line.starts_with("   ")) continue;
        const std::string command = line.substr(2, line.find("   ", 2) - 2);
        ++commands;
        EXPECT_NE(manual.find("\n" + command + "\n"), std::string::npos) << command << " is not an example in the manual page";
    }
    EXPECT_GE(commands, 4) << "the examples were not found in:\n" << help;

    // Options: "  -q, --quiet   ...", each a tag of the manual's OPTIONS.
    const std::regex option(R"(\n  (-[a-zA-Z]), (--[a-z]+) )");
    int options = 0;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it, ++options)
        EXPECT_NE(manual.find("\n.BR " + (*it)[1].str() + " \", \" " + (*it)[2].str() + "\n"), std::string::npos)
            << (*it)[1] << ", " << (*it)[2] << " is not an option of the manual page";
    EXPECT_EQ(options, 3) << help;
    EXPECT_NE(manual.find("\n.TP\n.B --\nEnds the options"), std::string::npos) << "-- is not in the manual's OPTIONS";

    // Exit statuses: "  N        text", the text going on in lines that start further in.
    std::vector<std::pair<std::string, std::string>> statuses;
    for (const std::string& line : block_after(help, "Exit status:")) {
        if (line.starts_with("           ") && !statuses.empty()) statuses.back().second += " " + line;
        else statuses.emplace_back(line.substr(2, 7), line.substr(11));
    }
    ASSERT_EQ(statuses.size(), 5u) << help;
    for (auto& [code, text] : statuses) {
        const std::string wanted = collapsed(code + " " + text);
        EXPECT_NE(running.find(wanted), std::string::npos) << "'" << wanted << "' is not in the manual page's words";
    }

    for (const char* unit : {".B K\n(1024 bytes", ".B M\n(1024 K)", ".B G\n(1024 M)", "2147483647 K", ".B 4194303K\n"})
        EXPECT_NE(manual.find(unit), std::string::npos) << unit;
}

TEST_F(Entry, AcceptedSizesGetPastTheCheckToTheModesOwnError)
{
    for (const std::string size : {"720K", " 3", "\t+2", "1", "2147483647", "5m", "1G"}) {
        SCOPED_TRACE("size '" + size + "'");
        ZarpRun run = run_zarp({"f", "no-such-file", "base", size}, in_folder());
        expect_closing_steps(run);
        EXPECT_EQ(run.err, "* Error * : No such file or directory\nzarp: no-such-file: No such file or directory\n")
            << "standard error is not a terminal here";
    }
}

TEST_F(Entry, ControlCharactersFromTheCommandLineNeverReachTheOutput)
{
    ZarpRun run = run_zarp({"f", "evil\x1b[2J\a\nname", "base", "10"}, in_folder());
    expect_closing_steps(run);
    auto screens = run.screens();
    ASSERT_FALSE(screens.empty());
    EXPECT_EQ(screens[0][6], "  Error with the file: evil←[2J•◙name");
    for (char ch : run.out) {
        unsigned char byte = static_cast<unsigned char>(ch);
        ASSERT_TRUE(byte >= 0x20 || ch == '\n' || ch == '\f') << "control byte " << int{byte} << " on standard output";
    }
}

TEST_F(Entry, ARunGoesThroughTheDoneBoxTheClosingScreenAndTheGoodbye)
{
    // The D example of the usage text has no size; no pieces exist, so the mode fails.
    ZarpRun run = run_zarp({"d", "mybackup", "myprog.exe"}, in_folder("ab"));
    expect_closing_steps(run);
    EXPECT_EQ(run.status, 99);
}

TEST_F(Entry, WithoutKeysEveryWaitReturnsAtOnce)
{
    // run_zarp hands an empty, closed standard input, as </dev/null does.
    ZarpRun run = run_zarp({"d", "mybackup", "myprog.exe"}, in_folder());
    expect_closing_steps(run);
    ZarpRun usage = run_zarp({}, in_folder());
    EXPECT_EQ(usage.status, 99);
}

}  // namespace
