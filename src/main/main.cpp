// Zarp: cuts a file into numbered pieces and joins them back, on a full-screen text display.
#include <clocale>
#include <unistd.h>

#include "join/join_pieces.h"
#include "main/command_line.h"
#include "main/run_state.h"
#include "main/usage.h"
#include "os/write_all.h"
#include "screen/display.h"
#include "screen/plain_display.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"
#include "screen/status_screen.h"
#include "split/split_file.h"

using namespace zarp;

int main(int argc, char** argv)
{
    // Only the character set follows the user's locale: names are UTF-8 on this system.
    std::setlocale(LC_CTYPE, "");
    start_display();
    clear_screen();
    if (argc >= 6) show_usage();
    take_arguments(argc, argv);
    draw_status_screen();

    int status = status_failed;
    switch (run.mode_arg) {
    case 'F':
    case 'f': status = split_file(); break;
    case 'D':
    case 'd': status = join_pieces(); break;
    default: show_usage();
    }

    message_box(18, "Done, press any key!");
    show_closing_screen();
    clear_screen();
    show_cursor(1);
    put_text_at(1, 1, "Zarp 1.1, Goodbye!");
    // The goodbye is the last line on the user's own terminal, after the full screen is gone.
    end_display();
    (void)write_all(STDOUT_FILENO, "Zarp 1.1, Goodbye!\n");
    return status;
}
