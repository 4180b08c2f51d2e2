// The usage screen, the closing screen of a run, and the help and version texts.
#pragma once

#include <string_view>

namespace zarp {

// Shows the correct syntax over whatever is on the screen, waits for a key and ends the
// program with status 99 (a quiet display shows nothing and waits for nothing). Once the screen is gone, standard error gets `reason` (why the
// command line was refused; nothing when empty) and a pointer to --help, each as "zarp: ...".
[[noreturn]] void show_usage(std::string_view reason = {});

int show_closing_screen();

// What "zarp --help" prints on standard output: plain lines, no screen.
std::string_view help_text();

// What "zarp --version" prints.
inline constexpr std::string_view version_line = "zarp 1.1\n";

}  // namespace zarp
