// The built binary without a terminal: the command line, the usage screen, the closing
// steps and the goodbye line, read from its plain screens.
#include <gtest/gtest.h>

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
    // the run goes on through its closing steps with the mode's failure as its status: 2 for
    // a cut without its source, 1 for a join that finds no piece 1.
    for (const std::string mode : {"f", "F", "fast", "d", "D", "Defrag"}) {
        SCOPED_TRACE("mode argument '" + mode + "'");
        ZarpRun run = run_zarp({mode, "no-such-file", "other", "10"}, in_folder());
        expect_closing_steps(run);
        EXPECT_EQ(run.status, mode[0] == 'f' || mode[0] == 'F' ? 2 : 1);
    }
}

// How a command line ends: plain text only (help, version), the usage screen over the
// working screen, or a cut that ran through its closing steps.
enum class Ending { text, usage, cut };

struct CommandLineCase {
    const char* what;
    std::vector<std::string> args;
    Ending ending;
    int status;
    std::string out;     // text: all of standard output; otherwise what follows the last screen
    std::string err;
    std::string row_10;  // a cut: its summary row on the Done screen
};
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.what; }

class CommandLine : public Entry, public ::testing::WithParamInterface<CommandLineCase> {};

// The source is 150K and a byte: a size read as K where M or G was typed would make two
// pieces, and the summary shows the size in the unit that was typed.
TEST_P(CommandLine, EndsWithItsStatusAndItsLines)
{
    const CommandLineCase& c = GetParam();
    write_file(folder_ / "source.bin", pattern_bytes(150 * 1024 + 1, 7));

    ZarpRun run = run_zarp(c.args, in_folder());

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    switch (c.ending) {
    case Ending::text:
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"source.bin"});
        break;
    case Ending::usage:
        expect_usage_over_frames(run);
        EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"source.bin"}) << "a refused size wrote files";
        break;
    case Ending::cut:
        expect_closing_steps(run);
        EXPECT_EQ(after_the_screens(run.out), c.out);
        ASSERT_FALSE(run.screens().empty());
        EXPECT_EQ(run.screens()[0][9], c.row_10);
        break;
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

CommandLineCase refused_size(const char* what, const std::string& size, const std::string& reason)
{
    return refused(what, {"f", "source.bin", "base", size}, reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{"version", {"--version"}, Ending::text, 0, "zarp 1.1\n", "", ""},
        CommandLineCase{"version_short", {"-V"}, Ending::text, 0, "zarp 1.1\n", "", ""},
        cut_with("size_in_M", "100M", "1 piece of 100M: base.1, base.CRC, base.sha256", "1 files of 102400K"),
        cut_with("size_in_lower_case_g", "1g", "1 piece of 1G: base.1, base.CRC, base.sha256", "1 files of 1048576K"),
        cut_with("size_with_plus_and_K", "+720K", "1 piece of 720K: base.1, base.CRC, base.sha256", "1 files of 720K"),
        cut_with("size_without_unit", "720", "1 piece of 720K: base.1, base.CRC, base.sha256", "1 files of 720K"),
        cut_with("size_after_blanks", " \t+2k", "76 pieces of 2K: base.1 to base.76, base.CRC, base.sha256", "76 files of 2K"),
        cut_with("size_of_1024_is_1M", "1024", "1 piece of 1M: base.1, base.CRC, base.sha256", "1 files of 1024K"),
        cut_with("largest_size_in_G", "2047G", "1 piece of 2047G: base.1, base.CRC, base.sha256", "1 files of 2146435072K"),
        cut_with("largest_size_in_M", "2097151M", "1 piece of 2097151M: base.1, base.CRC, base.sha256", "1 files of 2147482624K"),
        cut_with("largest_size_in_K", "2147483647", "1 piece of 2147483647K: base.1, base.CRC, base.sha256", "1 files of 2147483647K"),
        refused_size("trailing_junk", "64abc", "invalid piece size: '64abc'"),
        refused_size("fraction", "1.5", "invalid piece size: '1.5'"),
        refused_size("exponent", "1e3", "invalid piece size: '1e3'"),
        refused_size("hex", "0x40", "invalid piece size: '0x40'"),
        refused_size("two_words", "1 2", "invalid piece size: '1 2'"),
        refused_size("trailing_blank", "720 ", "invalid piece size: '720 '"),
        refused_size("two_units", "1MK", "invalid piece size: '1MK'"),
        refused_size("other_unit", "1T", "invalid piece size: '1T'"),
        refused_size("unit_alone", "K", "invalid piece size: 'K'"),
        refused_size("unit_first", "K720", "invalid piece size: 'K720'"),
        refused_size("negative", "-5", "invalid piece size: '-5'"),
        refused_size("negative_after_blank", " -1", "invalid piece size: ' -1'"),
        refused_size("two_signs", "++5", "invalid piece size: '++5'"),
        refused_size("empty", "", "invalid piece size: ''"),
        refused_size("zero", "0", "invalid piece size: '0' (1K to 2147483647K)"),
        refused_size("plus_zero", "+0K", "invalid piece size: '+0K' (1K to 2147483647K)"),
        refused_size("past_the_largest_in_K", "2147483648", "invalid piece size: '2147483648' (1K to 2147483647K)"),
        refused_size("past_the_largest_in_M", "2097152M", "invalid piece size: '2097152M' (1K to 2147483647K)"),
        refused_size("past_the_largest_in_G", "2048G", "invalid piece size: '2048G' (1K to 2147483647K)"),
        refused_size("far_past_in_G", "2097152G", "invalid piece size: '2097152G' (1K to 2147483647K)"),
        refused_size("twenty_digits", "99999999999999999999", "invalid piece size: '99999999999999999999' (1K to 2147483647K)"),
        refused("missing_size", {"f", "source.bin", "base"}, "no piece size given"),
        refused("no_arguments", {}, "no mode given: F cuts a file, D joins its pieces"),
        refused("help_with_more", {"--help", "me"}, "unknown mode: '--help' (F cuts a file, D joins its pieces)"),
        refused("help_in_capitals", {"--HELP"}, "unknown mode: '--HELP' (F cuts a file, D joins its pieces)"),
        refused("version_with_more", {"-V", "x", "y"}, "unknown mode: '-V' (F cuts a file, D joins its pieces)")),
    [](const ::testing::TestParamInfo<CommandLineCase>& param_info) { return std::string(param_info.param.what); });

