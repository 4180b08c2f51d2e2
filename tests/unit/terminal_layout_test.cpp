// Where the screen lands on terminals of every size: all of it, row 4 left out, centred, or
// below a notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/terminal_layout.h"

namespace {

// Both ends are included and `last` is a row number, not a count: (1, 23, true) gives 22 rows,
// since 4 is left out.
std::vector<int> rows_from_to(int first, int last, bool without_4 = false)
{
    std::vector<int> rows;
    for (int row = first; row <= last; ++row)
        if (!(without_4 && row == 4)) rows.push_back(row);
    return rows;
}

TEST(TerminalLayout, FitsCentresOrExplainsForEachSize)
{
    struct Case {
        // Height comes first here, but the notice names the width first: {20, 60} reads "60 x 20".
        int height, width;
        // Cut to the terminal's width: 12 columns keep only "Zarp needs 8".
        std::string notice;
        // Spare space is halved, rounding down: 40 x 120 gives top (40 - 25) / 2 = 7 and left 20.
        // Under a notice, top is 1.
        int top, left, shown_width;
        // Row 4 goes when fewer than 25 lines remain; at 25 x 79 the notice takes one, leaving 24.
        std::vector<int> rows;
    } cases[] = {
        {25, 80, "", 0, 0, 80, rows_from_to(1, 25)},
        {24, 80, "", 0, 0, 80, rows_from_to(1, 25, true)},
        {26, 81, "", 0, 0, 80, rows_from_to(1, 25)},
        {40, 120, "", 7, 20, 80, rows_from_to(1, 25)},
        {24, 100, "", 0, 10, 80, rows_from_to(1, 25, true)},
        {20, 60, "Zarp needs 80 x 24; this terminal is 60 x 20", 1, 0, 60, rows_from_to(1, 20, true)},
        {23, 80, "Zarp needs 80 x 24; this terminal is 80 x 23", 1, 0, 80, rows_from_to(1, 23, true)},
        {30, 79, "Zarp needs 80 x 24; this terminal is 79 x 30", 1, 0, 79, rows_from_to(1, 25)},
        {25, 79, "Zarp needs 80 x 24; this terminal is 79 x 25", 1, 0, 79, rows_from_to(1, 25, true)},
        {10, 100, "Zarp needs 80 x 24; this terminal is 100 x 10", 1, 10, 80, {1, 2, 3, 5, 6, 7, 8, 9, 10}},
        {5, 12, "Zarp needs 8", 1, 0, 12, {1, 2, 3, 5}},
        {1, 40, "Zarp needs 80 x 24; this terminal is 40 ", 1, 0, 40, {}},
        {0, 0, "", 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const zarp::TerminalLayout layout = zarp::terminal_layout(c.height, c.width);
        EXPECT_EQ(layout.notice, c.notice);
        EXPECT_EQ(layout.top, c.top);
        EXPECT_EQ(layout.left, c.left);
        EXPECT_EQ(layout.width, c.shown_width);
        EXPECT_EQ(layout.rows, c.rows);
        // At height 23 the notice and 22 rows fill the terminal exactly.
        EXPECT_LE(layout.top + static_cast<int>(layout.rows.size()), c.height) << "a row below the terminal";
    }
}

}  // namespace
