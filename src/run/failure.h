// The one way a mode stops on a failure: what is open is closed, the error rows say why.
#pragma once

#include <string>

namespace zarp {

// After a failed call: closes the run's streams (their closes can only repeat the failure
// already shown), shows the error block for `name` with the call's `error_number` and notes
// it for the outcome. Returns 99.
int fail_with_file_error(const std::string& name, int error_number);

// The prefix of every line that says why a mode stopped on a check of its own.
inline constexpr const char* error_prefix = "* Error * ";

// After a check of the run's own: closes the run's streams, shows `line` (safe text that
// starts with error_prefix, as compose_with_name makes it) on row 6, cut to the row,
// "Error with the file: <name>" on row 7, three bells, and notes the line without its
// prefix for the outcome. Returns 99.
int fail_with_reason(const std::string& line, const std::string& name);

}  // namespace zarp
