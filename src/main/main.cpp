// Zarp: cuts a file into numbered pieces and joins them back, on a full-screen text display.
#include <clocale>
#include <exception>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

#include "join/join_pieces.h"
#include "main/command_line.h"
#include "run/outcome.h"
#include "run/run_state.h"
#include "main/usage.h"
#include "os/write_all.h"
#include "os/file_info.h"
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

// --help and --version as the only argument: plain lines on standard output, no screen. A
// text that could not be written (standard output closed) is a failure like any other.
bool answers_a_question(int argc, char** argv, int& status)
{
    if (argc != 2) return false;
    const std::string_view only = argv[1];
    std::string_view text;
    if (only == "--help" || only == "-h") text = help_text();
    else if (only == "--version" || only == "-V") text = version_line;
    else return false;
    status = write_all(STDOUT_FILENO, text) ? status_ok : status_failed;
    return true;
}

// The join's line for the outcome. The pieces joined are run.piece_no - 1, as the check
// against the record counts them; the size is the output's on disk.
std::string join_result()
{
    FileStatus output;
    std::int64_t bytes = query_file_status(run.dest_name, output) ? output.size : run.file_status.size;
    return join_summary(run.source_name, run.piece_no - 1, run.dest_name, bytes, run.content_checked);
}

// Where the keys come from. A cut of standard input ("zarp f - base size") has its data
// there: its keys come from the controlling terminal, and without one no wait is kept.
int key_input_for(int argc, char** argv)
{
    const bool data_on_stdin = argc >= 3 && (argv[1][0] == 'f' || argv[1][0] == 'F') &&
                               std::string_view(argv[2]) == "-";
    if (!data_on_stdin) return STDIN_FILENO;
    return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// The mode ended in an exception no part of it turned into a failure (the memory ran out
// where nothing expected it): the join's temporary file went with the unwinding, and the
// run ends as any failed one does, on the restored terminal, with its reason and 99.
int stop_after_exception(const char* reason)
{
    end_display();
    note_failure(format_text("The run stopped: %s", reason));
    print_outcome();
    (void)write_all(STDOUT_FILENO, "Zarp 1.1, Goodbye!\n");
    return status_failed;
}

int run_mode()
{
    switch (run.mode_arg) {
    case 'F':
    case 'f': {
        const int status = split_file();
        if (status == status_ok) note_success(cut_summary(run.source_name, run.dest_name, run.piece_no, run.size_k));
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

}  // namespace

int main(int argc, char** argv)
{
    // Only the character set follows the user's locale: names are UTF-8 on this system.
    std::setlocale(LC_CTYPE, "");
    int status = status_failed;
    if (answers_a_question(argc, argv, status)) return status;

    const std::string refusal = command_line_refusal(argc, argv);
    start_display(key_input_for(argc, argv));
    clear_screen();
    if (argc >= 6) show_usage(refusal);
    take_arguments(argc, argv);
    draw_status_screen();
    if (!refusal.empty()) show_usage(refusal);

    try {
        status = run_mode();
    } catch (const std::bad_alloc&) {
        return stop_after_exception("no memory was left");
    } catch (const std::exception& error) {
        return stop_after_exception(error.what());
    }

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
    // The outcome, then the goodbye as the last line, on the user's own terminal after the
    // full screen is gone.
    end_display();
    print_outcome();
    (void)write_all(STDOUT_FILENO, "Zarp 1.1, Goodbye!\n");
    return status;
}
