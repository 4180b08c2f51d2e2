// The header and STATUS frames, the file panel, the free-space figure and the percentage.
#include "screen/status_screen.h"

#include <algorithm>
#include <cerrno>

#include "run/run_state.h"
#include "os/clock.h"
#include "os/file_info.h"
#include "text/code_page.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"

namespace zarp {

namespace {

// Inside the STATUS frame: columns 3 to 78.
constexpr std::size_t panel_cells = 76;

// The join shows each piece's percentage on row 23 from column 60 (show_percent): its file
// line ends by column 58, one blank before it.
constexpr int percent_col = 60;
constexpr std::size_t panel_cells_beside_percent = percent_col - 1 - 3;

bool percent_beside_panel() { return run.mode_arg == 'd' || run.mode_arg == 'D'; }

std::string frame_line(char left, std::string_view middle, char right)
{
    // Appended in place: g++ 12 at -O2 takes the chain of temporaries for an overlapping
    // copy (-Wrestrict) and the Release build stops.
    std::string line;
    line.reserve(middle.size() + 2);
    line += left;
    line += middle;
    line += right;
    return cp437_text(line);
}

std::string repeated(std::size_t n, char ch) { return std::string(n, ch); }

}  // namespace

void draw_status_screen() { draw_status_screen_at(clock_now()); }

void draw_status_screen_at(std::time_t moment)
{
    set_background_color(3);
    set_text_color(11);
    clear_screen();
    show_cursor(0);

    const std::string top = frame_line('\xDA', repeated(76, '\xC4'), '\xBF');
    const std::string side = frame_line('\xB3', repeated(76, ' '), '\xB3');
    const std::string bottom = frame_line('\xC0', repeated(76, '\xC4'), '\xD9');
    const std::string status_top =
        frame_line('\xDA', repeated(34, '\xC4') + "STATUS" + repeated(36, '\xC4'), '\xBF');
    put_text_at(1, 2, top);
    put_text_at(2, 2, side);
    put_text_at(3, 2, bottom);
    put_text_at(22, 2, status_top);
    put_text_at(23, 2, side);
    put_text_at(24, 2, side);
    put_text_at(25, 2, bottom);

    run.blank_78.assign(78, ' ');
    run.blank_74.assign(74, ' ');
    run.start_date = date_text(moment);
    run.start_time = time_text(moment);

    set_text_color(15);
    put_text_at(2, 4, "Start:");
    put_text_at(2, 11, run.start_time);
    put_text_at(2, 25, "Zarp version 1.1");
    put_text_at(2, 70, run.start_date);
}

int show_file_info(const std::string& path)
{
    // Zarp never changes its directory, so one getcwd serves the run; one for every piece
    // cost about 3 % of a join of 999 pieces of 64K.
    if (run.cwd_text.empty()) run.cwd_text = current_directory();
    FileStatus status;
    if (!query_file_status(path, status)) return status_failed;
    show_file_panel(path, status);
    return status_ok;
}

void show_file_panel(const std::string& path, const FileStatus& status)
{
    if (run.cwd_text.empty()) run.cwd_text = current_directory();
    run.file_status = status;

    put_text_at(23, 3, run.blank_74);
    put_text_at(24, 3, run.blank_74);

    // A long name and a long directory share the panel; each keeps its end visible, the
    // directory at least 16 cells of it.
    std::string name = outside_text(path);
    std::string folder = outside_text(run.cwd_text);
    const std::size_t fixed = text_cells(format_text("File:  Drive %c: Directory: ", status.drive));
    const std::size_t room = (percent_beside_panel() ? panel_cells_beside_percent : panel_cells) - fixed;
    std::size_t name_cells = text_cells(name);
    std::size_t folder_cells = text_cells(folder);
    if (name_cells + folder_cells > room) {
        std::size_t folder_room = std::max(room > name_cells ? room - name_cells : 0,
                                           std::min<std::size_t>(folder_cells, 16));
        folder = keep_end(folder, folder_room);
        name = keep_end(name, room - text_cells(folder));
    }
    run.message_text = format_text("File: %s Drive %c: Directory: %s", name.c_str(), status.drive,
                                   folder.c_str());
    put_text_at(23, 3, run.message_text);
    show_size_line();
}

void show_size_line()
{
    run.message_text = format_text("Size: %lld bytes  Created: %s",
                                   static_cast<long long>(run.file_status.size),
                                   calendar_text(run.file_status.time_stamp).c_str());
    // The whole panel row: a stream's line shrinks when the bytes read are fewer digits than
    // the size its status gave, and the end of the longer line must not stay.
    const std::size_t cells = text_cells(run.message_text);
    if (cells < panel_cells) run.message_text.append(panel_cells - cells, ' ');
    run.message_text += '\n';
    put_text_at(24, 3, run.message_text);
}

FreeSpaceQuery free_space_query = free_space_for;

std::int64_t free_disk_space(const std::string& output_path) { return free_space_query(output_path); }

void show_free_space(int row, const std::string& output_path, std::int64_t pending)
{
    run.free_bytes = std::max<std::int64_t>(free_disk_space(output_path) - pending, 0);
    run.free_space_row = row;
    run.free_space_path = output_path;
    // The field holds the widest figure, 19 digits of a 64-bit count.
    run.message_text = format_text("Free disk space: %-19lld", static_cast<long long>(run.free_bytes));
    put_text_at(row, 3, run.message_text);
}

void show_free_space_again()
{
    if (run.free_space_row == 0) return;
    show_free_space(run.free_space_row, run.free_space_path);
}

void show_piece_being_cut(const std::string& piece_name)
{
    compose_with_name(cells_from(3), "Fragmenting to file: %s", piece_name);
    const std::size_t cells = text_cells(run.message_text);
    if (cells < cells_from(3)) run.message_text.append(cells_from(3) - cells, ' ');
    put_text_at(21, 3, run.message_text);
}

std::int64_t percent_of(std::int64_t done, std::int64_t size)
{
    if (size <= 0) return 100;
    // 100 * done / size rounded half up, exactly: floor((200 * done + size) / (2 * size)).
    __extension__ using Wide = __int128;
    Wide numerator = Wide{200} * done + size;
    Wide denominator = Wide{2} * size;
    Wide quotient = numerator / denominator;
    if (numerator < 0 && numerator % denominator != 0) --quotient;
    return static_cast<std::int64_t>(quotient);
}

void show_percent(std::int64_t done, std::int64_t size)
{
    run.message_text = format_text("Percent done: %3lld%%", static_cast<long long>(percent_of(done, size)));
    put_text_at(23, percent_col, run.message_text);
}

}  // namespace zarp
