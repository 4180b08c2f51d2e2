// The 25 x 80 text screen in memory: cells, text position, colours and cursor. The model is
// always exact; the displays only show it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zarp {

inline constexpr int screen_rows = 25;
inline constexpr int screen_cols = 80;

struct Cell {
    char32_t ch = U' ';        // a Unicode character; the program's own glyphs come from CP437
    std::uint8_t color = 7;    // text colour 0-31, 16-31 blinking
    std::uint8_t background = 0;  // 0-7
    bool operator==(const Cell&) const = default;
};

struct TextScreen {
    std::array<std::array<Cell, screen_cols>, screen_rows> cells {};  // [row - 1][col - 1]
    int row = 1, col = 1;               // text position
    int cursor_row = 1, cursor_col = 1; // where console writes land
    std::uint32_t color = 7;
    std::uint32_t background = 0;
    bool cursor_visible = true;
    std::uint64_t version = 0;          // grows with every visible change
};

extern TextScreen screen;

// The starting state: blank cells in colour 7 on 0, position and cursor at (1, 1), shown.
void reset_screen();

const Cell& cell_at(int row, int col);  // 1-based, clamped

// Clamps to 1-25 and 1-80; moves the text position and the cursor.
void set_text_position(int row, int col);
// UTF-8 text (bytes that are not valid UTF-8 and control characters show as CP437 glyphs)
// from the text position in the current colours; "\n" and "\r" move the position, column 80
// wraps, and going below row 25 scrolls. Position and cursor end after the last character.
void output_text(std::string_view text);
void set_text_color(std::uint32_t color);
void set_background_color(std::uint32_t color);
void clear_screen();
void show_cursor(int on);

// What the program writes to standard output or standard error lands on the screen at the
// cursor in the colours its cells already have; a line end moves the cursor to column 1 of
// the next row, BEL sounds the bell. The text position does not move.
void console_write(std::string_view text);

// The row's characters, UTF-8, trailing blanks removed (tests and the plain display).
std::string row_text(int row);

}  // namespace zarp
