// Showing the screen model: live through ncursesw when standard output is a terminal,
// plain screen dumps otherwise, or nothing at all when asked to be quiet. Chosen once, at
// start.
#pragma once

namespace zarp {

// none: not started yet, or ended. quiet: the model is kept as ever, but nothing of it
// reaches the terminal or standard output, and no wait for a key waits or reads one.
enum class DisplayKind { none, live, plain, quiet };

// Picks and starts the display, quiet when told, else from whether `screen_fd` is a
// terminal: live there, plain screen dumps when it is standard output and not a terminal,
// nothing at all when it is another descriptor that is no terminal or -1 (a join whose
// bytes go to standard output draws on the controlling terminal, or nowhere). Registers the restoring of the terminal with the signal handler
// (os/signals.h). Keys come from `key_fd`: standard input, the controlling terminal when
// standard input carries the data, or -1 for none (every wait for a key then returns at
// once).
void start_display(int key_fd = 0, bool quiet = false, int screen_fd = 1);
DisplayKind display_kind();

// Brings the display up to date now (before a wait for a key).
void present_screen();

// Called during long work, after each buffer or piece and whenever the main thread has
// waited for the workers: draws at most about 30 times a second, and only when the model
// changed since the last drawing. It reads the coarse clock, about 7 ns. `before_draw`, when
// given, is called just before such a moment, to put lines that change with every buffer (a
// running count) on the screen only as often as they can be seen.
void screen_catch_up(void (*before_draw)() = nullptr);

// Draws the live display now when the model changed since the last drawing, whatever the
// throttle says: before the work waits for a stream whose next byte may be long in coming.
void screen_draw_if_changed();

// Leaves the full screen and restores the terminal; safe to call more than once.
void end_display();

// Sounds the terminal's bell (live display only).
void ring_bell();

}  // namespace zarp
