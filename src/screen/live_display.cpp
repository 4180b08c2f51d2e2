// ncursesw rendering of the cell model: colours (or, with NO_COLOR, attributes in their
// place), blinking, box drawing, the cursor.
#include "screen/live_display.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <langinfo.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>
// terminfo names its capabilities as macros; two of them are names of the screen model.
#undef clear_screen
#undef cursor_visible

#include "os/write_all.h"
#include "screen/screen_model.h"
#include "screen/terminal_layout.h"

namespace zarp {

namespace {

// The terminal the screen is drawn on: standard output, or the controlling terminal.
int screen_fd = STDOUT_FILENO;

SCREEN* terminal = nullptr;
bool utf8_locale = false;
bool sixteen_colours = false;
bool colours = false;
termios saved_modes {};
bool have_saved_modes = false;
// What undoes curses on the terminal, prepared at start for the signal handler.
char restore_sequence[256];
std::size_t restore_length = 0;

void add_capability(const char* name)
{
    char* value = tigetstr(const_cast<char*>(name));
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return;
    std::size_t n = std::strlen(value);
    if (restore_length + n >= sizeof restore_sequence) return;
    std::memcpy(restore_sequence + restore_length, value, n);
    restore_length += n;
}

// DOS colours count blue as bit 0 and red as bit 2; curses the other way round.
short curses_colour(unsigned dos)
{
    unsigned low = dos & 7;
    unsigned swapped = ((low & 1) << 2) | (low & 2) | ((low & 4) >> 2);
    return static_cast<short>(swapped | (dos & 8));
}

// Pair numbers: with 16 colours one pair per combination, 1 + background * 16 + text;
// with 8, background * 8 + text with light grey on black as pair 0 (only 63 pairs exist),
// black on black taking its number 7.
short pair_for(unsigned text, unsigned background)
{
    if (sixteen_colours) return static_cast<short>(1 + background * 16 + text);
    short pair = static_cast<short>(curses_colour(background) * 8 + curses_colour(text & 7));
    if (pair == 7) return 0;
    if (pair == 0) return 7;
    return pair;
}

// The user's wish for no colours at all: NO_COLOR set and not empty, as the convention
// for command line programs has it. An empty NO_COLOR asks for nothing.
bool colours_refused()
{
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

void init_pairs()
{
    // Without start_color curses sends no colour at all, not even the terminal's default pair.
    if (colours_refused()) return;
    start_color();
    colours = has_colors() && COLORS >= 8;
    if (!colours) return;
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    sixteen_colours = COLORS >= 16 && COLOR_PAIRS >= 129;
    for (unsigned background = 0; background < 8; ++background)
        for (unsigned text = 0; text < (sixteen_colours ? 16u : 8u); ++text) {
            short pair = pair_for(text, background);
            if (pair != 0) init_pair(pair, curses_colour(text), curses_colour(background));
        }
}

chtype line_drawing(char32_t ch)
{
    switch (ch) {
    case U'─': return ACS_HLINE;
    case U'│': return ACS_VLINE;
    case U'┌': return ACS_ULCORNER;
    case U'┐': return ACS_URCORNER;
    case U'└': return ACS_LLCORNER;
    case U'┘': return ACS_LRCORNER;
    case U'┼': return ACS_PLUS;
    case U'├': return ACS_LTEE;
    case U'┤': return ACS_RTEE;
    case U'┬': return ACS_TTEE;
    case U'┴': return ACS_BTEE;
    case U'█': return ACS_BLOCK;
    case U'▒': return ACS_CKBOARD;
    case U'°': return ACS_DEGREE;
    case U'±': return ACS_PLMINUS;
    case U'•': return ACS_BULLET;
    default: return 0;
    }
}

// Blinking stays blinking. With eight colours a bright text colour is bold on its dark
// colour, as on a PC's text screen. Without colours (NO_COLOR, or a terminal that has none)
// the screen keeps its frames and layout and attributes stand in where colour told things
// apart: bright texts (the frames, headers and box frames in light cyan or white, the
// closing screen's light green) and red ones (the usage screen's error) are bold, and the
// blinking text of a message box is also reversed, as the box would otherwise look like
// any other framed line.
attr_t cell_attributes(const Cell& cell)
{
    attr_t attributes = A_NORMAL;
    const unsigned text = cell.color & 15;
    const bool blinking = cell.color >= 16;
    if (blinking) attributes |= A_BLINK;
    if (colours && !sixteen_colours && (text & 8)) attributes |= A_BOLD;
    if (!colours) {
        if ((text & 8) || (text & 7) == 4) attributes |= A_BOLD;
        if (blinking) attributes |= A_REVERSE;
    }
    return attributes;
}

void draw_cell(int y, int x, const Cell& cell)
{
    attr_t attributes = cell_attributes(cell);
    short pair = colours ? pair_for(cell.color & 15u, cell.background & 7u) : 0;
    if (utf8_locale) {
        wchar_t text[2] = {static_cast<wchar_t>(cell.ch), L'\0'};
        // A character the terminal draws wide, or cannot draw, would shift the row.
        if (wcwidth(text[0]) != 1) text[0] = L'?';
        cchar_t glyph;
        setcchar(&glyph, text, attributes, pair, nullptr);
        mvadd_wch(y, x, &glyph);
        return;
    }
    chtype glyph = cell.ch >= 0x20 && cell.ch < 0x7F ? static_cast<chtype>(cell.ch) : line_drawing(cell.ch);
    if (glyph == 0) glyph = '?';
    mvaddch(y, x, glyph | attributes | static_cast<chtype>(COLOR_PAIR(pair)));
}

// The terminal's size now, from the kernel; false when it cannot say.
bool terminal_size(int& height, int& width)
{
    winsize size {};
    if (ioctl(screen_fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    height = size.ws_row;
    width = size.ws_col;
    return true;
}

// Brings curses to the terminal's size. curses learns of a resize by itself only inside a
// key wait or a refresh, after the drawing that should already have used the new size.
void follow_terminal_size()
{
    int height = 0, width = 0;
    if (terminal_size(height, width) && (height != LINES || width != COLS)) resizeterm(height, width);
}

}  // namespace

bool start_live_display(int key_fd, int terminal_fd)
{
    screen_fd = terminal_fd;
    utf8_locale = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    have_saved_modes = tcgetattr(screen_fd, &saved_modes) == 0;
    // Curses reads its keys, and sets their modes (no echo while the work goes on), on the
    // terminal the keys come from: the controlling one when standard input is the data.
    FILE* keys = stdin;
    if (key_fd > STDIN_FILENO) {
        int own = ::fcntl(key_fd, F_DUPFD_CLOEXEC, 0);
        keys = own >= 0 ? ::fdopen(own, "r") : nullptr;
        if (keys == nullptr) keys = stdin;
    }
    // The screen goes to standard output, or to the terminal itself when standard output
    // carries a join's bytes.
    FILE* screen_file = stdout;
    if (screen_fd != STDOUT_FILENO) {
        int own = ::fcntl(screen_fd, F_DUPFD_CLOEXEC, 0);
        screen_file = own >= 0 ? ::fdopen(own, "w") : nullptr;
        if (screen_file == nullptr) return false;
    }
    terminal = newterm(nullptr, screen_file, keys);
    if (terminal == nullptr) return false;
    set_term(terminal);
    // Without cursor addressing (TERM=dumb, an editor's shell buffer) every row would land on
    // the same line; the plain display's screens are legible there.
    char* move_cursor = tigetstr(const_cast<char*>("cup"));
    if (move_cursor == nullptr || move_cursor == reinterpret_cast<char*>(-1)) {
        endwin();
        delscreen(terminal);
        terminal = nullptr;
        return false;
    }
    init_pairs();
    noecho();
    cbreak();
    keypad(stdscr, TRUE);
    set_escdelay(25);
    leaveok(stdscr, FALSE);
    add_capability("sgr0");
    add_capability("cnorm");
    add_capability("rmkx");
    add_capability("rmcup");
    return true;
}

void draw_live_display()
{
    if (terminal == nullptr) return;
    follow_terminal_size();
    const TerminalLayout layout = terminal_layout(LINES, COLS);
    // Whatever lies outside the screen (margins, the rows left out) is blank; curses sends
    // only what differs from what the terminal already shows.
    erase();
    if (!layout.notice.empty()) mvaddstr(0, 0, layout.notice.c_str());
    int cursor_y = -1;
    for (std::size_t i = 0; i < layout.rows.size(); ++i) {
        const int y = layout.top + static_cast<int>(i);
        const int row = layout.rows[i];
        for (int x = 0; x < layout.width; ++x) draw_cell(y, layout.left + x, cell_at(row, x + 1));
        if (row == screen.cursor_row) cursor_y = y;
    }
    curs_set(screen.cursor_visible ? 1 : 0);
    if (cursor_y >= 0 && screen.cursor_col <= layout.width) move(cursor_y, layout.left + screen.cursor_col - 1);
    refresh();
}

bool live_display_resized()
{
    int height = 0, width = 0;
    return terminal != nullptr && terminal_size(height, width) && (height != LINES || width != COLS);
}

void end_live_display()
{
    if (terminal == nullptr) return;
    // A run that finds itself in a background process group (its pipeline's producer ended
    // and the shell took the terminal back) would be stopped by SIGTTOU at endwin's restore
    // of the modes, and never end; held meanwhile, SIGTTOU is not sent and the restore goes
    // through.
    sigset_t terminal_output_stop {};
    sigset_t before {};
    sigemptyset(&terminal_output_stop);
    sigaddset(&terminal_output_stop, SIGTTOU);
    const bool held = pthread_sigmask(SIG_BLOCK, &terminal_output_stop, &before) == 0;
    // A terminal without an alternate screen (the Linux console, VT100s) keeps what was last
    // drawn after curses ends: the closing clear_screen must reach it before the goodbye.
    erase();
    move(0, 0);
    curs_set(1);
    refresh();
    endwin();
    if (held) (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    delscreen(terminal);
    terminal = nullptr;
}

void restore_terminal_from_signal()
{
    if (terminal == nullptr) return;
    (void)write_all_bytes(screen_fd, restore_sequence, restore_length);
    if (have_saved_modes) tcsetattr(screen_fd, TCSANOW, &saved_modes);
}

void live_bell()
{
    if (terminal != nullptr) beep();
}

}  // namespace zarp

// curses keeps a small search tree (through tsearch) for the whole life of the process and
// never frees it, and a newterm that fails (an unknown TERM) drops the screen record it
// allocated (new_prescr); the sanitizer build must not count those as the program's leaks.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:tsearch\nleak:new_prescr\n"; }
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
