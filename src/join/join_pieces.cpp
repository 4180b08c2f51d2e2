// The D mode: pieces 1, 2, ... are appended to the output until the first one that cannot
// be opened, then the output is checked against the package's record.
#include "join/join_pieces.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "check/check_file.h"
#include "check/checksums.h"
#include "join/expected_join.h"
#include "join/read_ahead.h"
#include "run/failure.h"
#include "run/outcome.h"
#include "run/package_names.h"
#include "run/run_state.h"
#include "os/file_info.h"
#include "os/replacement_file.h"
#include "os/write_all.h"
#include "screen/display.h"
#include "screen/progress_row.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"

namespace zarp {

PercentDisplay percent_display = show_percent;

// The percentage is refreshed whenever this many bytes of a piece have been read (every
// 30 full blocks), besides the first block and the end of each piece.
static constexpr std::int64_t percent_step = 30 * 1024;

// The identity check of piece 1 against the output's open file: no spelling of a name that
// the checks before the join missed can make it read what it writes. The readers check every
// later piece so.
static bool piece_is_output()
{
    return run.out_stream.is_open() && run.in_stream.identity() == run.out_stream.identity();
}

static int refuse_not_regular_piece()
{
    // A FIFO or a device has no end that its size promises: it could hold the join forever
    // or fill the disk.
    return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s is not a regular file: the join stopped.",
                                              run.piece_name),
                            run.piece_name);
}

// Shows and opens piece 1: `absent` when it does not exist or cannot be opened (nothing
// shown); `refused` after the error rows said why it must not or cannot be read.
enum class PieceOpen { opened, absent, refused };
static PieceOpen open_first_piece()
{
    run.piece_name = compose_piece_name(run.source_name, run.piece_no);
    if (show_file_info(run.piece_name) != status_ok) return PieceOpen::absent;
    switch (run.in_stream.open_read_regular(run.piece_name)) {
    case Stream::Opened::ok: break;
    case Stream::Opened::failed:
        // A piece that is there, but no memory to read it with, is no missing piece.
        if (run.in_stream.error() != ENOMEM) return PieceOpen::absent;
        fail_with_file_error(run.piece_name, ENOMEM);
        return PieceOpen::refused;
    case Stream::Opened::not_regular: refuse_not_regular_piece(); return PieceOpen::refused;
    }
    show_free_space(21, run.dest_name, static_cast<std::int64_t>(run.out_stream.buffered_bytes()));
    return PieceOpen::opened;
}

// A piece that delivers other than the size it had when it was opened is not the piece
// that was cut: one that grows (or a file that never ends) is stopped at the first read
// past its size, one that shrank at its end.
static int refuse_changed_piece(std::int64_t done, std::int64_t size_at_open)
{
    // The name keeps room beside two figures of up to 20 digits; the line's end is what gets
    // cut when it does not fit its row.
    return fail_with_reason(compose_with_name(cells_from(3) + 24,
                                              "* Error * %s changed while it was joined: %lld of %lld bytes read.",
                                              run.piece_name, static_cast<long long>(done),
                                              static_cast<long long>(size_at_open)),
                            run.piece_name);
}

// The percentage of a piece after its bytes from `before` up to `after` were read: the
// figures a reader of 1024-byte blocks would show, without reading in blocks. That reader
// shows the figure after its first block, then whenever the bytes read are a multiple of
// percent_step (every 30 blocks), and so 100 once more after the empty read that meets the
// end of a piece of a multiple of 30 blocks; the final figure comes after the piece.
static void show_percent_between(std::int64_t before, std::int64_t after, std::int64_t piece_size)
{
    if (before == 0 && after > 0) percent_display(std::min<std::int64_t>(after, block_size), piece_size);
    for (std::int64_t step = (before / percent_step + 1) * percent_step; step <= after; step += percent_step)
        percent_display(step, piece_size);
}

// The panel and the free space of the piece being joined, composed when the screen can show
// them: before it is drawn, and where the join stops. Composing them at once for each of 999
// short pieces (the status texts, a date, a statvfs) took a tenth of the join's time, for
// pieces no drawing fell on.
static struct {
    bool due = false;
    FileStatus status;
    // The output when the piece was opened: what its buffer held, what had reached the file.
    std::int64_t buffered = 0;
    std::int64_t in_file = 0;
} piece_panel;

