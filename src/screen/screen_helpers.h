// The small operations every screen is built from: a placed line, a run of one character,
// the framed message box, the error block and the triple beep.
#pragma once

#include <string>
#include <string_view>

#include "run/run_state.h"
#include "text/code_page.h"

namespace zarp {

void put_text_at(int row, int col, std::string_view text);
// last + 1 copies of the code page 437 character `ch` from (row, col).
void draw_hline(int row, int col, int last, unsigned char ch);
// A framed, blinking message centred on column 40 of `row`; waits for one key, returns it.
int message_box(int row, std::string_view text);
// The error block for a file that cannot be used, with the system's text for the failed
// call's `error_number`; rows 6 and 7, three bells. Returns 0.
int report_file_error(const std::string& name, int error_number);
// The error block of the failure that stopped a mode: report_file_error for a failed call;
// for a check of the run's own its line on row 6 (cut to the row), "Error with the file:
// <name>" on row 7 and three bells.
void show_failure(const Failure& failure);
void beep3();

// Writes the system's error line "<prefix>: <text for error_number>" and a line break: to
// the screen at the cursor and, when standard error is not a terminal and the display is
// not quiet, to standard error.
void write_error_line(std::string_view prefix, int error_number);

// printf into a string of any length.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Composes a line into run.message_text whose first conversion is %s for `name` (text from
// outside, made safe), followed by `values` for the other conversions. The name is cut,
// keeping its end, so that the line takes at most `cells` cells. Returns the line; both
// forms stay in run.composed_shown and run.composed_whole.
template <typename... Values>
const std::string& compose_with_name(std::size_t cells, const char* format, std::string_view name,
                                     Values... values)
{
    std::string shown = outside_text(name);
    run.message_text = format_text(format, shown.c_str(), values...);
    run.composed_whole = run.message_text;
    std::size_t have = text_cells(run.message_text);
    if (have > cells) {
        std::size_t excess = have - cells;
        std::size_t name_cells = text_cells(shown);
        shown = keep_end(shown, name_cells > excess ? name_cells - excess : 0);
        run.message_text = format_text(format, shown.c_str(), values...);
    }
    run.composed_shown = run.message_text;
    return run.message_text;
}

// A line into run.message_text of `format` with two %s for two outside names, made safe, in
// at most `cells` cells: when both do not fit, each keeps its end (a piece number, an
// extension), the shorter whole if it takes at most half the room left and the longer the
// rest. Returns the line.
const std::string& compose_with_two_names(std::size_t cells, const char* format, std::string_view first,
                                          std::string_view second);

// A line into run.message_text naming pieces `first` to `last` of `base`, from column 3:
// `one` (one %s) for a single piece, else `many` (two %s, the first and the last).
const std::string& compose_with_piece_run(const std::string& base, int first, int last, const char* one,
                                          const char* many);

// Cells a line placed at `col` may take without wrapping to the next row.
constexpr std::size_t cells_from(int col) { return static_cast<std::size_t>(81 - col); }

}  // namespace zarp
