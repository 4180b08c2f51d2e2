// The live display: the screen model drawn through ncursesw on the terminal.
#pragma once

namespace zarp {

// Starts curses on standard output, with its keys from `key_fd` (standard input, another
// terminal, or -1 for none); false when the terminal cannot be used.
// `terminal_fd` is the terminal drawn on (standard output unless a join writes its bytes
// there).
bool start_live_display(int key_fd, int terminal_fd);
// Draws the screen model laid out for the terminal's size now (see terminal_layout).
void draw_live_display();
// Whether the terminal's size differs from the one last drawn for.
bool live_display_resized();
// Leaves curses and restores the terminal (not for signal handlers).
void end_live_display();
// Restores the terminal from a signal handler: async-signal-safe calls only.
void restore_terminal_from_signal();
void live_bell();

}  // namespace zarp
