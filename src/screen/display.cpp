// The choice of display and the throttle on drawing.
#include "screen/display.h"

#include <ctime>
#include <unistd.h>

#include "os/signals.h"
#include "os/stream.h"
#include "screen/keyboard.h"
#include "screen/live_display.h"
#include "screen/plain_display.h"
#include "screen/progress_row.h"
#include "screen/screen_model.h"

namespace zarp {

namespace {

DisplayKind kind = DisplayKind::none;
std::uint64_t drawn_version = ~std::uint64_t{0};
std::int64_t last_look_ns = 0;  // when screen_catch_up last looked for a change

// At most about 30 drawings a second; the model changes far more often while copying.
constexpr std::int64_t draw_interval_ns = 33'000'000;

// The coarse clock: 7 ns a call here against 26 ns for the precise one, and it ticks every
// few milliseconds (at most 10), far below the drawing interval.
std::int64_t monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void draw_now()
{
    draw_live_display();
    drawn_version = screen.version;
    last_look_ns = monotonic_ns();
}

// The signal handler's part for the screen: the terminal and the keyboard as they were found.
void restore_screen_from_signal()
{
    restore_terminal_from_signal();
    restore_keyboard_from_signal();
}

}  // namespace

void start_display(int key_fd, bool quiet, int screen_fd)
{
    use_key_input(key_fd);
    kind = DisplayKind::plain;
    add_signal_cleanup(restore_screen_from_signal);
    if (quiet) kind = DisplayKind::quiet;
    else if (screen_fd != STDOUT_FILENO) kind = DisplayKind::quiet;  // unless the terminal takes it
    if (quiet) return;
    if (isatty(screen_fd) && start_live_display(key_fd, screen_fd)) kind = DisplayKind::live;
}

DisplayKind display_kind() { return kind; }

void present_screen()
{
    if (kind == DisplayKind::live) {
        draw_now();
    } else if (kind == DisplayKind::plain) {
        // Its piece boundaries left the running row to this moment (progress_row.h).
        show_progress_row();
        write_plain_screen();
    }
}

void screen_catch_up(void (*before_draw)())
{
    if (kind != DisplayKind::live) return;
    const std::int64_t now = monotonic_ns();
    if (now - last_look_ns < draw_interval_ns) return;
    last_look_ns = now;
    if (before_draw != nullptr) before_draw();
    // A resized terminal is drawn again even when the model has not changed (one long
    // piece): its old drawing may be cut or misplaced.
    if (screen.version != drawn_version || live_display_resized()) draw_now();
}

void screen_draw_if_changed()
{
    if (kind == DisplayKind::live && screen.version != drawn_version) draw_now();
}

void end_display()
{
    if (kind == DisplayKind::live) end_live_display();
    kind = DisplayKind::none;
}

void ring_bell()
{
    if (kind == DisplayKind::live) live_bell();
}

}  // namespace zarp
