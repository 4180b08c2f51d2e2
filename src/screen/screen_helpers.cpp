// Placed lines, horizontal runs, message boxes, the error block and the beep.
#include "screen/screen_helpers.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "os/error_text.h"
#include "run/package_names.h"
#include "os/write_all.h"
#include "screen/display.h"
#include "screen/keyboard.h"
#include "screen/plain_display.h"
#include "screen/screen_model.h"

namespace zarp {

std::string format_text(const char* format, ...)
{
    // One pass into a buffer on the stack serves every line of the screen; only a longer
    // text (a name of thousands of bytes) is formatted a second time, into the string.
    char line[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string text;
    if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
        text.assign(line, static_cast<std::size_t>(length));
    } else if (length > 0) {
        text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

const std::string& compose_with_two_names(std::size_t cells, const char* format, std::string_view first,
                                                 std::string_view second)
{
    std::string a = outside_text(first);
    std::string b = outside_text(second);
    run.message_text = format_text(format, a.c_str(), b.c_str());
    run.composed_whole = run.message_text;
    run.composed_shown = run.message_text;
    if (text_cells(run.message_text) <= cells) return run.message_text;

    const std::size_t fixed = text_cells(format_text(format, "", ""));
    const std::size_t room = cells > fixed ? cells - fixed : 0;
    std::size_t a_cells = text_cells(a);
    std::size_t b_cells = text_cells(b);
    const std::size_t half = room / 2;
    if (a_cells <= half) b_cells = room - a_cells;
    else if (b_cells <= room - half) a_cells = room - b_cells;
    else {
        a_cells = half;
        b_cells = room - half;
    }
    a = keep_end(a, a_cells);
    b = keep_end(b, b_cells);
    run.message_text = format_text(format, a.c_str(), b.c_str());
    run.composed_shown = run.message_text;
    return run.message_text;
}

const std::string& compose_with_piece_run(const std::string& base, int first, int last, const char* one,
                                          const char* many)
{
    const std::string first_name = compose_piece_name(base, first);
    if (first == last) return compose_with_name(cells_from(3), one, first_name);
    return compose_with_two_names(cells_from(3), many, first_name, compose_piece_name(base, last));
}

void put_text_at(int row, int col, std::string_view text)
{
    set_text_position(row, col);
    output_text(text);
}

void draw_hline(int row, int col, int last, unsigned char ch)
{
    // At most 79 characters, as the 80-byte line of the original screen held.
    int count = last + 1;
    if (count < 0) count = 0;
    if (count > 79) count = 79;
    put_text_at(row, col, cp437_text(std::string(static_cast<std::size_t>(count), static_cast<char>(ch))));
}

int message_box(int row, std::string_view text)
{
    int len = static_cast<int>(text_cells(text));
    int col = 40 - len / 2;
    set_text_color(11);
    put_text_at(row - 1, col - 2, cp437_text("\xDA"));
    put_text_at(row, col - 2, cp437_text("\xB3"));
    put_text_at(row + 1, col - 2, cp437_text("\xC0"));
    draw_hline(row - 1, col - 1, len + 1, 0xC4);
    draw_hline(row + 1, col - 1, len + 1, 0xC4);
    put_text_at(row - 1, col + len + 1, cp437_text("\xBF"));
    put_text_at(row, col + len + 1, cp437_text("\xB3"));
    put_text_at(row + 1, col + len + 1, cp437_text("\xD9"));
    set_text_color(31);
    put_text_at(row, col, text);
    set_text_color(11);
    return read_key();
}

void write_error_line(std::string_view prefix, int error_number)
{
    std::string line(prefix);
    line += ": ";
    line += outside_text(error_text(error_number));
    line += '\n';
    console_write(line);
    // Quiet leaves standard error to the result lines, which name the file as well.
    if (!isatty(STDERR_FILENO) && display_kind() != DisplayKind::quiet) (void)write_all(STDERR_FILENO, line);
}

int report_file_error(const std::string& name, int error_number)
{
    set_text_position(6, 3);
    write_error_line("* Error * ", error_number);
    put_text_at(7, 3, compose_with_name(cells_from(3), "Error with the file: %s", name));
    beep3();
    return 0;
}

void show_failure(const Failure& failure)
{
    if (failure.line.empty()) {
        report_file_error(failure.name, failure.error_number);
        return;
    }
    // The line ends on its own row, whatever it holds: past column 80 it would wrap into
    // row 7, and the line placed there would keep the wrapped characters in front of it.
    run.message_text = keep_start(failure.line, cells_from(3));
    put_text_at(6, 3, run.message_text);
    put_text_at(7, 3, compose_with_name(cells_from(3), "Error with the file: %s", failure.name));
    beep3();
}

void beep3() { console_write(format_text("%c%c%c", 7, 7, 7)); }

}  // namespace zarp
