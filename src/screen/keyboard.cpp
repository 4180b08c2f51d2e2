// Keys from curses, from a terminal in non-canonical mode, or as bytes from a pipe or file;
// function and cursor keys become 0 followed by their PC scan code, and a character typed
// at a terminal is one key however many bytes its encoding takes.
#include "screen/keyboard.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <poll.h>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "screen/display.h"
#include "text/code_page.h"

namespace zarp {

namespace {

int key_fd = STDIN_FILENO;
int pending_scan_code = -1;
int pending_byte = -1;  // read after a broken character: the first byte of the next key
termios saved_key_modes {};
volatile sig_atomic_t key_modes_changed = 0;

// How long the rest of an escape sequence may take to arrive after ESC, and the rest of a
// character after its first byte.
constexpr int escape_delay_ms = 25;

struct KeyCode {
    int curses_key;
    int scan_code;
};

constexpr KeyCode curses_keys[] = {
    {KEY_F(1), 0x3B}, {KEY_F(2), 0x3C}, {KEY_F(3), 0x3D}, {KEY_F(4), 0x3E},
    {KEY_F(5), 0x3F}, {KEY_F(6), 0x40}, {KEY_F(7), 0x41}, {KEY_F(8), 0x42},
    {KEY_F(9), 0x43}, {KEY_F(10), 0x44}, {KEY_F(11), 0x85}, {KEY_F(12), 0x86},
    {KEY_HOME, 0x47}, {KEY_UP, 0x48}, {KEY_PPAGE, 0x49}, {KEY_LEFT, 0x4B},
    {KEY_RIGHT, 0x4D}, {KEY_END, 0x4F}, {KEY_DOWN, 0x50}, {KEY_NPAGE, 0x51},
    {KEY_IC, 0x52}, {KEY_DC, 0x53},
};

struct Sequence {
    std::string_view after_escape;
    int scan_code;
};

// What common terminals send for the keys that have no character (xterm, VT220, Linux).
constexpr Sequence escape_sequences[] = {
    {"[A", 0x48}, {"[B", 0x50}, {"[C", 0x4D}, {"[D", 0x4B}, {"[H", 0x47}, {"[F", 0x4F},
    {"OA", 0x48}, {"OB", 0x50}, {"OC", 0x4D}, {"OD", 0x4B}, {"OH", 0x47}, {"OF", 0x4F},
    {"OP", 0x3B}, {"OQ", 0x3C}, {"OR", 0x3D}, {"OS", 0x3E},
    {"[1~", 0x47}, {"[2~", 0x52}, {"[3~", 0x53}, {"[4~", 0x4F}, {"[5~", 0x49},
    {"[6~", 0x51}, {"[7~", 0x47}, {"[8~", 0x4F},
    {"[11~", 0x3B}, {"[12~", 0x3C}, {"[13~", 0x3D}, {"[14~", 0x3E}, {"[15~", 0x3F},
    {"[17~", 0x40}, {"[18~", 0x41}, {"[19~", 0x42}, {"[20~", 0x43}, {"[21~", 0x44},
    {"[23~", 0x85}, {"[24~", 0x86}, {"[[A", 0x3B}, {"[[B", 0x3C}, {"[[C", 0x3D},
    {"[[D", 0x3E}, {"[[E", 0x3F},
};

// A key without a character: 0 now, its scan code on the next call.
int function_key(int scan_code)
{
    pending_scan_code = scan_code;
    return 0;
}

// One byte; -1 at the end of input or on an error.
int read_byte()
{
    if (pending_byte >= 0) {
        int byte = pending_byte;
        pending_byte = -1;
        return byte;
    }
    for (;;) {
        unsigned char byte;
        ssize_t got = ::read(key_fd, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool byte_follows_soon()
{
    pollfd ready {key_fd, POLLIN, 0};
    return poll(&ready, 1, escape_delay_ms) > 0;
}

// The key of a character beyond ASCII: its code page 437 code, as the PC's keyboard gave
// it; '?' for one that code page lacks.
int key_of_character(wchar_t ch)
{
    if (ch >= 0 && ch < 0x80) return static_cast<int>(ch);
    for (int code = 0x80; code <= 0xFF; ++code)
        if (cp437_to_unicode(static_cast<unsigned char>(code)) == static_cast<char32_t>(ch)) return code;
    return '?';
}

// The key of the character that `first` (0x80 or above) begins in the locale's encoding.
// A terminal sends a character's bytes together, so the rest is not waited for long; a
// character cut short is '?', and a byte that cannot continue it begins the next key. In a
// locale of one byte a character, and for a byte that begins none, the byte is the key.
int read_character_key(int first)
{
    if (MB_CUR_MAX == 1) return first;
    std::mbstate_t state {};
    char byte = static_cast<char>(first);
    for (int taken = 1;; ++taken) {
        wchar_t ch = 0;
        const std::size_t used = std::mbrtowc(&ch, &byte, 1, &state);
        if (used == static_cast<std::size_t>(-1)) {
            if (taken == 1) return first;
            pending_byte = static_cast<unsigned char>(byte);
            return '?';
        }
        if (used != static_cast<std::size_t>(-2)) return key_of_character(ch);
        if (taken == MB_LEN_MAX || !byte_follows_soon()) return '?';
        const int next = read_byte();
        if (next < 0) return '?';
        byte = static_cast<char>(next);
    }
}

int read_terminal_key()
{
    int byte = read_byte();
    if (byte >= 0x80) return read_character_key(byte);
    if (byte != 27) return byte < 0 ? 0 : byte;
    std::string sequence;
    while (sequence.size() < 6 && byte_follows_soon()) {
        int next = read_byte();
        if (next < 0) break;
        sequence += static_cast<char>(next);
        bool final_byte = sequence.size() >= 2 && ((next >= 'A' && next <= 'Z') || next == '~');
        if (final_byte && sequence != "[[") break;
    }
    if (sequence.empty()) return 27;
    for (const auto& known : escape_sequences)
        if (sequence == known.after_escape) return function_key(known.scan_code);
    return function_key(0);
}

// Non-canonical, no echo; Ctrl-C still raises SIGINT.
int read_key_from_terminal()
{
    termios modes {};
    if (tcgetattr(key_fd, &modes) != 0) return read_terminal_key();
    saved_key_modes = modes;
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    tcsetattr(key_fd, TCSANOW, &modes);
    key_modes_changed = 1;
    int key = read_terminal_key();
    tcsetattr(key_fd, TCSANOW, &saved_key_modes);
    key_modes_changed = 0;
    return key;
}

// get_wch, not getch: getch hands over each byte of a character as a key of its own.
int read_key_from_curses()
{
    for (;;) {
        wint_t key = 0;
        const int got = get_wch(&key);
        if (got == ERR) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (got == OK) return key_of_character(static_cast<wchar_t>(key));
        if (key == KEY_RESIZE) {
            present_screen();
            continue;
        }
        for (const auto& known : curses_keys)
            if (static_cast<int>(key) == known.curses_key) return function_key(known.scan_code);
        return function_key(0);
    }
}

}  // namespace

void use_key_input(int fd)
{
    key_fd = fd;
    pending_scan_code = -1;
    pending_byte = -1;
}

int read_key()
{
    // Quiet: no screen shows a box, and standard input may be a script's data or its user's.
    if (display_kind() == DisplayKind::quiet) return 0;
    present_screen();
    if (pending_scan_code >= 0) {
        int code = pending_scan_code;
        pending_scan_code = -1;
        return code;
    }
    if (!isatty(key_fd)) {
        int byte = read_byte();
        return byte < 0 ? 0 : byte;
    }
    // Keys from a terminal while the screens go to a file or a pipe: nobody sees the box
    // that waits, so nobody would know to press a key (`zarp f s p 1024 > log.txt`).
    if (display_kind() == DisplayKind::plain && !isatty(STDOUT_FILENO)) return 0;
    if (display_kind() == DisplayKind::live) return read_key_from_curses();
    return read_key_from_terminal();
}

void discard_typed_keys()
{
    pending_scan_code = -1;
    pending_byte = -1;
    if (!isatty(key_fd)) return;
    // curses holds keys of its own beside the terminal's queue; flushinp empties both.
    if (display_kind() == DisplayKind::live) flushinp();
    else (void)tcflush(key_fd, TCIFLUSH);
}

void restore_keyboard_from_signal()
{
    if (key_modes_changed) tcsetattr(key_fd, TCSANOW, &saved_key_modes);
}

}  // namespace zarp
