// The plain display: the screen written as text to standard output at each wait for a key.
#pragma once

#include <string>
#include <string_view>

namespace zarp {

// 25 lines, row 1 first, trailing blanks removed, then a line holding only a form feed.
std::string plain_screen_text();
void write_plain_screen();

// Writes all of `text` to a descriptor, retrying short writes and EINTR; false on failure.
bool write_all(int fd, std::string_view text);

}  // namespace zarp
