// The system's text for an error number.
#pragma once

#include <string>

namespace zarp {

// strerror's text; "Error 0" when no error was left behind (errno 0).
std::string error_text(int error_number);

// Whether a call failed for want of descriptors or memory (EMFILE, ENFILE, ENOMEM): the
// system's trouble, which says nothing of the file it was trying, so that a file that
// could not be opened for it is never taken for a missing or unusable one.
bool lacks_resources(int error_number);

}  // namespace zarp
