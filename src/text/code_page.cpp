// Code page 437 glyphs, UTF-8 decoding and encoding, and bounding text from outside.
#include "text/code_page.h"

#include <array>

namespace zarp {

// Unicode for every byte of code page 437, with the glyphs of the control codes.
static constexpr std::array<char32_t, 256> cp437 = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The index is an unsigned char and the table has 256 entries, so no byte can reach outside it.
char32_t cp437_to_unicode(unsigned char byte) { return cp437[byte]; }

// Picks the shortest form by range and splits the value into six-bit groups, highest first. U+2022
// falls in the three-byte range and gives E2 80 A2. The value itself is not checked, so callers
// must pass a real character, as the table and decode_text do.
void append_utf8(std::string& out, char32_t ch)
{
    if (ch < 0x80) {
        out += static_cast<char>(ch);
    } else if (ch < 0x800) {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
        out += static_cast<char>(0xE0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (ch >> 18));
        out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    }
}

std::string cp437_text(std::string_view bytes)
{
    std::string out;
    // Reading each byte as unsigned char keeps 0x80 and above from turning negative where char is
    // signed.
    for (unsigned char byte : bytes) append_utf8(out, cp437_to_unicode(byte));
    return out;
}

// Length of the valid UTF-8 sequence at text[i] and its character; 0 when the byte does
// not start one (overlong forms, surrogates and values past U+10FFFF are not valid).
static std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& ch)
{
    // Offsets count from i and are not bounds-checked: the caller guarantees i is inside the text,
    // and the length test below covers the rest.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char lead = byte(0);
    std::size_t length;
    // The smallest value that needs this many bytes; a decoded value below it is an overlong form.
    char32_t min;
    if (lead < 0x80) {
        ch = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, ch = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, ch = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, ch = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end when the text stops in
    // mid-sequence.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        ch = (ch << 6) | (byte(k) & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum of 0x80, and ED A0 80 decodes to the surrogate 0xD800;
    // both are refused. On a 0 return ch may hold a partial value, so the caller has to replace
    // it.
    if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return 0;
    return length;
}

static bool is_control(char32_t ch) { return ch < 0x20 || ch == 0x7F; }

std::vector<char32_t> decode_text(std::string_view text, bool keep_line_ends)
{
    std::vector<char32_t> chars;
    // A character takes at least one byte, so the byte count is an upper bound and the vector
    // never regrows.
    chars.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t ch;
        std::size_t length = utf8_sequence(text, i, ch);
        if (length == 0) {
            // Only the one byte is consumed, so decoding resumes right after it: in C3 28 the C3
            // becomes U+251C and the "(" is still read as itself.
            ch = cp437_to_unicode(static_cast<unsigned char>(text[i]));
            length = 1;
        } else if (is_control(ch) && !(keep_line_ends && (ch == '\n' || ch == '\r'))) {
            // A NUL also lands here and becomes a space, the table's entry for 0.
            ch = cp437_to_unicode(static_cast<unsigned char>(ch));
        } else if (ch >= 0x80 && ch < 0xA0) {
            // C1 controls: a terminal would act on them, so they show as a stand-in.
            ch = U'?';
        }
        chars.push_back(ch);
        i += length;
    }
    return chars;
}

// Line ends are not kept, so "\r" becomes U+266A and "\n" becomes U+25D9. The table holds no
// control characters, so the result has none either, and passing it through again changes nothing.
std::string outside_text(std::string_view raw)
{
    std::string out;
    for (char32_t ch : decode_text(raw, false)) append_utf8(out, ch);
    return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which equals the character count
// only for valid UTF-8.
std::size_t text_cells(std::string_view text)
{
    std::size_t cells = 0;
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++cells;
    return cells;
}

std::string keep_end(std::string_view text, std::size_t cells)
{
    std::size_t have = text_cells(text);
    if (have <= cells) return std::string(text);
    // No room for the dots plus any text. This also keeps cells - 3 below from wrapping around.
    if (cells <= 3) return std::string(cells, '.');
    // With 10 characters and 8 cells, 5 are dropped and the last 5 follow the three dots.
    std::size_t drop = have - (cells - 3);
    std::size_t i = 0;
    while (drop > 0) {
        // Steps over a lead byte, then its continuation bytes, so the cut never splits a
        // character.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --drop;
    }
    return "..." + std::string(text.substr(i));
}

std::string keep_start(std::string_view text, std::size_t cells)
{
    std::size_t end = 0;
    // Stops at the lead byte of the first character too many, so the last kept one retains its
    // continuation bytes. A shorter text is returned whole, and 0 cells gives an empty string.
    for (std::size_t taken = 0; end < text.size(); ++end)
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && ++taken > cells) break;
    return std::string(text.substr(0, end));
}

}  // namespace zarp
