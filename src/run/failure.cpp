// Stopping a mode on a failure, the same way for both modes.
#include "run/failure.h"

#include <string_view>

#include "os/error_text.h"
#include "run/outcome.h"
#include "run/run_state.h"

namespace zarp {

// A stream that failed is closed so that what it wrote before the failure stays on disk; a
// close here can only fail for the reason already kept.
static void close_run_streams()
{
    (void)run.in_stream.close();
    (void)run.out_stream.close();
}

int fail_with_file_error(const std::string& name, int error_number)
{
    close_run_streams();
    note_failure(name + ": " + error_text(error_number));
    run.failure = Failure{name, error_number, {}};
    return status_failed;
}

int fail_with_reason(const std::string& line, const std::string& name)
{
    close_run_streams();
    // A line composed for the screen has its names cut to the row; the result line names
    // them whole.
    std::string_view reason = line == run.composed_shown ? run.composed_whole : line;
    if (reason.starts_with(error_prefix)) reason.remove_prefix(std::string_view(error_prefix).size());
    note_failure(reason);
    run.failure = Failure{name, 0, line};
    return status_failed;
}

}  // namespace zarp
