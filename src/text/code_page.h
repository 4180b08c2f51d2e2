// Characters: code page 437 glyphs, UTF-8, and the bounding of text that comes from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarp {

// The Unicode character of a code page 437 byte; 0x00-0x1F and 0x7F give their glyphs
// (0x07 is U+2022, 0x1B is U+2190).
char32_t cp437_to_unicode(unsigned char byte);

// A text of code page 437 bytes as UTF-8 (the program's own frame characters).
std::string cp437_text(std::string_view bytes);

// Appends one character as UTF-8.
void append_utf8(std::string& out, char32_t ch);

// The characters of a text: valid UTF-8 sequences decode to their character; any byte
// that is not part of one decodes as its CP437 glyph; control characters (0x01-0x1F, 0x7F)
// decode as their CP437 glyph unless `keep_line_ends` leaves "\n" and "\r" as they are.
std::vector<char32_t> decode_text(std::string_view text, bool keep_line_ends);

// Text from outside (names, directories, system messages) made safe to place: every control
// character and every invalid byte becomes its CP437 glyph, so it takes one cell and never
// moves the position.
std::string outside_text(std::string_view raw);

// Cells a safe text takes (one per character).
std::size_t text_cells(std::string_view text);

// A safe text cut to at most `cells` cells; when cut, "..." and its end stay visible.
std::string keep_end(std::string_view text, std::size_t cells);

// A safe text cut to its first `cells` cells.
std::string keep_start(std::string_view text, std::size_t cells);

}  // namespace zarp
