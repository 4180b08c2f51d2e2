// The system's text for an error number.
#pragma once

#include <string>

namespace zarp {

// strerror's text; "Error 0" when no error was left behind (errno 0).
std::string error_text(int error_number);

}  // namespace zarp
