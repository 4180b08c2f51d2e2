// The text screen's rules: clamping, wrapping, scrolling, clearing, console writes.
#include "screen/screen_model.h"

#include <algorithm>

#include "text/code_page.h"
#include "screen/display.h"

namespace zarp {

TextScreen screen;

static Cell blank_cell()
{
    return Cell{U' ', static_cast<std::uint8_t>(screen.color & 31),
                static_cast<std::uint8_t>(screen.background & 7)};
}

void reset_screen()
{
    screen = TextScreen{};
    for (auto& row : screen.cells) row.fill(Cell{});
}

const Cell& cell_at(int row, int col)
{
    row = std::clamp(row, 1, screen_rows);
    col = std::clamp(col, 1, screen_cols);
    return screen.cells[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(col - 1)];
}

static void changed() { ++screen.version; }

void set_text_position(int row, int col)
{
    screen.row = std::clamp(row, 1, screen_rows);
    screen.col = std::clamp(col, 1, screen_cols);
    screen.cursor_row = screen.row;
    screen.cursor_col = screen.col;
    changed();
}

// Moves every row up by one; the new row 25 is blank in the current colours.
static void scroll_up()
{
    std::move(screen.cells.begin() + 1, screen.cells.end(), screen.cells.begin());
    screen.cells.back().fill(blank_cell());
}

// Advances (row, col) to the next line, scrolling below row 25.
static void next_line(int& row, int& col)
{
    col = 1;
    if (++row > screen_rows) {
        scroll_up();
        row = screen_rows;
    }
}

// Writes the characters of `text` from (row, col), which end after the last one; "\n" and
// "\r" move the position. Cells take the current colours when `paint`, else keep theirs.
static void write_characters(std::string_view text, int& row, int& col, bool paint)
{
    for (char32_t ch : decode_text(text, true)) {
        if (ch == U'\n') {
            next_line(row, col);
        } else if (ch == U'\r') {
            col = 1;
        } else {
            auto& cell = screen.cells[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(col - 1)];
            if (paint) cell = blank_cell();
            cell.ch = ch;
            if (++col > screen_cols) next_line(row, col);
        }
    }
}

void output_text(std::string_view text)
{
    write_characters(text, screen.row, screen.col, true);
    screen.cursor_row = screen.row;
    screen.cursor_col = screen.col;
    changed();
}

void set_text_color(std::uint32_t color) { screen.color = color; }
void set_background_color(std::uint32_t color) { screen.background = color; }

void clear_screen()
{
    for (auto& row : screen.cells) row.fill(blank_cell());
    set_text_position(1, 1);
}

void show_cursor(int on)
{
    screen.cursor_visible = on != 0;
    changed();
}

void console_write(std::string_view text)
{
    for (;;) {
        auto bell = text.find('\a');
        write_characters(text.substr(0, bell), screen.cursor_row, screen.cursor_col, false);
        if (bell == std::string_view::npos) break;
        ring_bell();
        text.remove_prefix(bell + 1);
    }
    changed();
}

std::string row_text(int row)
{
    std::string text;
    for (const Cell& cell : screen.cells[static_cast<std::size_t>(std::clamp(row, 1, screen_rows) - 1)])
        append_utf8(text, cell.ch);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

}  // namespace zarp
