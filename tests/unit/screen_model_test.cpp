// The 25 x 80 cell model: positions, wrapping, scrolling, clearing, console writes, and how
// characters from the program and from outside become cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/code_page.h"
#include "screen/screen_model.h"

using namespace zarp;

namespace {

// Drives one text screen held in the global `screen` through free functions, then reads back its
// cells, its text position and its cursor position. set_text_position and output_text place text
// in the current colours; console_write writes at the cursor instead. Results come back through
// cell_at for a single cell, or row_text for a whole row without its trailing blanks. The screen
// outlives each test, so the fixture resets it on both sides, and the plain TESTs that draw call
// reset_screen themselves. The string helpers tested near the end count cells, not bytes.
class ScreenModel : public ::testing::Test {
protected:
    void SetUp() override { reset_screen(); }
    void TearDown() override { reset_screen(); }
};

// Every row carries its own number at column 1, so a scroll shows as row n holding "n + 1".
void number_rows()
{
    // Each label ends far short of column 80, so numbering row 25 does not scroll. The text
    // position is left at (25, 6), so callers must set their own afterwards.
    for (int row = 1; row <= screen_rows; ++row) {
        set_text_position(row, 1);
        output_text("row" + std::to_string(row));
    }
}

struct Position {
    int row, col;
    bool operator==(const Position&) const = default;
};

// Lets a failed EXPECT_EQ print "(row, col)" instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Position& p)
{
    return out << "(" << p.row << ", " << p.col << ")";
}

// The two positions are separate state: output_text moves both, console_write only the cursor.
Position text_position() { return {screen.row, screen.col}; }
Position cursor_position() { return {screen.cursor_row, screen.cursor_col}; }

TEST_F(ScreenModel, PositionsAreClampedToTheScreen)
{
    // Row and column are clamped independently: (-7, 40) keeps its column and (13, 200) its row.
    struct Case {
        int row, col;
        Position expected;
    } cases[] = {
        {0, 0, {1, 1}},     {30, 100, {25, 80}}, {-7, 40, {1, 40}}, {12, -1, {12, 1}},
        {25, 80, {25, 80}}, {26, 81, {25, 80}},  {1, 1, {1, 1}},    {13, 200, {13, 80}},
    };
    for (const Case& c : cases) {
        set_text_position(c.row, c.col);
        EXPECT_EQ(text_position(), c.expected) << "set_text_position(" << c.row << ", " << c.col << ")";
        EXPECT_EQ(cursor_position(), c.expected) << "cursor after (" << c.row << ", " << c.col << ")";
    }
}

// A row's expected text: `head` from column 1, then `tail` from column `col`.
std::string line(const std::string& head, int col, const std::string& tail)
{
    std::string text = head;
    // Pads or cuts `head` to col - 1 characters: line("row3", 79, "AB") is "row3", 74 blanks, then
    // AB in columns 79 and 80. `col` must be at least 1, since a negative size would turn into a
    // huge one in the cast.
    text.resize(static_cast<std::size_t>(col - 1), ' ');
    return text + tail;
}

// Where output_text leaves the position, what every touched row then holds, and whether
// the screen scrolled (row 1 then holds "row2").
TEST_F(ScreenModel, OutputTextMovesWrapsAndScrollsByTheRules)
{
    // The wrap happens as soon as column 80 is filled, not when the next character arrives. That
    // is why a single X at (25, 80) already scrolls and is then found on row 24. Moving to another
    // row erases nothing there: CD over "row4" leaves "CDw4".
    struct Case {
        const char* what;
        Position start;
        std::string text;
        Position end;
        bool scrolled;
        std::vector<std::pair<int, std::string>> rows;
    } cases[] = {
        {"fits in the row", {3, 5}, "abc", {3, 8}, false, {{3, "row3abc"}, {4, "row4"}}},
        {"ends in column 80 of a middle row", {3, 79}, "AB", {4, 1}, false,
         {{3, line("row3", 79, "AB")}, {4, "row4"}}},
        {"wraps at column 80", {3, 79}, "ABCD", {4, 3}, false, {{3, line("row3", 79, "AB")}, {4, "CDw4"}}},
        {"ends in column 80 of row 25: scrolls at once", {25, 80}, "X", {25, 1}, true,
         {{24, line("row25", 80, "X")}, {25, ""}}},
        {"wraps below row 25", {25, 79}, "XYZ", {25, 2}, true, {{24, line("row25", 79, "XY")}, {25, "Z"}}},
        {"\\n on row 24: to (25, 1), no scroll", {24, 10}, "\n", {25, 1}, false, {{24, "row24"}, {25, "row25"}}},
        {"\\n on row 25 scrolls", {25, 10}, "\n", {25, 1}, true, {{24, "row25"}, {25, ""}}},
        {"text, \\n, text", {5, 6}, "ab\ncd", {6, 3}, false, {{5, "row5 ab"}, {6, "cdw6"}}},
        {"\\r goes to column 1 of the same row", {5, 30}, "\r", {5, 1}, false, {{5, "row5"}}},
        {"\\r then text overwrites", {5, 30}, "xy\rAB", {5, 3}, false, {{5, line("ABw5", 30, "xy")}}},
        {"\\r\\n", {7, 9}, "q\r\n", {8, 1}, false, {{7, line("row7", 9, "q")}, {8, "row8"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, so each case needs its own reset; otherwise a
        // scroll in one case would shift the row numbers of the next.
        reset_screen();
        number_rows();
        set_text_position(c.start.row, c.start.col);
        output_text(c.text);
        EXPECT_EQ(text_position(), c.end);
        EXPECT_EQ(cursor_position(), c.end);
        // Also catches a double scroll, which would leave "row3" here.
        EXPECT_EQ(row_text(1), c.scrolled ? "row2" : "row1");
        for (const auto& [row, expected] : c.rows) EXPECT_EQ(row_text(row), expected) << "row " << row;
    }
}

TEST_F(ScreenModel, ScrollingBringsABlankRowInTheCurrentColours)
{
    // The old rows are painted 14 on 1 and the colours then changed to 12 on 5, so a moved row can
    // be told from the new one.
    set_background_color(1);
    set_text_color(14);
    clear_screen();
    number_rows();
    set_background_color(5);
    set_text_color(12);
    set_text_position(25, 80);
    output_text("X");
    EXPECT_EQ(row_text(24), "row25" + std::string(74, ' ') + "X");
    for (int col = 1; col <= screen_cols; ++col) {
        EXPECT_EQ(cell_at(25, col), (Cell{U' ', 12, 5})) << "row 25, column " << col;
        // Column 80 is left out because the X was written there in the new background 5; it is
        // checked on its own below.
        if (col < 80) {
            EXPECT_EQ(cell_at(24, col).background, 1) << "moved row keeps its colours, column " << col;
        }
    }
    EXPECT_EQ(cell_at(24, 80), (Cell{U'X', 12, 5}));
}

TEST_F(ScreenModel, TextTakesTheCurrentColours)
{
    // The cell must give back the full 31, not a value reduced to the range 0 to 15.
    set_text_color(31);
    set_background_color(3);
    set_text_position(10, 10);
    output_text("Hi");
    EXPECT_EQ(cell_at(10, 10), (Cell{U'H', 31, 3}));
    EXPECT_EQ(cell_at(10, 11), (Cell{U'i', 31, 3}));
    EXPECT_EQ(cell_at(10, 12), Cell{}) << "the cell after the text is not touched";
    // Colours affect only later output: what stands keeps its own.
    set_text_color(4);
    set_background_color(0);
    EXPECT_EQ(cell_at(10, 10).color, 31);
}

TEST_F(ScreenModel, EmptyTextPutsTheCursorAtTheTextPosition)
{
    set_text_position(3, 3);
    console_write("abc");
    // An ASSERT, because the test proves something only if the cursor has first moved away from
    // the text position.
    ASSERT_EQ(cursor_position(), (Position{3, 6}));
    output_text("");
    EXPECT_EQ(cursor_position(), (Position{3, 3}));
    EXPECT_EQ(text_position(), (Position{3, 3}));
    EXPECT_EQ(row_text(3), "  abc");
}

TEST_F(ScreenModel, ClearInBackground3TurnsTheWholeScreenCyan)
{
    number_rows();
    // Position, cursor and colours are all moved off their starting values, so the checks below
    // cannot pass merely because of the reset.
    set_text_position(14, 33);
    show_cursor(0);
    set_text_color(11);
    set_background_color(3);
    clear_screen();
    for (int row = 1; row <= screen_rows; ++row)
        for (int col = 1; col <= screen_cols; ++col)
            ASSERT_EQ(cell_at(row, col), (Cell{U' ', 11, 3})) << "(" << row << ", " << col << ")";
    EXPECT_EQ(text_position(), (Position{1, 1}));
    EXPECT_EQ(cursor_position(), (Position{1, 1}));
    EXPECT_FALSE(screen.cursor_visible) << "clearing does not show the cursor";
}

TEST_F(ScreenModel, StartsLightGreyOnBlackWithTheCursorShown)
{
    EXPECT_EQ(screen.color, 7u);
    EXPECT_EQ(screen.background, 0u);
    EXPECT_TRUE(screen.cursor_visible);
    EXPECT_EQ(cell_at(13, 40), (Cell{U' ', 7, 0}));
    show_cursor(0);
    EXPECT_FALSE(screen.cursor_visible);
    show_cursor(1);
    EXPECT_TRUE(screen.cursor_visible);
}

TEST_F(ScreenModel, ConsoleWritesLandAtTheCursorInTheCellsOwnColours)
{
    set_background_color(3);
    set_text_color(11);
    clear_screen();
    // The current colours now differ from those in the cells, so finding 11 on 3 after the write
    // shows that the console kept the cells' colours.
    set_text_color(15);
    set_background_color(0);
    set_text_position(6, 3);
    console_write("* Error * : gone\n");

    EXPECT_EQ(row_text(6), "  * Error * : gone");
    // The message without its line end is 16 characters, in columns 3 to 18.
    for (int col = 3; col < 3 + 16; ++col) {
        EXPECT_EQ(cell_at(6, col).color, 11) << "column " << col;
        EXPECT_EQ(cell_at(6, col).background, 3) << "column " << col;
    }
    EXPECT_EQ(cursor_position(), (Position{7, 1})) << "a line end moves the cursor to the next row";
    EXPECT_EQ(text_position(), (Position{6, 3})) << "the text position does not move";

    // The next placed text starts from the text position, not from the cursor.
    output_text("X");
    EXPECT_EQ(row_text(6), "  X Error * : gone");
    EXPECT_EQ(cell_at(6, 3), (Cell{U'X', 15, 0}));
}

TEST_F(ScreenModel, ConsoleBellsWriteNothingAndConsoleTextWraps)
{
    set_text_position(4, 78);
    // The a, b and c fill columns 78 to 80 and d wraps to (5, 1). A bell that took a cell would
    // push c off row 4.
    console_write("a\a\abcd");
    EXPECT_EQ(row_text(4), std::string(77, ' ') + "abc");
    EXPECT_EQ(row_text(5), "d");
    EXPECT_EQ(cursor_position(), (Position{5, 2}));
    EXPECT_EQ(text_position(), (Position{4, 78}));
}

// One cell per character, and what each byte of text becomes.
TEST_F(ScreenModel, CharactersBecomeOneCellEach)
{
    // `cells` holds one char32_t per expected cell, so its size is also how far the position must
    // advance. Valid UTF-8 is decoded first; bytes that form no valid sequence become one CP437
    // glyph each, as E2 94 gives Γ and ö.
    struct Case {
        const char* what;
        std::string text;
        std::u32string cells;
    } cases[] = {
        {"UTF-8 name as typed", "Präsentation.odp", U"Präsentation.odp"},
        {"three-byte and four-byte characters", "€→😀x", U"€→😀x"},
        {"ESC shows as an arrow", "a\x1b[2Jb", U"a←[2Jb"},
        {"BEL shows as a bullet, sounds nothing", "\a", U"•"},
        {"other controls as CP437 glyphs", std::string("\x01\x02\x09\x0b\x0c\x1f\x7f", 7), U"☺☻○♂♀▼⌂"},
        {"lone CP437 frame bytes", "\xC4" "x\xB3", U"─x│"},
        {"an invalid byte among valid UTF-8", "A\xFF" "ä", U"A\u00A0ä"},
        {"a sequence cut short", "\xE2\x94", U"Γö"},
        {"an overlong form", "\xC0\xAF", U"└»"},
        {"a surrogate", "\xED\xA0\x80", U"φáÇ"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", U"⌠ÉÇÇ"},
        {"a C1 control never reaches the terminal", "\xC2\x9B" "2J", U"?2J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_screen();
        set_text_position(9, 5);
        output_text(c.text);
        for (std::size_t i = 0; i < c.cells.size(); ++i)
            EXPECT_EQ(static_cast<std::uint32_t>(cell_at(9, 5 + static_cast<int>(i)).ch),
                      static_cast<std::uint32_t>(c.cells[i]))
                << "cell " << i;
        // Catches surplus cells, which the loop over the expected ones would miss.
        EXPECT_EQ(text_position(), (Position{9, 5 + static_cast<int>(c.cells.size())}));
        EXPECT_EQ(row_text(10), "") << "nothing moved to another row";
    }
}

TEST_F(ScreenModel, OwnFrameBytesComeThroughAsBoxDrawing)
{
    // 0xC4 0xBF and 0xC4 0xB3 would be valid UTF-8 if they reached output_text raw.
    set_text_position(1, 1);
    // Converting first keeps seven bytes as seven cells; raw, each of the two pairs would merge
    // into one character and leave five.
    output_text(cp437_text("\xDA\xC4\xBF\xC4\xB3\xC0\xD9"));
    EXPECT_EQ(row_text(1), "┌─┐─│└┘");
}

TEST(OutsideText, ControlsAndLineEndsBecomeGlyphsThatStayInTheRow)
{
    reset_screen();
    // The literal is split after \x1b because d is a hex digit and would be read as part of the
    // escape.
    std::string shown = outside_text("a\nb\rc\x1b" "d\ae\xFF");
    EXPECT_EQ(shown, "a◙b♪c←d•e\u00A0");
    EXPECT_EQ(text_cells(shown), 10u);
    set_text_position(2, 1);
    output_text(shown);
    // The final U+00A0 survives, so row_text does not trim it as a trailing blank.
    EXPECT_EQ(row_text(2), shown);
    EXPECT_EQ(row_text(3), "");
    EXPECT_EQ(screen.col, 11);
    EXPECT_EQ(outside_text("Präsentation.odp"), "Präsentation.odp");
    reset_screen();
}

TEST(KeepEnd, CutsToTheCellsKeepingTheEndVisible)
{
    // The three dots count towards the limit: 9 cells hold the dots and the last 6 characters, 3
    // cells only the dots.
    struct Case {
        std::string text;
        std::size_t cells;
        std::string expected;
    } cases[] = {
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghij", 20, "abcdefghij"},
        {"abcdefghij", 9, "...efghij"},
        {"abcdefghij", 6, "...hij"},
        {"abcdefghij", 4, "...j"},
        {"abcdefghij", 3, "..."},
        {"abcdefghij", 0, ""},
        {"/home/äöü/Präsentation.odp", 12, "...ation.odp"},
        {"ääääääää", 5, "...ää"},
        {"", 5, ""},
    };
    for (const Case& c : cases) {
        std::string cut = keep_end(c.text, c.cells);
        EXPECT_EQ(cut, c.expected) << "keep_end(\"" << c.text << "\", " << c.cells << ")";
        // Measured in cells because bytes would mislead: "...ää" is 5 cells but 7 bytes.
        EXPECT_LE(text_cells(cut), c.cells) << c.text;
    }
}

TEST(KeepStart, CutsToTheCellsNeverInsideACharacter)
{
    // Unlike keep_end, this adds no dots. 漢 and 字 count as one cell each, so 3 cells hold "a漢字".
    struct Case {
        std::string text;
        std::size_t cells;
        std::string expected;
    } cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdef", 4, "abcd"},
        {"abcdef", 0, ""},
        {"ääää", 2, "ää"},
        {"a漢字b", 3, "a漢字"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keep_start(c.text, c.cells), c.expected) << "keep_start(\"" << c.text << "\", " << c.cells << ")";
}

TEST(RowText, IsUtf8WithTrailingBlanksRemoved)
{
    reset_screen();
    set_text_position(5, 3);
    output_text("x  ");
    set_text_position(5, 80);
    // A blank written explicitly in column 80 is trimmed like an untouched one, while the two
    // leading blanks stay.
    output_text(" ");
    EXPECT_EQ(row_text(5), "  x");
    set_text_position(6, 1);
    output_text(cp437_text("\xB3") + "é");
    EXPECT_EQ(row_text(6), "│é");
    reset_screen();
}

}  // namespace
