// The screen helpers and the working screen: message box geometry and colours, the error
// block, the frames and header of the status screen, the percentage and the file panel.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "run/run_state.h"
#include "os/file_info.h"
#include "text/code_page.h"
#include "screen/keyboard.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"
#include "screen/status_screen.h"
#include "support/test_files.h"

using namespace zarp;

namespace {

// A cell that nothing of the program writes: whatever still holds it was left alone.
const Cell sentinel{U'·', 2, 5};

// Filling all cells with one recognisable value lets a test tell a cell the program skipped from
// one where it wrote a blank.
void fill_with_sentinel()
{
    for (auto& row : screen.cells) row.fill(sentinel);
}

// Keys from a pipe holding `keys`; standard input again when the test is over.
class KeyPipe {
public:
    // Loads all the keys at once and then closes the write end. Once the last key is read, the
    // next read meets end of input and returns instead of blocking the test.
    explicit KeyPipe(const std::string& keys)
    {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
        // Nothing reads the pipe yet, so the keys have to fit into its buffer. A short write would
        // silently drop keys, which is why it counts as a failure.
        if (::write(fds_[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            throw std::runtime_error("short write to the key pipe");
        ::close(fds_[1]);
        use_key_input(fds_[0]);
    }
    ~KeyPipe()
    {
        // Key input goes back to standard input before the pipe is closed, so the keyboard code is
        // not left pointing at a closed descriptor.
        use_key_input(STDIN_FILENO);
        ::close(fds_[0]);
    }
    // The object owns the read end. A copy would close the same descriptor a second time.
    KeyPipe(const KeyPipe&) = delete;
    KeyPipe& operator=(const KeyPipe&) = delete;

private:
    int fds_[2] {};
};

// What the program writes to standard error while it lives, read back from a pipe.
class StderrCapture {
public:
    // Descriptor 2 itself is redirected, so output that bypasses the C++ streams is caught too.
    // Nothing drains the pipe until text() is called, so what is written has to fit into the
    // pipe's buffer.
    StderrCapture()
    {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
        // The duplicate keeps the real standard error open while descriptor 2 points at the pipe;
        // restore() copies it back.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
        ::close(fds_[1]);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far; standard error is its own again afterwards.
    std::string text()
    {
        // After the constructor, descriptor 2 is the pipe's only write end here. Putting the real
        // one back closes it, so the read loop below ends at end of file instead of waiting
        // forever.
        restore();
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got;
    }

private:
    void restore()
    {
        // A negative saved_ means standard error is already back. The destructor calls this again
        // after text(), and that second call has to do nothing.
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int fds_[2] {};
    int saved_ = -1;
};

// Turns wall clock time in the local zone into a time_t, so the expected texts hold in whatever
// zone the tests run.
std::time_t local_moment(int year, int month, int day, int hour, int minute, int second)
{
    std::tm parts {};
    // std::tm counts years from 1900 and months from 0: February 1993 becomes 93 and 1.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A negative value makes mktime work out for itself whether daylight saving time applied. A
    // fixed 0 or 1 could shift the hour by one.
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// An 80-column row holding `texts` at their columns, trailing blanks removed.
std::string row_with(std::vector<std::pair<int, std::string>> texts)
{
    // One char32_t per cell keeps columns and indexes in step even for frame characters, which
    // take several bytes in UTF-8. Columns start at 1, hence the col - 1 below. Texts have to end
    // by column 80, as nothing checks the bounds.
    std::u32string cells(80, U' ');
    for (const auto& [col, text] : texts) {
        std::vector<char32_t> chars = decode_text(text, false);
        for (std::size_t i = 0; i < chars.size(); ++i) cells[static_cast<std::size_t>(col - 1) + i] = chars[i];
    }
    std::string out;
    for (char32_t ch : cells) append_utf8(out, ch);
    // For a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased and the row compares equal to "".
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

// The characters of columns `first` to `last` of a row, UTF-8, blanks kept.
std::string cells_text(int row, int first, int last)
{
    std::string text;
    for (int col = first; col <= last; ++col) append_utf8(text, cell_at(row, col).ch);
    return text;
}

// The piece is a string and not a char because characters such as "─" are several bytes long in
// UTF-8.
std::string repeat(std::size_t n, const std::string& piece)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The screen and the run state are globals shared by all tests. Resetting them both before and
// after keeps a test independent of the order in which tests run.
class ScreenHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_screen();
        run = RunState{};
    }
    void TearDown() override
    {
        reset_screen();
        run = RunState{};
    }
};

// Checks each of the 80 by 25 cells: those of the box against the exact character and colours, the
// others against the sentinel.
TEST_F(ScreenHelpers, MessageBoxIsCentredFramedAndLeavesTheCellsBesideTheTextAlone)
{
    // The text starts at column 40 minus half its length, rounded down, and the left corner stands
    // two columns before it. For 20 characters the text starts at 30, the corners are at 28 and
    // 51; for 5 characters the text starts at 38, the corners are at 36 and 44.
    struct Case {
        int row;
        std::string text;
        int left, right;  // the columns of the two corners
    } cases[] = {
        {18, "Done, press any key!", 28, 51},  // even: 40 - 10
        {20, "Press any key!", 31, 48},
        {24, "Press any key!", 31, 48},        // the closing screen's box reaches row 25
        {10, "Odd!!", 36, 44},                 // odd 2k + 1 starts at 40 - k as well
        {5, "A", 38, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        reset_screen();
        fill_with_sentinel();
        // Neither colour is a default of the box: the checks below expect the frame and the colour
        // left behind to be 11 instead of 14, while the background 6 is kept.
        set_text_color(14);
        set_background_color(6);
        KeyPipe keys("k");
        EXPECT_EQ(message_box(c.row, c.text), 'k');
        EXPECT_EQ(screen.color, 11u) << "the text colour after the box";
        EXPECT_EQ(row_text(1), repeat(80, "·")) << "nothing scrolled";

        const int len = static_cast<int>(c.text.size());
        const int text_col = c.left + 2;
        // Checks the table against itself: bar, blank, text, blank, bar. A wrong corner column
        // stops the test here instead of producing a failure for many cells.
        ASSERT_EQ(c.right, text_col + len + 1);
        for (int row = 1; row <= screen_rows; ++row) {
            for (int col = 1; col <= screen_cols; ++col) {
                const Cell& cell = cell_at(row, col);
                const bool in_box = row >= c.row - 1 && row <= c.row + 1 && col >= c.left && col <= c.right;
                // The single cell between each bar and the text is not drawn, so the old contents
                // show through there.
                const bool beside_text = row == c.row && (col == text_col - 1 || col == text_col + len);
                if (!in_box || beside_text) {
                    EXPECT_EQ(cell, sentinel) << "(" << row << ", " << col << ") was written";
                    continue;
                }
                // Zero stands for "not a frame cell"; the cells that keep it are the ones holding
                // the message.
                char32_t frame = 0;
                if (row == c.row - 1) frame = col == c.left ? U'┌' : col == c.right ? U'┐' : U'─';
                if (row == c.row + 1) frame = col == c.left ? U'└' : col == c.right ? U'┘' : U'─';
                if (row == c.row && (col == c.left || col == c.right)) frame = U'│';
                if (frame != 0) {
                    EXPECT_EQ(cell, (Cell{frame, 11, 6})) << "frame at (" << row << ", " << col << ")";
                } else {
                    // The messages in the table are plain ASCII, so one byte is one cell and its
                    // value is the code point. The cast keeps a signed char from being extended
                    // into a huge value.
                    char32_t expected = static_cast<unsigned char>(c.text[static_cast<std::size_t>(col - text_col)]);
                    EXPECT_EQ(cell, (Cell{expected, 31, 6})) << "text at (" << row << ", " << col << ")";
                }
            }
        }
    }
}

// The pipe holds a single key. The first box takes the escape, code 27, and the second finds the
// closed end of the pipe.
TEST_F(ScreenHelpers, MessageBoxReturnsWhateverKeyComesAndZeroAtTheEndOfInput)
{
    KeyPipe keys(std::string("\x1b", 1));
    EXPECT_EQ(message_box(18, "Done, press any key!"), 27);
    EXPECT_EQ(message_box(18, "Done, press any key!"), 0) << "end of input returns at once";
}

TEST_F(ScreenHelpers, ReportFileErrorWritesRows6And7AndTheSystemLineToStandardError)
{
    // The names cover plain text, letters outside ASCII and control characters. An escape is shown
    // as "←" and a line break as "◙", so a name can neither send terminal commands nor break the
    // row.
    struct Case {
        int error_number;
        std::string name;
        std::string system_text;
        std::string shown_name;
    } cases[] = {
        {ENOENT, "missing.txt", "No such file or directory", "missing.txt"},
        {0, "part.3", "Error 0", "part.3"},
        {EACCES, "Präsentation.odp", "Permission denied", "Präsentation.odp"},
        {ENOSPC, "x\x1b[31mred", "No space left on device", "x←[31mred"},
        {EMFILE, "a\nb", "Too many open files", "a◙b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system_text);
        reset_screen();
        set_background_color(3);
        set_text_color(11);
        clear_screen();
        // The cells were cleared in colour 11, and the current colour is now 15. The difference
        // shows which of the two lines takes over the colours of its cells and which uses the
        // current one.
        set_text_color(15);
        StderrCapture err;
        // The number is the caller's, whatever errno holds by then.
        errno = EBADF;
        EXPECT_EQ(report_file_error(c.name, c.error_number), 0);

        EXPECT_EQ(err.text(), "* Error * : " + c.system_text + "\n");
        EXPECT_EQ(row_text(6), "  * Error * : " + c.system_text);
        EXPECT_EQ(row_text(7), "  Error with the file: " + c.shown_name);
        for (int row : {1, 5, 8, 25}) EXPECT_EQ(row_text(row), "") << "row " << row;
        // The system's line lands in the colours its cells had; the placed line in colour 15.
        EXPECT_EQ(cell_at(6, 3), (Cell{U'*', 11, 3}));
        EXPECT_EQ(cell_at(7, 3), (Cell{U'E', 15, 3}));
        EXPECT_EQ(screen.row, 7);
        // Row 7 starts at column 3, but its text includes the two leading blanks, hence the - 2.
        // For "part.3" the row has 23 + 6 = 29 cells, so the position is 3 + 29 - 2 = 30, just
        // after the name.
        EXPECT_EQ(screen.col, 3 + static_cast<int>(text_cells(row_text(7))) - 2)
            << "the bells moved the text position";
    }
}

TEST_F(ScreenHelpers, ReportFileErrorKeepsTheEndOfALongNameWithinRow7)
{
    // 154 characters. The words before the name take 23 cells of row 7, which leaves 57, so the
    // front of the name has to go and the "_END" has to stay.
    std::string name = std::string(150, 'n') + "_END";
    StderrCapture err;
    report_file_error(name, ENOENT);
    (void)err.text();
    std::string row7 = row_text(7);
    EXPECT_EQ(row7.substr(0, 23), "  Error with the file: ");
    EXPECT_EQ(row7.substr(row7.size() - 4), "_END");
    EXPECT_EQ(text_cells(row7), 80u);
    EXPECT_EQ(row_text(8), "") << "the name ran into row 8";
}

TEST_F(ScreenHelpers, StatusScreenDrawsFramesAndTheStartMomentInColour)
{
    draw_status_screen_at(local_moment(1993, 2, 3, 9, 5, 7));

    // The frame runs from column 2 to column 79: one blank, a corner, 76 dashes, a corner. The
    // blank in column 80 does not appear because row_text drops trailing blanks.
    const std::string top = " ┌" + repeat(76, "─") + "┐";
    const std::string side = " │" + std::string(76, ' ') + "│";
    const std::string bottom = " └" + repeat(76, "─") + "┘";
    EXPECT_EQ(row_text(1), top);
    EXPECT_EQ(row_text(2), row_with({{2, "│"}, {4, "Start:"}, {11, "09:05:07"}, {25, "Zarp version 1.1"},
                                     {70, "02/03/93"}, {79, "│"}}));
    EXPECT_EQ(row_text(3), bottom);
    for (int row = 4; row <= 21; ++row) EXPECT_EQ(row_text(row), "") << "row " << row;
    // 34 + 6 + 36 = 76, so the word fits into the dashes without widening the frame. It takes
    // columns 37 to 42, which the two cells below confirm.
    EXPECT_EQ(row_text(22), " ┌" + repeat(34, "─") + "STATUS" + repeat(36, "─") + "┐");
    EXPECT_EQ(cell_at(22, 37).ch, U'S');
    EXPECT_EQ(cell_at(22, 42).ch, U'S');
    EXPECT_EQ(row_text(23), side);
    EXPECT_EQ(row_text(24), side);
    EXPECT_EQ(row_text(25), bottom);

    EXPECT_EQ(run.start_time, "09:05:07");
    EXPECT_EQ(run.start_date, "02/03/93");
    // The blank strings are kept in the run state with exact widths: 78 cells reach from column 3
    // to 80, 74 from column 3 to 76.
    EXPECT_EQ(run.blank_78, std::string(78, ' '));
    EXPECT_EQ(run.blank_74, std::string(74, ' '));

    // Cyan everywhere, frames light cyan, the header's texts bright white.
    for (int row = 1; row <= screen_rows; ++row)
        for (int col = 1; col <= screen_cols; ++col) {
            // ASSERT stops at the first wrong background; EXPECT could report up to 2000 cells.
            ASSERT_EQ(cell_at(row, col).background, 3) << "(" << row << ", " << col << ")";
            const Cell& cell = cell_at(row, col);
            // Row 2 also holds the frame's bars in columns 2 and 79. They keep the frame colour,
            // so the header texts are only what stands between them.
            bool header_text = row == 2 && col > 2 && col < 79 && cell.ch != U' ';
            if (cell.ch != U' ') {
                EXPECT_EQ(cell.color, header_text ? 15 : 11) << "(" << row << ", " << col << ")";
            }
        }
    EXPECT_FALSE(screen.cursor_visible);
    EXPECT_EQ(screen.color, 15u) << "the modes print in bright white";
    EXPECT_EQ(screen.background, 3u);
}

// The words fill columns 60 to 73, the figure 74 to 76 and the "%" 77. The figure is padded to
// three places, so a shorter one wipes the digits of a longer one, as when 3 follows 100.
TEST_F(ScreenHelpers, ShowPercentRoundsHalvesUpAndStaysInColumns60To77)
{
    struct Case {
        std::int64_t done, size;
        const char* figure;
    } cases[] = {
        {1024, 8 * 1024, " 13"},          // 12.5
        {30720, 10 * 30720, " 10"},
        {10 * 30720, 10 * 30720, "100"},
        {1024, 30 * 1024, "  3"},
        {0, 0, "100"},                    // an empty piece
        {0, 1000, "  0"},
        {3, 8, " 38"},                    // 37.5
        {5, 8, " 63"},                    // 62.5
        {7, 8, " 88"},                    // 87.5
        {1, 200, "  1"},                  // 0.5
        {1, 201, "  0"},
        {std::int64_t{1} << 39, std::int64_t{1} << 40, " 50"},
        {4'000'000'000, 4'000'000'000, "100"},
    };
    // The screen is drawn once and not between the cases, so each figure is written over the one
    // before it.
    draw_status_screen_at(local_moment(2021, 3, 5, 7, 8, 9));
    for (const Case& c : cases) {
        show_percent(c.done, c.size);
        EXPECT_EQ(cells_text(23, 60, 77), "Percent done: " + std::string(c.figure) + "%")
            << c.done << " of " << c.size;
    }
    EXPECT_EQ(cells_text(23, 1, 59), " │" + std::string(57, ' '));
    EXPECT_EQ(cell_at(23, 79).ch, U'│');
    // Column 78 still has the frame's colours from the first drawing, so the percentage did not
    // write past its "%".
    EXPECT_EQ(cell_at(23, 78), (Cell{U' ', 11, 3}));
}

// 720 * 1024 is 24 times 30,720, so the list has 1 + 24 + 2 = 27 figures. The third full step is
// 92,160 of 737,280, which is 12.5 and shows as 13.
TEST_F(ScreenHelpers, ShowPercentOverA720KPieceShowsTheListInOrder)
{
    // The join shows a piece after its first block, every 30,720 bytes, after the empty
    // read that follows the last block, and at the end.
    const std::int64_t size = 720 * 1024;
    std::vector<std::int64_t> shown_at = {1024};
    for (std::int64_t done = 30720; done <= size; done += 30720) shown_at.push_back(done);
    shown_at.push_back(size);
    shown_at.push_back(size);

    std::vector<int> figures;
    for (std::int64_t done : shown_at) {
        show_percent(done, size);
        // std::stoi skips the leading blanks of the padded figure.
        figures.push_back(std::stoi(cells_text(23, 74, 76)));
    }
    EXPECT_EQ(figures, (std::vector<int>{0,  4,  8,  13, 17, 21, 25, 29, 33, 38, 42, 46, 50, 54,
                                         58, 63, 67, 71, 75, 79, 83, 88, 92, 96, 100, 100, 100}));
}

// The cut's workers write pieces beside each other, and a cut that stops shows the piece it
// stopped at after later ones: each name leaves nothing of a longer one before it.
TEST_F(ScreenHelpers, ThePieceBeingCutLeavesNothingOfALongerNameBeforeIt)
{
    // A name too long for the row keeps its end: "..." and 54 cells after the 21 of the words.
    const std::string long_name = std::string(70, 'n') + ".999";
    // 70 + 4 characters shortened to the last 54, that is 50 times "n" and ".999". With the dots
    // and the 21 cells of words this makes 78, exactly columns 3 to 80.
    const std::string long_shown = "..." + long_name.substr(long_name.size() - 54);
    // The order matters: short names follow longer ones, so leftovers of the longer name would
    // show up behind the shorter one.
    const std::pair<std::string, std::string> cases[] = {
        {"p.10", "p.10"}, {"p.5", "p.5"}, {long_name, long_shown}, {"p.1", "p.1"}, {"p.999", "p.999"}, {"p.12", "p.12"},
    };
    draw_status_screen_at(local_moment(2021, 3, 5, 7, 8, 9));
    for (const auto& [name, shown] : cases) {
        show_piece_being_cut(name);
        const std::string line = "Fragmenting to file: " + shown;
        EXPECT_EQ(cells_text(21, 3, 80), line + std::string(78 - line.size(), ' ')) << name;
        // substr counts bytes: the blank is one and the corner three in UTF-8, so four bytes cover
        // columns 1 and 2.
        EXPECT_EQ(row_text(22).substr(0, 4), " \u250c") << "the STATUS frame below was written over";
    }
}

// Runs each test inside its own temporary folder with the status screen already drawn, so files
// can be named without a path.
class FilePanel : public ScreenHelpers {
protected:
    void SetUp() override
    {
        ScreenHelpers::SetUp();
        // Has to be read before the chdir below, or TearDown would have nowhere to return to.
        saved_cwd_ = current_directory();
        ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
        draw_status_screen_at(local_moment(1993, 2, 3, 9, 5, 7));
    }
    void TearDown() override
    {
        // The process leaves the test's folder here, before folder_ is destroyed along with the
        // fixture.
        EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
        ScreenHelpers::TearDown();
    }

    // A file of `size` bytes whose modification time is `moment`.
    static void make_file(const std::string& path, std::size_t size, std::time_t moment)
    {
        zarp_test::write_file(path, zarp_test::pattern_bytes(size));
        // The first entry is the access time, the second the modification time. They are set after
        // the file is written, because writing would set the modification time to now.
        timespec times[2] = {{moment, 0}, {moment, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // A panel row's text between the frame bars (columns 3 to 78), trailing blanks removed.
    static std::string panel_line(int row)
    {
        std::string text = cells_text(row, 3, 78);
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    }

    // The panel writes between the bars in rows 23 and 24. A text that is too long, or a line
    // break that scrolls, would damage a bar or shift the frames in rows 1, 22 and 25.
    static void expect_frame_intact()
    {
        for (int row : {23, 24}) {
            EXPECT_EQ(cell_at(row, 2).ch, U'│') << "row " << row;
            EXPECT_EQ(cell_at(row, 79).ch, U'│') << "row " << row;
            EXPECT_EQ(cell_at(row, 80).ch, U' ') << "row " << row;
        }
        EXPECT_EQ(row_text(22), " ┌" + repeat(34, "─") + "STATUS" + repeat(36, "─") + "┐");
        EXPECT_EQ(row_text(25), " └" + repeat(76, "─") + "┘") << "the size line's line break drew or scrolled";
        EXPECT_EQ(row_text(1), " ┌" + repeat(76, "─") + "┐");
    }

    zarp_test::TempFolder folder_;
    std::string saved_cwd_;
};

TEST_F(FilePanel, ShowsNameDirectorySizeAndTimeStamp)
{
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"Präsentation.odp", "Präsentation.odp"},
        {"a\x1b[2Jb", "a←[2Jb"},
        {"plain.bin", "plain.bin"},
    };
    const std::string cwd = current_directory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        make_file(c.name, 5, local_moment(2021, 3, 5, 7, 8, 9));
        show_percent(1, 1);  // the percentage's "%" stands in column 77, beyond the wipe
        ASSERT_EQ(show_file_info(c.name), 0);

        // The directory gets whatever the 76 cells leave after the head, and keep_end saves its
        // last part, so the expectation holds for a temporary folder of any length.
        const std::string head = "File: " + c.shown + " Drive /: Directory: ";
        // Columns 3 to 78: the line, blanks, and the old "%" in column 77 unless the line covers it.
        std::vector<char32_t> expected = decode_text(head + keep_end(cwd, 76 - text_cells(head)), false);
        expected.resize(76, U' ');
        // Index 74 is column 77, as the range starts at column 3. If the line leaves a blank
        // there, the "%" from show_percent above is still visible.
        if (expected[74] == U' ') expected[74] = U'%';
        std::string expected_text;
        for (char32_t ch : expected) append_utf8(expected_text, ch);
        EXPECT_EQ(cells_text(23, 3, 78), expected_text);
        EXPECT_EQ(panel_line(24), "Size: 5 bytes  Created: Fri Mar 05 07:08:09 2021");
        EXPECT_EQ(run.file_status.size, 5);
        EXPECT_EQ(cell_at(23, 3).color, 15);
        // The line break after the size line leaves the text position at the start of row 25, the
        // frame's bottom row.
        EXPECT_EQ(screen.row, 25);
        EXPECT_EQ(screen.col, 1);
        expect_frame_intact();
    }
}

TEST_F(FilePanel, ALongPathKeepsBothEndsVisibleInsideTheFrame)
{
    const std::string deep = folder_ / (std::string(60, 'd') + "/tail_folder");
    // mkdir creates one level at a time, so the parent has to come first.
    ASSERT_EQ(::mkdir((folder_ / std::string(60, 'd')).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    const std::string name = std::string(50, 'n') + "_end.bin";
    make_file(name, 1234, local_moment(2021, 3, 5, 7, 8, 9));

    // The same file is typed once by its bare name and once with its full path. Either way the row
    // is too short, and both the end of the name and the end of the directory have to survive.
    for (const std::string& typed : {name, deep + "/" + name}) {
        SCOPED_TRACE(typed);
        ASSERT_EQ(show_file_info(typed), 0);
        std::string line = panel_line(23);
        EXPECT_EQ(line.substr(0, 6), "File: ");
        EXPECT_NE(line.find("_end.bin Drive /: Directory: "), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 12), "/tail_folder") << line;
        // 76 cells are columns 3 to 78, all the room between the bars.
        EXPECT_LE(text_cells(line), 76u);
        EXPECT_EQ(panel_line(24), "Size: 1234 bytes  Created: Fri Mar 05 07:08:09 2021");
        expect_frame_intact();
    }
}

TEST_F(FilePanel, TheJoinsLineEndsOneBlankBeforeThePercentage)
{
    const std::string deep = folder_ / (std::string(60, 'd') + "/tail_folder");
    ASSERT_EQ(::mkdir((folder_ / std::string(60, 'd')).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    // In this mode the row is shared with the percentage, so the line may only reach column 58 and
    // not 78. Column 59 stays blank and the percentage starts at 60.
    run.mode_arg = 'd';
    // A short and a long piece name: with the long one, name and directory together no longer fit
    // into the 56 cells, so both are shortened.
    for (const std::string& piece : {std::string("pk.2"), std::string(40, 'n') + ".2"}) {
        SCOPED_TRACE(piece);
        make_file(piece, 1024, local_moment(2021, 3, 5, 7, 8, 9));
        // As the join shows a piece: the figure of the one before, its panel, its figure.
        show_percent(1, 1);
        ASSERT_EQ(show_file_info(piece), 0);
        show_percent(512, 1024);
        std::string line = cells_text(23, 3, 58);
        line.erase(line.find_last_not_of(' ') + 1);
        EXPECT_TRUE(line.starts_with("File: ")) << line;
        EXPECT_TRUE(line.ends_with("/tail_folder")) << "the directory's end is cut or overwritten: " << line;
        EXPECT_NE(line.find(".2 Drive /: Directory: "), std::string::npos) << line;
        EXPECT_EQ(cells_text(23, 59, 59), " ") << "no blank between the line and the percentage";
        EXPECT_EQ(cells_text(23, 60, 78), "Percent done:  50% ");
        expect_frame_intact();
    }
}

TEST_F(FilePanel, TheSizeLineAgainLeavesNothingOfALongerOne)
{
    // A stream's size line: what its status said, then the bytes read, shorter or longer.
    make_file("stream", 4096, local_moment(2021, 3, 5, 7, 8, 9));
    ASSERT_EQ(show_file_info("stream"), 0);
    // Starting from 4096, the sizes go shorter, longer and shorter again. The 13 digits are also
    // beyond 32 bits, and the final 5 has to wipe the rest of that long line.
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{12}, std::int64_t{1234567890123}, std::int64_t{5}}) {
        SCOPED_TRACE(size);
        run.file_status.size = size;
        show_size_line();
        EXPECT_EQ(panel_line(24), "Size: " + std::to_string(size) + " bytes  Created: Fri Mar 05 07:08:09 2021");
        expect_frame_intact();
    }
}

TEST_F(FilePanel, AFileWithoutStatusLeavesTheScreenUntouched)
{
    make_file("there.bin", 3, local_moment(2021, 3, 5, 7, 8, 9));
    // A successful call first fills the panel and the saved status, so the comparison below has
    // real contents that a failed call could spoil.
    ASSERT_EQ(show_file_info("there.bin"), zarp::status_ok);
    const auto before = screen.cells;
    const auto status_before = run.file_status.size;
    // Cleared so that the ENOENT checked below has to come from the failing call and not from
    // something earlier.
    errno = 0;
    EXPECT_EQ(show_file_info("not-there.bin"), zarp::status_failed);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(screen.cells == before);
    // The saved status still describes the last file that was shown, just as the screen does.
    EXPECT_EQ(run.file_status.size, status_before);
}

}  // namespace
