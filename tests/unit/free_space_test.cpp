// The free-space line: its whole field written at each figure, the output's buffered bytes
// counted as taken, and the figure taken again once the outputs are closed.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "run/run_state.h"
#include "mode_fixture.h"
#include "os/file_info.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

std::string free_line(std::int64_t bytes) { return "Free disk space: " + std::to_string(bytes); }

TEST_F(ModeTest, AShorterFigureLeavesNoDigitOfTheOneBefore)
{
    // A figure of 7 digits, then a full disk: the old line kept "0     6".
    zarp::put_text_at(20, 3, "Free disk space: 1048576     ");
    zarp::show_free_space(20, "anything", std::int64_t{1} << 62);
    EXPECT_EQ(text_at(20, 1), "  " + free_line(0)) << "more bytes buffered than free is a full disk, never below 0";
    EXPECT_EQ(zarp::run.free_bytes, 0);

    // The disk is shared with whatever else runs: the figure is checked in a moment when
    // it held still across the call.
    bool held_still = false;
    for (int attempt = 0; attempt < 20 && !held_still; ++attempt) {
        const std::int64_t before = zarp::free_space_for("anything");
        zarp::show_free_space(20, "anything");
        held_still = zarp::free_space_for("anything") == before;
        if (held_still) {
            EXPECT_EQ(text_at(20, 1), "  " + free_line(before));
        }
    }
    EXPECT_TRUE(held_still) << "the free space never held still for one call";
}

TEST_F(ModeTest, ShowingTheFigureAgainNeedsOneShownBefore)
{
    zarp::show_free_space_again();
    for (int row = 4; row <= 21; ++row) EXPECT_EQ(text_at(row, 1), "") << "row " << row;
}

// Three pieces of 100K joined onto 1M of tmpfs: when piece 3 is opened the output's 1M
// buffer holds pieces 1 and 2, none of it on the disk yet; after the close all three are.
TEST_F(ModeTest, TheJoinCountsTheBytesItsOutputStillBuffers)
{
    if (!mount_small_disk(1024 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
    const Bytes source = pattern_bytes(300 * 1024, 5);
    write_file("src", source);
    ASSERT_EQ(split("src", "pk", 100), zarp::status_ok);
    new_run();
    const std::int64_t free_before = zarp::free_space_for("small/out");

    ASSERT_EQ(join("pk", "small/out"), zarp::status_ok);
    EXPECT_EQ(text_at(21, 1), "  " + free_line(free_before - 200 * 1024)) << "the figure shown at piece 3";

    zarp::show_free_space_again();
    EXPECT_EQ(text_at(21, 1), "  " + free_line(free_before - 300 * 1024)) << "the figure after the close";
    EXPECT_EQ(read_file("small/out"), source);
}

}  // namespace
}  // namespace zarp_test
