// The plain display: the screen written as text to standard output at each wait for a key.
#pragma once

#include <string>

namespace zarp {

// 25 lines, row 1 first, trailing blanks removed, then a line holding only a form feed.
std::string plain_screen_text();
void write_plain_screen();

}  // namespace zarp
