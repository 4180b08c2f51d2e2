// The usage screen, which ends the run, the closing screen, and the help text.
#include "main/usage.h"

#include <cstdlib>

#include "run/outcome.h"
#include "screen/display.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"

namespace zarp {

// Never returns. The failure lines are stored first, the syntax is drawn and held until a key,
// then the display ends, the lines are printed and the process exits. main relies on this: after a
// refusal it has no branch of its own, so a line with too many operands never reaches
// take_arguments, and an unusable one never reaches run_mode.
void show_usage(std::string_view reason)
{
    // Failures are printed in the order they were noted, so the reason precedes the pointer to
    // --help: "zarp x" gives "zarp: unknown mode: 'x' (F cuts a file, D joins its pieces)", then
    // the line below.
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
    // The display must end before print_outcome, or the stored lines would go out while the full
    // screen is still up.
    end_display();
    print_outcome();
    // std::exit does not unwind the stack, so destructors of main's locals do not run; whatever
    // the terminal needs restored has to happen above.
    std::exit(status_usage);
}

// Leaves the display running: main still clears the screen, writes its goodbye and calls
// end_display afterwards. The result is 0 on every path and main ignores it.
int show_closing_screen()
{
    set_background_color(0);
    clear_screen();
    set_text_color(10);
    put_text_at(2, 3, "Thanks for using this file fragmenting utility.");
    put_text_at(20, 3, "Zarp 1.1");
    message_box(24, "Press any key!");
    // Sets the colour back from 10, so that main's goodbye line is not drawn in this screen's
    // colour.
    set_text_color(7);
    return 0;
}

// Kept in step with the manual page (man/zarp.1) and the README's "Using it".
std::string_view help_text()
{
    // Adjacent literals join into one with nothing between them, so each line carries its own \n.
    // The view points at static storage and stays valid for the whole run. The limits 1K to
    // 2147483647K and 1 to 32 also stand in the refusals of command_line.cpp and must change
    // together. 4194303K is 4294966272 bytes, the last whole K below FAT32's limit of 4294967295.
    return "Usage: zarp [OPTION]... f SOURCE BASE SIZE\n"
           "       zarp [OPTION]... d BASE OUTPUT\n"
           "f (or F, or a word that begins with it) cuts SOURCE into the pieces BASE.1,\n"
           "BASE.2, ... of SIZE each, then writes the checksum file BASE.sha256 (a line per\n"
           "piece, for sha256sum -c) and the record BASE.CRC (the count of pieces, the size\n"
           "and the name of SOURCE). d (or D) joins BASE.1, BASE.2, ... into OUTPUT and\n"
           "checks it against BASE.CRC and BASE.sha256. Both show a full-screen text display\n"
           "(plain screens when standard output is not a terminal) and end with result\n"
           "lines \"zarp: ...\": the summary on standard output, each error on standard error.\n"
           "\n"
           "SOURCE - is standard input, OUTPUT - standard output. A folder (dir/) as BASE\n"
           "or OUTPUT takes the name from the source: zarp f SOURCE dir/ SIZE cuts into\n"
           "dir/NAME.1, ...; zarp d BASE dir/ joins into dir/NAME, NAME being the source's\n"
           "file name (in d, as the record holds it).\n"
           "\n"
           "SIZE is digits with an optional unit letter in either case: K (1024 bytes, the\n"
           "default), M (1024 K) or G (1024 M); from 1K to 2147483647K. 4194303K is the\n"
           "largest piece a FAT32 file can hold.\n"
           "\n"
           "Options, before or after the mode word or among the names:\n"
           "  -q, --quiet     no screens and no waits for a key: only the result lines\n"
           "  -r, --recovery=N  f only: also write N recovery pieces BASE.R1 ... for each\n"
           "                  group of up to 256-N pieces (N 1 to 32); d rebuilds any N lost\n"
           "                  or damaged pieces of a group from them\n"
           "  -h, --help      show this help and exit\n"
           "  -V, --version   show the version and exit\n"
           "  --              ends the options: a name after it may begin with -\n"
           "NO_COLOR set and not empty: the screen without colours.\n"
           "\n"
           "Examples:\n"
           "  zarp f myprog.exe mybackup 720   pieces of 720 K: mybackup.1, mybackup.2, ...\n"
           "  zarp d mybackup myprog.exe       joins them back into myprog.exe\n"
           "The record keeps no modes, dates or folders; tar keeps them:\n"
           "  tar cf - project | zarp -q f - backup 700M\n"
           "  zarp -q d backup - | tar xf -\n"
           "\n"
           "Exit status:\n"
           "  0        done, and checked where there was something to check against\n"
           "  1        the package is not whole or not proven (a piece missing or differing,\n"
           "           a size or count that differs, nothing to check against)\n"
           "  2        trouble with a file or the system (it could not be read, written or\n"
           "           created, a refusal that protects data, a full disk, another zarp\n"
           "           working on the same package)\n"
           "  99       the command line is wrong\n"
           "  128 + n  stopped by signal n\n"
           "\n"
           "The manual: man zarp (in the source tree: man -l man/zarp.1)\n";
}

}  // namespace zarp