TEST_F(Entry, HelpIsPlainTextOnStandardOutputWithStatus0)
{
    ZarpRun help = run_zarp({"--help"}, in_folder());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.find('\f'), std::string::npos) << "a screen was written";
    EXPECT_TRUE(help.out.starts_with("Usage: zarp f SOURCE BASE SIZE\n       zarp d BASE OUTPUT\n")) << help.out;
    for (const char* part : {"zarp f myprog.exe mybackup 720", "zarp d mybackup myprog.exe", "K (1024 bytes", "M (1024 K)",
                             "G (1024 M)", "Exit status: 0", "99", "128 + n", "man zarp", "-V, --version"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << " missing from:\n" << help.out;
    std::size_t start = 0;
    for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << "a help line is wider than 80 columns: " << help.out.substr(start, end - start);
    EXPECT_EQ(start, help.out.size()) << "the help text does not end with a line end";

    EXPECT_EQ(run_zarp({"-h"}, in_folder()).out, help.out);
    EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{});
}

// Every option and example --help lists, and its size units, are in the manual page too.
TEST_F(Entry, HelpAndTheManualPageAgree)
{
    const Bytes page = read_file(ZARP_MANUAL);
    // The page's text with its escaped hyphens and font changes as the reader sees them.
    std::string manual = std::regex_replace(std::string(page.begin(), page.end()), std::regex(R"(\\-)"), "-");
    manual = std::regex_replace(manual, std::regex(R"(\\f[BIRP])"), "");
    const std::string help = run_zarp({"--help"}, in_folder()).out;
    // The examples ("  zarp f myprog.exe mybackup 720   ...") and the options ("  -h, --help").
    std::vector<std::string> wanted;
    const std::regex example(R"(\n  (zarp [fd] [^ ]+ [^ \n]+( [0-9]+)?))"), option(R"(\n  (-[a-zA-Z]), (--[a-z]+))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), example); it != std::sregex_iterator(); ++it)
        wanted.push_back((*it)[1]);
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        wanted.insert(wanted.end(), {(*it)[1], (*it)[2]});
    ASSERT_EQ(wanted.size(), 6u) << help;
    for (const std::string& text : wanted) EXPECT_NE(manual.find(text), std::string::npos) << text << " is not in the manual page";
    for (const char* unit : {".B K\n(1024 bytes", ".B M\n(1024 K)", ".B G\n(1024 M)", "2147483647 K"})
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
    // The D example of the usage text has no size; no pieces exist, so the join finds no
    // package.
    ZarpRun run = run_zarp({"d", "mybackup", "myprog.exe"}, in_folder("ab"));
    expect_closing_steps(run);
    EXPECT_EQ(run.status, 1);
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
