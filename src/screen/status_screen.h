// The working screen: header and STATUS frames, the file panel, free space, percentage.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "os/file_info.h"

namespace zarp {

void draw_status_screen();
// The frames and header with the start time and date of `moment` (draw_status_screen
// passes the clock's now).
void draw_status_screen_at(std::time_t moment);

// status_ok after showing the file on rows 23 and 24 and taking its status into
// run.file_status; status_failed when its status cannot be had (the screen is left
// untouched, errno set). In the D mode the file line ends by column 58: the piece's
// percentage follows from column 60.
int show_file_info(const std::string& path);

// The panel for a file whose status is already known (a stream opened as "-" has no name to
// look up): takes `status` into run.file_status and shows `name` on rows 23 and 24.
void show_file_panel(const std::string& name, const FileStatus& status);

// Row 24 again from run.file_status, the whole row inside the frame: the size of a source
// whose size is only known once it has been read grows there while it is cut, and takes
// the place of the size its status gave.
void show_size_line();

// Free bytes of the filesystem that receives `output_path`, from free_space_query.
std::int64_t free_disk_space(const std::string& output_path);

// How the free space is measured: free_space_for, unless a test hands figures of its own
// (a shared disk changes under a test as other programs write to it).
using FreeSpaceQuery = std::int64_t (*)(const std::string& output_path);
extern FreeSpaceQuery free_space_query;

// "Free disk space: N" on `row` from column 3, its whole field written so that a shorter
// figure leaves no digit of the one before. N is the free space for `output_path` less
// `pending`, the bytes already handed to the output that its buffer still holds (they take
// the disk once written out); never below 0. Kept in run.free_bytes, with the row and path
// for show_free_space_again.
void show_free_space(int row, const std::string& output_path, std::int64_t pending = 0);

// Measures and shows the free space again on the row and for the path last shown, once the
// outputs are closed (before the "Done" box); nothing when no figure was shown this run.
void show_free_space_again();

// "Fragmenting to file: <name>" on row 21 from column 3, the name cut to the row, and the
// rest of the row blank: a cut that stops shows the piece it stopped at after later ones,
// and "p.5" drawn over "p.10" must not read "p.50".
void show_piece_being_cut(const std::string& piece_name);

// "Percent done: %3d%%" at row 23, column 60; halves round upward; a size of 0 shows 100.
void show_percent(std::int64_t done, std::int64_t size);
// The whole percent, 100 * done / size rounded half up; 100 for a size of 0.
std::int64_t percent_of(std::int64_t done, std::int64_t size);

}  // namespace zarp
