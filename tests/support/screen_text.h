// Reading the plain screens of a run: a row from a column on, and the check that nothing a
// terminal would act on (control bytes, C1 controls, broken UTF-8) reached the output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/run_zarp.h"

namespace zarp_test {

// Characters of a UTF-8 text (continuation bytes do not count).
inline std::size_t cells_of(const std::string& text)
{
    std::size_t cells = 0;
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++cells;
    return cells;
}

// The row from column `col` (1-based) on; "" when the row is shorter.
inline std::string text_from(const std::string& row, int col)
{
    std::size_t i = 0;
    for (int skipped = 1; skipped < col; ++skipped) {
        if (i >= row.size()) return {};
        ++i;
        while (i < row.size() && (static_cast<unsigned char>(row[i]) & 0xC0) == 0x80) ++i;
    }
    return row.substr(i);
}

// The first screen of a run: the one shown at the "Done" box (or the usage screen's box).
inline std::vector<std::string> first_screen(const ZarpRun& run)
{
    auto screens = run.screens();
    return screens.empty() ? std::vector<std::string>(25) : screens.front();
}

// "" when `out` is well-formed UTF-8 holding no control byte but '\n' and '\f', no DEL and
// no C1 control; otherwise where the first offending byte is.
inline std::string raw_controls_in(const std::string& out)
{
    auto at = [&](std::size_t i, const char* what) {
        char line[96];
        std::snprintf(line, sizeof line, "%s at byte %zu (0x%02X)", what, i, static_cast<unsigned char>(out[i]));
        return std::string(line);
    };
    for (std::size_t i = 0; i < out.size();) {
        auto byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\n' && byte != '\f') || byte == 0x7F) return at(i, "control byte");
            ++i;
            continue;
        }
        std::size_t length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > out.size()) return at(i, "broken UTF-8");
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(out[i + k]) & 0xC0) != 0x80) return at(i, "broken UTF-8");
        if (byte == 0xC2 && static_cast<unsigned char>(out[i + 1]) < 0xA0) return at(i, "C1 control");
        i += length;
    }
    return {};
}

// Row 12 of a join whose `pieces` all agree with `checksum_file`, as the plain screen shows it.
inline std::string content_checked_row(int pieces, const std::string& checksum_file)
{
    const std::string count = pieces == 1 ? "1 piece agrees" : std::to_string(pieces) + " pieces agree";
    return "  Content checked: the " + count + " with " + checksum_file + ".";
}

}  // namespace zarp_test
