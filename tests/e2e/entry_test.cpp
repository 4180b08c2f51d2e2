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

// The Done box on the working screen, the closing screen, then the goodbye as the last line.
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
    EXPECT_TRUE(run.out.ends_with("\f\nZarp 1.1, Goodbye!\n")) << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
}

class Entry : public ::testing::Test {
protected:
    // A run that hangs fails the test instead of the whole suite's time.
    void SetUp() override { alarm(60); }
    void TearDown() override { alarm(0); }

    RunOptions in_folder(const std::string& keys = "") const { return RunOptions{keys, folder_.path()}; }

    TempFolder folder_;
};

TEST_F(Entry, NoArgumentsDrawTheFramesThenTheUsageScreen)
{
    ZarpRun run = run_zarp({}, in_folder());
    expect_usage_over_frames(run);
    EXPECT_EQ(run.err, "");
}

TEST_F(Entry, FiveArgumentsShowTheUsageScreenOnTheBareScreen)
{
    ZarpRun run = run_zarp({"f", "source.bin", "base", "10", "extra"}, in_folder("k"));
    EXPECT_EQ(run.status, 99);
    auto screens = run.screens();
    ASSERT_EQ(screens.size(), 1u) << run.out;
    expect_usage_texts(screens[0]);
    for (int row : {1, 2, 3, 22, 23, 24, 25}) EXPECT_EQ(screens[0][static_cast<std::size_t>(row - 1)], "") << "row " << row;
    EXPECT_TRUE(run.out.ends_with("\f\n"));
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

TEST_F(Entry, SizesThatAreNotOneTo2147483647KGiveTheUsageScreen)
{
    write_file(folder_ / "source.bin", pattern_bytes(3000));
    for (const std::string size : {"0", "-5", "abc", "99999999999", "2147483648", "", "K720", " -1", "+0"}) {
        SCOPED_TRACE("size '" + size + "'");
        expect_usage_over_frames(run_zarp({"f", "source.bin", "base", size}, in_folder()));
        EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"source.bin"}) << "a refused size wrote files";
    }
    // A missing size counts as 0.
    expect_usage_over_frames(run_zarp({"f", "source.bin", "base"}, in_folder()));

    // Accepted sizes get past the check: the missing source is the mode's own error.
    for (const std::string size : {"720K", " 3", "\t+2", "1", "2147483647", "00012x"}) {
        SCOPED_TRACE("size '" + size + "'");
        ZarpRun run = run_zarp({"f", "no-such-file", "base", size}, in_folder());
        expect_closing_steps(run);
        EXPECT_EQ(run.err, "* Error * : No such file or directory\n") << "standard error is not a terminal here";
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
