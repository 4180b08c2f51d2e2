// The D mode: pieces 1, 2, ... are appended to the output until the first one that cannot
// be opened, then the output is checked against the package's record.
#include "join/join_pieces.h"

#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "check/check_file.h"
#include "main/package_names.h"
#include "main/run_state.h"
#include "os/file_info.h"
#include "screen/display.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"

namespace zarp {

PercentDisplay percent_display = show_percent;

// The percentage is refreshed whenever this many bytes of a piece have been read (every
// 30 full blocks), besides the first block and the end of each piece.
static constexpr std::int64_t percent_step = 30 * 1024;

// The error block for `name` showing the failure `error_number`. The output is closed so
// that it keeps what was written before the failure; neither close can tell more than the
// error already on the screen.
static int fail_with_file_error(const std::string& name, int error_number)
{
    (void)run.in_stream.close();
    (void)run.out_stream.close();
    errno = error_number;
    report_file_error(name);
    return status_failed;
}

// The first name of the package (any piece number, gaps or not, then the record file) that
// is the output under another spelling or a hard link; nothing when the output does not
// exist yet or is none of them.
static std::optional<std::string> package_file_that_is_output()
{
    std::optional<FileIdentity> output = file_identity(run.dest_name);
    if (!output) return std::nullopt;
    return package_name_of(run.source_name, max_piece_no, *output);
}

int open_input_piece()
{
    run.piece_name = compose_piece_name(run.source_name, run.piece_no);
    if (show_file_info(run.piece_name) != status_ok) return status_failed;
    if (!run.in_stream.open_read(run.piece_name)) return status_failed;
    show_free_space(21, run.dest_name, static_cast<std::int64_t>(run.out_stream.buffered_bytes()));
    return status_ok;
}

// Appends the open piece to the output with its running percentage, then closes it.
// file_status holds the piece's size, taken when open_input_piece showed it.
static int append_piece()
{
    const std::int64_t piece_size = run.file_status.size;
    if (!read_block(run.in_stream)) return fail_with_file_error(run.piece_name, errno);
    std::int64_t done = static_cast<std::int64_t>(run.block_len);
    percent_display(done, piece_size);
    while (!run.in_stream.eof()) {
        if (!write_block(run.out_stream)) return fail_with_file_error(run.dest_name, errno);
        screen_catch_up();
        if (!read_block(run.in_stream)) return fail_with_file_error(run.piece_name, errno);
        done += static_cast<std::int64_t>(run.block_len);
        // Also true after the empty read at the end of a piece of 30 full blocks: that
        // piece shows 100 three times, once here.
        if (done % percent_step == 0) percent_display(done, piece_size);
    }
    if (run.block_len > 0 && !write_block(run.out_stream))
        return fail_with_file_error(run.dest_name, errno);
    percent_display(done, piece_size);
    // Only read from: its close cannot lose anything.
    (void)run.in_stream.close();
    return status_ok;
}

int join_pieces()
{
    put_text_at(10, 4, "* Please wait, defragmenting files ! *");
    run.piece_no = 1;

    // The output is created only once piece 1 is open: a mistyped base name leaves an
    // existing file of the output's name as it was.
    if (open_input_piece() != status_ok) {
        put_text_at(15, 4, compose_with_name(cells_from(4), "* error * Can't find file '%s' *", run.piece_name));
        return status_failed;
    }
    if (std::optional<std::string> clash = package_file_that_is_output()) {
        (void)run.in_stream.close();
        put_text_at(6, 3, compose_with_name(cells_from(3), "* Error * The output is %s itself: nothing was written.",
                                            *clash));
        put_text_at(7, 3, compose_with_name(cells_from(3), "Error with the file: %s", run.dest_name));
        beep3();
        return status_failed;
    }
    if (!run.out_stream.create_write(run.dest_name)) return fail_with_file_error(run.dest_name, errno);

    for (;;) {
        run.piece_no += 1;
        if (append_piece() != status_ok) return status_failed;
        // Piece numbers have three digits: the join ends after piece 999 whatever follows.
        if (run.piece_no > max_piece_no) break;
        if (open_input_piece() != status_ok) break;
    }

    // A full disk may show only now, when the output's buffered tail is written out.
    if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, errno);
    put_text_at(10, 1, run.blank_78);
    put_text_at(20, 1, run.blank_78);

    switch (verify_with_check_file()) {
    case Verification::agrees:
    case Verification::name_differs:
    case Verification::no_record:
        return status_ok;
    case Verification::package_differs:
    case Verification::unavailable:
        break;
    }
    return status_failed;
}

}  // namespace zarp
