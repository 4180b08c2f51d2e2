// Stopping a mode on a failure, the same way for both modes.
#include "run/failure.h"

#include <string_view>

#include "run/outcome.h"
#include "run/run_state.h"
#include "screen/screen_helpers.h"

namespace zarp {

// A stream that failed is closed so that what it wrote before the failure stays on disk; a
// close here can only fail for the reason already on the screen.
static void close_run_streams()
{
    (void)run.in_stream.close();
    (void)run.out_stream.close();
}

int fail_with_file_error(const std::string& name, int error_number)
{
    close_run_streams();
    report_file_error(name, error_number);
    return status_failed;
}

int fail_with_reason(const std::string& line, const std::string& name)
{
    close_run_streams();
    std::string_view reason = line;
    if (reason.starts_with(error_prefix)) reason.remove_prefix(std::string_view(error_prefix).size());
    note_failure(reason);
    // The line ends on its own row, whatever it holds: past column 80 it would wrap into
    // row 7, and the line placed there would keep the wrapped characters in front of it.
    run.message_text = keep_start(line, cells_from(3));
    put_text_at(6, 3, run.message_text);
    put_text_at(7, 3, compose_with_name(cells_from(3), "Error with the file: %s", name));
    beep3();
    return status_failed;
}

}  // namespace zarp
