// The run's result lines: the summaries of a cut and a join, the lines noted by the screen
// helpers and the verification, and what goes to which stream.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "check/check_file.h"
#include "run/outcome.h"
#include "run/run_state.h"
#include "mode_fixture.h"
#include "run/failure.h"
#include "screen/check_rows.h"
#include "screen/screen_helpers.h"

namespace zarp_test {
namespace {

TEST(Summaries, NameTheFilesTheCountTheSizeAndOnePieceAlone)
{
    struct Case {
        std::string line, expected;
    } cases[] = {
        {zarp::cut_summary("myprog.exe", "mybackup", 3, 720),
         "myprog.exe cut into 3 pieces of 720K: mybackup.1 to mybackup.3, mybackup.CRC, mybackup.sha256"},
        {zarp::cut_summary("s", "b", 1, 102400), "s cut into 1 piece of 100M: b.1, b.CRC, b.sha256"},
        {zarp::cut_summary("s", "b", 999, 3 * 1024 * 1024),
         "s cut into 999 pieces of 3G: b.1 to b.999, b.CRC, b.sha256"},
        {zarp::cut_summary("s", "b", 2, 1025), "s cut into 2 pieces of 1025K: b.1 to b.2, b.CRC, b.sha256"},
        {zarp::join_summary("mybackup", 3, "myprog.exe", 1474561, true),
         "mybackup.1 to mybackup.3 joined into myprog.exe (1474561 bytes), content checked"},
        {zarp::join_summary("b", 1, "out", 1, false), "b.1 joined into out (1 byte)"},
        {zarp::join_summary("b", 1, "out", 0, false), "b.1 joined into out (0 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(OutcomeLines, FailuresInOrderOnStandardErrorTheSummaryOnStandardOutput)
{
    zarp::reset_outcome();
    zarp::note_failure("  * Error * first ");
    zarp::note_success("src cut into 1 piece of 1K: pk.1, pk.CRC");
    zarp::note_failure("         a\x1b[2Jb\n");
    EXPECT_TRUE(zarp::has_failures());
    // Blanks around a screen line go; controls become glyphs, never reach the terminal.
    EXPECT_EQ(zarp::outcome_text_for_stderr(), "zarp: * Error * first\nzarp: a←[2Jb◙\n");
    EXPECT_EQ(zarp::outcome_text_for_stdout(), "zarp: src cut into 1 piece of 1K: pk.1, pk.CRC\n");
    zarp::reset_outcome();
    EXPECT_FALSE(zarp::has_failures());
    EXPECT_EQ(zarp::outcome_text_for_stderr() + zarp::outcome_text_for_stdout(), "");
}

TEST_F(ModeTest, AFileErrorIsNotedWithTheWholeNameAndTheSystemText)
{
    const std::string name = std::string(150, 'n') + "_END";
    zarp::fail_with_file_error(name, ENOSPC);
    EXPECT_EQ(zarp::outcome_text_for_stderr(), "zarp: " + name + ": No space left on device\n")
        << "the screen cuts the name; the outcome keeps it whole";
}

// A refusal's line is cut to its row on the screen, keeping the end of each name; its result
// line names the files whole (a script reads the path it gave).
TEST_F(ModeTest, AReasonLineIsCutOnTheScreenAndWholeInTheOutcome)
{
    const std::string name = "/tmp/" + std::string(90, 'd') + "/pk";
    const std::string other = "/tmp/" + std::string(70, 'e') + "/pk.3";
    const std::string one = zarp::compose_with_name(zarp::cells_from(3), "* Error * Another zarp is working on %s: try again.", name);
    const std::string one_shown = one;
    ASSERT_LT(one_shown.size(), name.size()) << "the screen's line was not cut: the case shows nothing";
    zarp::fail_with_reason(one, name);
    EXPECT_EQ(zarp::outcome_text_for_stderr(), "zarp: Another zarp is working on " + name + ": try again.\n");

    zarp::reset_outcome();
    const std::string two =
        zarp::compose_with_two_names(zarp::cells_from(3), "* Error * %s and %s are one file: nothing was written.", name, other);
    ASSERT_LT(two.size(), name.size() + other.size());
    zarp::fail_with_reason(two, name);
    EXPECT_EQ(zarp::outcome_text_for_stderr(), "zarp: " + name + " and " + other + " are one file: nothing was written.\n");

    // A line of the program's own is noted as it is.
    zarp::reset_outcome();
    zarp::fail_with_reason("* Error * No usable piece size was given.", name);
    EXPECT_EQ(zarp::outcome_text_for_stderr(), "zarp: No usable piece size was given.\n");
}

TEST_F(ModeTest, AVerificationThatCannotCheckNotesBothLines)
{
    // The join's check when the output's status cannot be had.
    zarp::show_record_check(zarp::RecordCheck{});
    EXPECT_EQ(zarp::outcome_text_for_stderr(),
              "zarp: Unable to check the integrity of the output file!\n"
              "zarp: Check that the .CRC file is in the current directory\n");
}

}  // namespace
}  // namespace zarp_test
