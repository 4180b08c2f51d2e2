// The small operations every screen is built from: a placed line, a run of one character,
// the framed message box, the error block and the triple beep.
#pragma once

#include <string>
#include <string_view>

namespace zarp {

void put_text_at(int row, int col, std::string_view text);
// last + 1 copies of the code page 437 character `ch` from (row, col).
void draw_hline(int row, int col, int last, unsigned char ch);
// A framed, blinking message centred on column 40 of `row`; waits for one key, returns it.
int message_box(int row, std::string_view text);
// The error block for a file that cannot be used, with the system's text for errno; rows 6
// and 7, three bells. Returns 0; callers return 99 themselves.
int report_file_error(const std::string& name);
void beep3();

// Writes the system's error line: to the screen at the cursor and, when standard error is
// not a terminal, to standard error too. `prefix` comes before ": " and the error text.
void write_error_line(std::string_view prefix, int error_number);

// Formats a line into run.message_text, cutting `name` (text from outside) so that the
// line takes at most `cells` cells; `format` has one %s, for the name. Returns the line.
const std::string& compose_with_name(std::size_t cells, const char* format,
                                     std::string_view name);

}  // namespace zarp