static void hold_piece_panel(const FileStatus& status)
{
    piece_panel.due = true;
    piece_panel.status = status;
    piece_panel.buffered = static_cast<std::int64_t>(run.out_stream.buffered_bytes());
    piece_panel.in_file = run.out_stream.bytes_in_file();
}

// The free space is the figure of the moment the piece was opened: what the output wrote to
// the disk since then is counted back in, and what its buffer held then is counted as taken.
static void show_piece_panel()
{
    if (!piece_panel.due) return;
    piece_panel.due = false;
    show_file_panel(run.piece_name, piece_panel.status);
    show_free_space(21, run.dest_name, piece_panel.buffered - (run.out_stream.bytes_in_file() - piece_panel.in_file));
}

static void before_drawing()
{
    show_piece_panel();
    show_progress_row();
}

// Appends piece `piece_no` to the output as the readers hand it over, with its running
// percentage: the figures of the bytes written. `piece_size` is the size the panel shows,
// `size_at_open` the one the piece must deliver.
static int append_piece(ReadAhead& ahead, int piece_no, std::int64_t piece_size, std::int64_t size_at_open)
{
    std::int64_t done = 0;
    for (;;) {
        const ReadAhead::Chunk chunk = ahead.next(piece_no);
        switch (chunk.kind) {
        case ReadAhead::Chunk::Kind::bytes: {
            // Before the write, which may wait for a slow output (a pipe): the screen shows
            // this piece while it does. A pipe that takes a byte may not take a megabyte:
            // its first write of a piece is drawn for in any case.
            if (!run.out_stream.is_regular() && (done == 0 || write_would_wait(run.out_stream.fd()))) {
                before_drawing();
                screen_draw_if_changed();
            } else {
                screen_catch_up(before_drawing);
            }
            const bool written = run.out_stream.write(chunk.bytes);
            ahead.done(chunk);
            if (!written) return fail_with_file_error(run.dest_name, run.out_stream.error());
            const std::int64_t after = done + static_cast<std::int64_t>(chunk.bytes.size());
            count_progress(chunk.bytes.size());
            show_percent_between(done, after, piece_size);
            done = after;
            continue;
        }
        case ReadAhead::Chunk::Kind::end: break;
        case ReadAhead::Chunk::Kind::read_failed: return fail_with_file_error(run.piece_name, chunk.error);
        case ReadAhead::Chunk::Kind::changed: return refuse_changed_piece(chunk.delivered, size_at_open);
        case ReadAhead::Chunk::Kind::no_memory: return fail_with_file_error(run.piece_name, ENOMEM);
        case ReadAhead::Chunk::Kind::internal:
            return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s", chunk.text), run.piece_name);
        }
        break;
    }
    if (done == 0) percent_display(0, piece_size);  // an empty piece's first, empty block
    else if (done % percent_step == 0) percent_display(done, piece_size);
    percent_display(done, piece_size);
    return status_ok;
}

static void keep_the_screen_up() { screen_catch_up(before_drawing); }

