// The free-space line: its whole field written at each figure, the output's buffered bytes
// counted as taken, and the figure taken again once the outputs are closed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "run/run_state.h"
#include "mode_fixture.h"
#include "os/file_info.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

std::string free_line(std::int64_t bytes) { return "Free disk space: " + std::to_string(bytes); }

// Free-space figures handed to the screen in place of the disk's, which other programs
// change while the test runs; the real query again afterwards.
class FreeSpaceFigures {
public:
    explicit FreeSpaceFigures(std::vector<std::int64_t> figures)
    {
        figures_ = std::move(figures);
        asked_.clear();
        zarp::free_space_query = next_figure;
    }
    ~FreeSpaceFigures() { zarp::free_space_query = zarp::free_space_for; }
    FreeSpaceFigures(const FreeSpaceFigures&) = delete;
    FreeSpaceFigures& operator=(const FreeSpaceFigures&) = delete;

    // The paths measured, in order.
    const std::vector<std::string>& asked() const { return asked_; }

private:
    static std::int64_t next_figure(const std::string& path)
    {
        asked_.push_back(path);
        if (asked_.size() > figures_.size()) return -1;
        return figures_[asked_.size() - 1];
    }
    static inline std::vector<std::int64_t> figures_;
    static inline std::vector<std::string> asked_;
};

TEST_F(ModeTest, AShorterFigureLeavesNoDigitOfTheOneBefore)
{
    struct Case {
        const char* what;
        std::int64_t before, after;
        std::int64_t pending;  // bytes the output still buffers at the second figure
        std::int64_t shown;
    } cases[] = {
        // The line that showed 1048576 read "0     6" with the figure written over it.
        {"seven digits, then one", 1048576, 6, 0, 6},
        {"the widest figure, then 0", INT64_MAX, 0, 0, 0},
        {"more buffered than free is a full disk, never below 0", 1048576, 1048576, std::int64_t{1} << 62, 0},
        {"the buffered bytes are taken from the figure", 5000, 5000, 1000, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreeSpaceFigures figures({c.before, c.after});
        zarp::show_free_space(20, "disk/pk.1");
        EXPECT_EQ(text_at(20, 1), "  " + free_line(c.before));
        zarp::show_free_space(20, "disk/pk.2", c.pending);
        EXPECT_EQ(text_at(20, 1), "  " + free_line(c.shown));
        EXPECT_EQ(zarp::run.free_bytes, c.shown);
        EXPECT_EQ(figures.asked(), (std::vector<std::string>{"disk/pk.1", "disk/pk.2"}));
    }
}

TEST_F(ModeTest, TheFigureShownAgainIsMeasuredForTheSameRowAndOutput)
{
    FreeSpaceFigures figures({1048576, 52});
    zarp::show_free_space(21, "disk/out", 4096);
    zarp::show_free_space_again();
    EXPECT_EQ(text_at(21, 1), "  " + free_line(52)) << "nothing buffered once the output is closed";
    EXPECT_EQ(figures.asked(), (std::vector<std::string>{"disk/out", "disk/out"}));
    EXPECT_EQ(text_at(20, 1), "") << "the cut's row";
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
