// Where the 25 x 80 screen lands on a terminal of any size.
#pragma once

#include <string>
#include <vector>

namespace zarp {

// The smallest terminal that shows a whole screen: row 4, blank on every screen, is left out
// when there are only 24 rows.
inline constexpr int least_terminal_rows = 24;
inline constexpr int least_terminal_cols = 80;

struct TerminalLayout {
    std::string notice;     // the first terminal row on a terminal too small, else empty
    int top = 0;            // terminal row (0-based) of the first screen row shown
    int left = 0;           // terminal column (0-based) of screen column 1
    int width = 0;          // screen columns shown, from column 1
    std::vector<int> rows;  // screen rows (1-25) shown, one per terminal row from `top`
};

// The layout for a terminal of `height` rows by `width` columns. With 25 rows or more every
// screen row is shown, centred in both directions; with 24, all but row 4. A terminal of
// fewer than 24 rows or 80 columns gets the notice "Zarp needs 80 x 24; this terminal is
// W x H" (cut to its width) on its first row, and below it as many screen rows, row 4 left
// out, and columns, from the top left, as fit; a width past 80 is still centred.
TerminalLayout terminal_layout(int height, int width);

}  // namespace zarp
