// The usage screen and the closing screen of a run.
#pragma once

namespace zarp {

// Shows the correct syntax over whatever is on the screen, waits for a key and ends the
// program with status 99.
[[noreturn]] void show_usage();

int show_closing_screen();

}  // namespace zarp
