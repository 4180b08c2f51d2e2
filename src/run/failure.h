// The one way a mode stops on a failure: what is open is closed, and the failure is kept as
// a value for the screen and the outcome.
#pragma once

#include <string>

namespace zarp {

// Why a mode stopped: a failed call on a file (its error number), or a check of the run's
// own (its line). The screen shows it as the error block on rows 6 and 7.
struct Failure {
    std::string name;      // the file the error block names
    int error_number = 0;  // the failed call's errno; 0 for a check of the run's own
    std::string line;      // a check's line, starting with error_prefix; empty for a failed call
};

// After a failed call: closes the run's streams (their closes can only repeat the failure),
// keeps the failure in run.failure for the error block of `name` with the call's
// `error_number`, and notes "name: error text" for the outcome. Returns status_failed.
int fail_with_file_error(const std::string& name, int error_number);

// The prefix of every line that says why a mode stopped on a check of its own.
inline constexpr const char* error_prefix = "* Error * ";

// After a check of the run's own: closes the run's streams, keeps `line` (safe text that
// starts with error_prefix, as compose_with_name makes it) and `name` in run.failure, and
// notes the line without its prefix for the outcome: with its names whole when `line` is
// the one compose_with_name or compose_with_two_names made last. Returns status_failed.
int fail_with_reason(const std::string& line, const std::string& name);

}  // namespace zarp
