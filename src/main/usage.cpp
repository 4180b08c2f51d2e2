// The usage screen, which ends the run, the closing screen, and the help text.
#include "main/usage.h"

#include <cstdlib>

#include "run/outcome.h"
#include "screen/display.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"

namespace zarp {

void show_usage(std::string_view reason)
{
    if (!reason.empty()) note_failure(reason);
    note_failure("Try 'zarp --help' for more information.");
    set_text_color(4);
    put_text_at(9, 2, "*** ERROR ***");
    put_text_at(11, 2, "The correct syntax is: zarp ['F' or 'D'] [source] [destination] [size in K]");
    put_text_at(13, 2, "Example for fragmenting  :  zarp f myprog.exe mybackup 720");
    put_text_at(14, 2, "Example for defragmenting:  zarp d mybackup myprog.exe");
    message_box(20, "Press any key!");
    set_text_color(7);
    set_background_color(0);
    clear_screen();
    show_cursor(1);
    end_display();
    print_outcome();
    std::exit(status_usage);
}

int show_closing_screen()
{
    set_background_color(0);
    clear_screen();
    set_text_color(10);
    put_text_at(2, 3, "Thanks for using this file fragmenting utility.");
    put_text_at(20, 3, "Zarp 1.1");
    message_box(24, "Press any key!");
    set_text_color(7);
    return 0;
}

// Kept in step with the manual page (man/zarp.1) and the README's "Using it".
std::string_view help_text()
{
    return "Usage: zarp f SOURCE BASE SIZE\n"
           "       zarp d BASE OUTPUT\n"
           "f (or F) cuts SOURCE into the pieces BASE.1, BASE.2, ... of SIZE each and\n"
           "writes the record BASE.CRC; d (or D) joins BASE.1, BASE.2, ... into OUTPUT and\n"
           "checks it against BASE.CRC. Both work on a full-screen text display.\n"
           "\n"
           "SIZE is digits with an optional unit letter in either case: K (1024 bytes, the\n"
           "default), M (1024 K) or G (1024 M); from 1K to 2147483647K.\n"
           "\n"
           "Examples:\n"
           "  zarp f myprog.exe mybackup 720   pieces of 720 K: mybackup.1, mybackup.2, ...\n"
           "  zarp d mybackup myprog.exe       joins them back into myprog.exe\n"
           "\n"
           "  -h, --help      show this help and exit\n"
           "  -V, --version   show the version and exit\n"
           "\n"
           "Exit status: 0 when the work is done; 99 after an error, a bad command line or a\n"
           "join that differs from its record; 128 + n when signal n ended the run.\n"
           "\n"
           "The manual: man zarp (in the source tree: man -l man/zarp.1)\n";
}

}  // namespace zarp