int join_pieces()
{
    put_text_at(10, 4, "* Please wait, defragmenting files ! *");
    run.piece_no = 1;

    // The output is created only once piece 1 is open: a mistyped base name leaves an
    // existing file of the output's name as it was.
    switch (open_first_piece()) {
    case PieceOpen::opened: break;
    case PieceOpen::refused: return status_failed;
    case PieceOpen::absent:
        put_text_at(15, 4, compose_with_name(cells_from(4), "* error * Can't find file '%s' *", run.piece_name));
        note_failure(format_text("Can't find file '%s'", run.piece_name.c_str()));
        return status_failed;
    }
    // An output that is one of the package's files, or would become one the join reads
    // later, would be read while it is written.
    if (std::optional<std::string> clash = package_name_for_path(run.source_name, run.dest_name))
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * The output is %s itself: nothing was written.",
                                                  *clash),
                                run.dest_name);
    // Every byte goes to a temporary file first: a join that fails, or is stopped, leaves an
    // existing output as it was.
    ReplacementFile output;
    if (!output.open(run.dest_name, run.out_stream)) return fail_with_file_error(run.dest_name, output.error());
    if (piece_is_output())
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * The output is %s itself: nothing was written.",
                                                  run.piece_name),
                                run.dest_name);

    const ExpectedJoin expected = expected_join(run.source_name, run.in_stream.size_at_open());
    start_progress(expected.bytes, expected.pieces);
    JoinPlan plan;
    for (int n = 1; n <= max_piece_no; ++n) plan.piece_names.push_back(compose_piece_name(run.source_name, n));
    plan.output = run.out_stream.identity();
    std::int64_t piece_size = run.file_status.size;
    std::int64_t size_at_open = run.in_stream.size_at_open();
    plan.first_status = run.file_status;
    plan.first_status.size = size_at_open;
    plan.first_fd = run.in_stream.release();
    plan.expected_bytes = expected.bytes;
    plan.while_waiting = keep_the_screen_up;
    plan.observer = piece_bytes_observer;
    // Its readers stop when the join does, however it ends; the screen shows the piece it
    // got to.
    ReadAhead ahead(std::move(plan));
    piece_panel.due = false;
    struct PanelAtTheStop {
        ~PanelAtTheStop() { show_piece_panel(); }
    } panel_at_the_stop;

    for (;;) {
        progress_at_piece(run.piece_no);
        if (append_piece(ahead, run.piece_no, piece_size, size_at_open) != status_ok) return status_failed;
        run.piece_no += 1;
        // Piece numbers have three digits: the join ends after piece 999 whatever follows.
        if (run.piece_no > max_piece_no) break;
        run.piece_name = compose_piece_name(run.source_name, run.piece_no);
        const ReadAhead::Opening next = ahead.opening(run.piece_no);
        if (next.kind == ReadAhead::Opened::absent) break;
        if (next.kind == ReadAhead::Opened::not_regular) return refuse_not_regular_piece();
        if (next.kind == ReadAhead::Opened::is_output)
            return fail_with_reason(compose_with_name(cells_from(3), "* Error * The output is %s itself: the join stopped.",
                                                      run.piece_name),
                                    run.dest_name);
        hold_piece_panel(next.status);
        piece_size = next.status.size;
        size_at_open = next.status.size;
    }
    show_piece_panel();
    // A full disk may show only now, when the output's buffered tail is written out; the
    // last pieces are hashed meanwhile. The output replaces the older file only then.
    if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, run.out_stream.error());
    const ReadAhead::Digests hashed = ahead.digests(run.piece_no - 1);
    ahead.stop();
    if (hashed.failed_piece != 0) {
        run.piece_name = compose_piece_name(run.source_name, hashed.failed_piece);
        if (hashed.failure.kind == ReadAhead::Chunk::Kind::no_memory) return fail_with_file_error(run.piece_name, ENOMEM);
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s", hashed.failure.text), run.piece_name);
    }
    if (!output.commit()) return fail_with_file_error(run.dest_name, output.error());
    const PieceDigests& digests = hashed.digests;
    show_progress_totals();
    put_text_at(10, 1, run.blank_78);
    put_text_at(20, 1, run.blank_78);

    // A join that could not be checked against its record is not reported as checked.
    bool whole = false;
    switch (verify_with_check_file()) {
    case Verification::agrees:
    case Verification::name_differs: whole = true; break;
    case Verification::package_differs:
    case Verification::no_record:
    case Verification::record_unreadable:
    case Verification::unavailable: break;
    }
    // A package from the DOS program or an earlier Zarp has no checksum file: its status
    // is the record's.
    switch (verify_content(run.source_name, run.piece_no - 1, digests)) {
    case ContentCheck::agrees: run.content_checked = true; break;
    case ContentCheck::no_checksum: break;
    case ContentCheck::differs:
    case ContentCheck::unreadable: whole = false; break;
    }
    return whole ? status_ok : status_failed;
}

}  // namespace zarp
