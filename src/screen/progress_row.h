// Row 16 during the work: the overall progress of a cut or a join over all its pieces (the
// piece, the share of all bytes, the speed, the time left), and its totals once it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/run_state.h"

namespace zarp {

inline constexpr int progress_row = 16;
inline constexpr int progress_col = 3;
// Columns 3 to 78: every form of the row fits, whatever the sizes and durations.
inline constexpr std::size_t progress_cells = 76;

// The speed and the time left are shown once the work has gone on this long: before, the
// bytes of the first reads, mostly from the page cache, say little of what is to come.
inline constexpr std::int64_t estimate_after_ns = 250'000'000;

// The work begins: its clock starts. `bytes_total` is below 0 and `pieces_total` 0 when they
// are not known before the end. Shows nothing yet: the first piece does.
void start_progress(std::int64_t bytes_total, int pieces_total);

// Bytes the copy has handed on. The only call of the copy loops per read: it formats nothing.
inline void count_progress(std::size_t bytes) { run.progress.bytes_done += static_cast<std::int64_t>(bytes); }

// Piece `piece_no` begins (its bytes follow those counted so far): the row names it, shown
// through progress_display, at once on the live display. The plain display sees the row
// only at its waits for a key: present_screen() composes it there, and the end of the work
// (totals, or where it stopped) in any case.
void progress_at_piece(int piece_no);

// The running row now, from run.progress and progress_clock; nothing before the work began
// or once its totals are shown. The copy loops hand this to screen_catch_up, which calls it
// only just before the live display draws (about 30 times a second).
void show_progress_row();

// The work is done: the number of pieces, the bytes, the time taken and the mean speed, kept
// on the row for the rest of the run.
void show_progress_totals();

// A run that stopped in the middle of its work: the row as far as it got, without a time
// left. Nothing when the work never began or was done.
void show_progress_where_stopped();

// The running row for `progress` at `now_ns` (same clock as its started_ns), at most
// progress_cells cells: "Piece 7 of 33   21%   224 of 1024 MiB   812 MiB/s   1 s left". Without
// a total, the piece and the bytes alone: "Piece 3   96 MiB   812 MiB/s". The speed is the
// mean since the start; the time left assumes it goes on.
std::string running_progress_text(const Progress& progress, std::int64_t now_ns, bool with_time_left);

// The totals of finished work, its duration from started_ns to finished_ns:
// "33 pieces   1024 MiB in 1.3 s   780 MiB/s".
std::string progress_totals_text(const Progress& progress);

// How the modes show the row at a piece boundary: show_progress_row on the live display,
// unless a test puts a recorder in its place to read the row at every boundary.
using ProgressDisplay = void (*)();
extern ProgressDisplay progress_display;

// The clock of the row, monotonic_clock_ns unless a test sets the time itself.
using ProgressClock = std::int64_t (*)();
extern ProgressClock progress_clock;

}  // namespace zarp
