// Fitting the screen to the terminal: centring, the row left out at 24 rows, the notice.
#include "screen/terminal_layout.h"

#include <algorithm>

#include "text/code_page.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"

namespace zarp {

// Settles the rows before the offsets: the notice's row is taken from the height first, and what
// remains decides which screen rows stay.
TerminalLayout terminal_layout(int height, int width)
{
    TerminalLayout layout;
    // A negative size counts as 0; cast to size_t below, a negative width would become a huge cell
    // limit.
    height = std::max(height, 0);
    width = std::max(width, 0);
    const bool too_small = height < least_terminal_rows || width < least_terminal_cols;
    if (too_small && height > 0) {
        layout.notice = keep_start(format_text("Zarp needs %d x %d; this terminal is %d x %d", least_terminal_cols,
                                               least_terminal_rows, width, height),
                                   static_cast<std::size_t>(width));
        layout.top = 1;
    }
    const int room = height - layout.top;
    // The test is on the room, not the height: 25 rows by 70 columns lose one to the notice, so
    // row 4 goes there too.
    for (int row = 1; row <= screen_rows; ++row)
        if (row != 4 || room >= screen_rows) layout.rows.push_back(row);
    // Drops rows from the bottom: at 10 x 80 the room is 9, leaving rows 1 to 3 and 5 to 10.
    if (static_cast<int>(layout.rows.size()) > room) layout.rows.resize(static_cast<std::size_t>(std::max(room, 0)));

    layout.width = std::min(width, screen_cols);
    // A height of 31 gives top 3, the odd row falling below; a too small terminal keeps its top
    // under the notice.
    if (!too_small) layout.top = (height - static_cast<int>(layout.rows.size())) / 2;
    layout.left = (width - layout.width) / 2;
    return layout;
}

}  // namespace zarp
