// Zarp: cuts a file into numbered pieces and joins them back, on a full-screen text display.
#include <clocale>
#include <exception>
#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "join/join_pieces.h"
#include "main/command_line.h"
#include "run/outcome.h"
#include "run/run_state.h"
#include "main/usage.h"
#include "os/write_all.h"
#include "os/file_info.h"
#include "os/page_buffer.h"
#include "os/signals.h"
#include "screen/display.h"
#include "screen/keyboard.h"
#include "screen/plain_display.h"
#include "screen/progress_row.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"
#include "screen/status_screen.h"
#include "split/split_file.h"

using namespace zarp;

namespace {

// --help and --version: plain lines on standard output, no screen. A text that could not be
// written (standard output closed) is a failure like any other.
int answer(Request request)
{
    const std::string_view text = request == Request::help ? help_text() : version_line;
    return write_all(STDOUT_FILENO, text) ? status_ok : status_failed;
}

// The join's line for the outcome. The pieces joined are run.piece_no - 1, as the check
// against the record counts them; the size is what was written (a pipe or a FIFO keeps
// nothing to measure).
std::string join_result()
{
    return join_summary(run.source_name, run.piece_no - 1, run.dest_name, run.progress.bytes_done,
                        run.content_checked);
}

// A join's command line with its output operand ("zarp d base output").
bool names_a_join_output(const CommandLine& line)
{
    const std::vector<std::string>& operands = line.operands;
    return operands.size() >= 3 && !operands[0].empty() && (operands[0][0] == 'd' || operands[0][0] == 'D');
}

// "zarp d base -": the joined bytes go to standard output, the screens to the terminal.
bool joins_to_stdout(const CommandLine& line) { return names_a_join_output(line) && line.operands[2] == "-"; }

// "zarp d base /dev/stdout" (or /dev/fd/1, or any name of the pipe or socket that is standard
// output) is the join to standard output: followed as a name, its link in /proc names no
// file ("pipe:[...]"), and the screen would go where the bytes go. A regular file or a
// device there keeps its name (a file is replaced as any output, /dev/null written in place,
// the outcome lines staying on standard output).
CommandLine with_stdout_named_dash(CommandLine line)
{
    if (!names_a_join_output(line) || joins_to_stdout(line)) return line;
    std::string& output = line.operands[2];
    struct stat named {};
    struct stat out {};
    if (::stat(output.c_str(), &named) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return line;
    const bool pipe_or_socket = S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode);
    if (pipe_or_socket && named.st_dev == out.st_dev && named.st_ino == out.st_ino) output = "-";
    return line;
}

// Where the keys come from. A cut of standard input ("zarp f - base size") has its data
// there: its keys come from the controlling terminal, and without one no wait is kept. A
// quiet run waits for none.
int key_input_for(const CommandLine& line)
{
    if (line.quiet) return -1;
    const std::vector<std::string>& operands = line.operands;
    const bool data_on_stdin = operands.size() >= 2 && !operands[0].empty() &&
                               (operands[0][0] == 'f' || operands[0][0] == 'F') && operands[1] == "-";
    if (!data_on_stdin) return STDIN_FILENO;
    return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// The mode ended in an exception no part of it turned into a failure (the memory ran out
// where nothing expected it): the join's temporary file went with the unwinding, and the
// run ends as any failed one does, on the restored terminal, with its reason and
// status_failed.
int stop_after_exception(const char* reason, const CommandLine& line, bool stdout_is_data)
{
    end_display();
    note_failure(format_text("The run stopped: %s", reason));
    print_outcome(stdout_is_data);
    if (!line.quiet && !stdout_is_data) (void)write_all(STDOUT_FILENO, "Zarp 1.1, Goodbye!\n");
    return status_failed;
}

int run_mode()
{
    switch (run.mode_arg) {
    case 'F':
    case 'f': {
        const int status = split_file();
        if (status == status_ok)
            note_success(cut_summary(run.source_name, run.dest_name, run.piece_no, run.size_k, run.recovery_count));
        return status;
    }
    case 'D':
    case 'd': {
        const int status = join_pieces();
        if (status == status_ok) note_success(join_result());
        return status;
    }
    default: show_usage();
    }
    return status_failed;
}

// A rebuild holds a group's pieces (up to 253) and every recovery piece (up to 160) open at
// once, beside the read-ahead's: more than the soft limit on descriptors many systems start
// a session with (1024, or 256). It is raised to the hard limit, the most the user allows;
// where that cannot be done, the run goes on under the soft one.
void raise_descriptor_limit()
{
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv)
{
    // Only the character set follows the user's locale: names are UTF-8 on this system.
    std::setlocale(LC_CTYPE, "");
    const CommandLine line = with_stdout_named_dash(read_command_line(argc, argv));
    if (line.request != Request::run) return answer(line.request);
    raise_descriptor_limit();
    std::set_new_handler(release_kept_or_fail);
    // One heap for every thread: glibc gives each thread that allocates an arena of its own,
    // 64 MiB of address space each, and under `ulimit -v 170000` the cut of 300 MiB into
    // pieces of 50M with -r 1 then found no room for its parity, where it had room under a
    // lower limit. The threads allocate little: the speed is the same.
    (void)mallopt(M_ARENA_MAX, 1);

    int status = status_failed;
    const bool stdout_is_data = line.refusal.empty() && joins_to_stdout(line);
    int key_fd = key_input_for(line);
    int screen_fd = STDOUT_FILENO;
    if (stdout_is_data) {
        // Binary bytes would garble a terminal, and its reader could not tell them apart.
        if (isatty(STDOUT_FILENO)) {
            (void)write_all(STDERR_FILENO,
                            "zarp: standard output is a terminal: send the join to a file or a pipe.\n");
            return status_failed;
        }
        screen_fd = line.quiet ? -1 : ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        key_fd = screen_fd;
    }
    install_signal_policy();
    start_display(key_fd, line.quiet, screen_fd);
    clear_screen();
    if (line.too_many_operands()) show_usage(line.refusal);
    take_arguments(line);
    draw_status_screen();
    if (!line.refusal.empty()) show_usage(line.refusal);

    try {
        status = run_mode();
    } catch (const std::bad_alloc&) {
        return stop_after_exception("no memory was left", line, stdout_is_data);
    } catch (const std::exception& error) {
        return stop_after_exception(error.what(), line, stdout_is_data);
    }

    // The work is over: a signal at the closing screens leaves with its outcome and status.
    if (stdout_is_data) finish_on_signal(outcome_text_for_stderr() + outcome_text_for_stdout(), "", status);
    else finish_on_signal(outcome_text_for_stderr(), outcome_text_for_stdout(), status);
    // A run stopped in the middle of its work keeps on row 16 how far it got.
    show_progress_where_stopped();
    // The last piece has changed the free space since it was shown.
    show_free_space_again();
    // Keys pressed while the work went on must not answer a box nobody has seen yet.
    discard_typed_keys();
    message_box(18, "Done, press any key!");
    show_closing_screen();
    clear_screen();
    show_cursor(1);
    put_text_at(1, 1, "Zarp 1.1, Goodbye!");
    // The outcome, then the goodbye as the last line (a quiet run leaves the outcome alone),
    // on the user's own terminal after the full screen is gone.
    end_display();
    print_outcome(stdout_is_data);
    if (!line.quiet && !stdout_is_data) (void)write_all(STDOUT_FILENO, "Zarp 1.1, Goodbye!\n");
    return status;
}
