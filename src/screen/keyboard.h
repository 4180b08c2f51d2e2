// One key at a time, without echo, from standard input.
#pragma once

namespace zarp {

// Waits for a key and returns its code 0-255. A key without a character gives 0, and the
// next call returns its PC scan code at once. A character typed at a terminal is one key
// however many bytes the locale's encoding gives it: its code page 437 code, or '?' when
// that code page has none. When standard input is not a terminal, each byte is one key,
// and at the end of the input every call returns 0 at once. When it is one but the plain
// screens go to a file or pipe, where nobody sees them, every call returns 0 at once. On a
// quiet display every call returns 0 at once without reading.
int read_key();

// Where keys come from: standard input unless told otherwise (tests hand a pipe).
void use_key_input(int fd);

// Forgets the keys typed at a terminal and not read yet, so that the next wait is for a key
// pressed after it is shown. Keys from a pipe or a file are kept: they were meant for it.
void discard_typed_keys();

}  // namespace zarp

namespace zarp {

// Puts back the terminal modes a key wait changed: async-signal-safe.
void restore_keyboard_from_signal();

}  // namespace zarp
