// The usage screen, which ends the run, and the closing screen.
#include "main/usage.h"

#include <cstdlib>

#include "screen/display.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"

namespace zarp {

void show_usage()
{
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
    std::exit(status_failed);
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

}  // namespace zarp
