// The D mode: pieces 1, 2, ... of the package are appended to the output, read ahead and
// hashed on workers while the main thread writes them in order (later ones ahead at their
// places while it would wait); then the output is checked
// against the package's record and checksum file before it takes its name.
#include "join/join_pieces.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "check/check_file.h"
#include "check/checksums.h"
#include "join/expected_join.h"
#include "join/join_rebuild.h"
#include "join/read_ahead.h"
#include "run/failure.h"
#include "run/outcome.h"
#include "run/output_folder.h"
#include "run/package_names.h"
#include "run/run_state.h"
#include "os/error_text.h"
#include "os/file_info.h"
#include "os/package_lock.h"
#include "os/replacement_file.h"
#include "os/signals.h"
#include "os/write_all.h"
#include "screen/check_rows.h"
#include "screen/display.h"
#include "screen/progress_row.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"
#include "text/code_page.h"

namespace zarp {

// The figure each percent_display call gives, composed when the screen can show it, as the
// piece's panel is (below): four figures a piece of 64K, each a formatted text, took a
// twentieth of the join of 999 such pieces.
static struct {
    bool due = false;
    std::int64_t done = 0;
    std::int64_t size = 0;
} held_percent;

static void hold_percent(std::int64_t done, std::int64_t size) { held_percent = {true, done, size}; }

static void show_held_percent()
{
    if (!held_percent.due) return;
    held_percent.due = false;
    show_percent(held_percent.done, held_percent.size);
}

PercentDisplay percent_display = hold_percent;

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

// The errno of the last piece that could not be opened.
static int open_error = 0;

// Shows and opens piece 1: `absent` when it does not exist, `unopenable` when it is there
// and cannot be had (open_error says why; nothing shown); `refused` after the error rows
// said why it must not or cannot be read.
enum class PieceOpen { opened, absent, unopenable, refused };
static PieceOpen open_first_piece()
{
    run.piece_name = compose_piece_name(run.source_name, run.piece_no);
    if (show_file_info(run.piece_name) != status_ok) {
        open_error = errno;
        return open_error == ENOENT ? PieceOpen::absent : PieceOpen::unopenable;
    }
    switch (run.in_stream.open_read_regular(run.piece_name)) {
    case Stream::Opened::ok: break;
    case Stream::Opened::failed:
        open_error = run.in_stream.error();
        return open_error == ENOENT ? PieceOpen::absent : PieceOpen::unopenable;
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

// The held figures of the piece: the percentage before the panel, whose file line shares
// its row and is drawn over it, as when the percentage was composed at once.
static void show_held_figures()
{
    show_held_percent();
    show_piece_panel();
}

static void before_drawing()
{
    show_held_figures();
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
            const std::size_t count = chunk.written_ahead > 0 ? chunk.written_ahead : chunk.bytes.size();
            const bool written = chunk.written_ahead > 0 ? run.out_stream.skip_written(count) : run.out_stream.write(chunk.bytes);
            ahead.done(chunk);
            if (!written) return fail_with_file_error(run.dest_name, run.out_stream.error());
            const std::int64_t after = done + static_cast<std::int64_t>(count);
            count_progress(count);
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

// A piece the record counts that is missing or cannot be opened: named with its reason on
// row 14; the join stops there and the record's check says what the package lacks.
static void name_missed_piece()
{
    const std::string reason = error_text(open_error);
    const char* format = "%s could not be opened: %s";
    put_text_at(14, 3, compose_with_name(cells_from(3), format, run.piece_name, reason.c_str()));
    note_failure(format_text(format, run.piece_name.c_str(), reason.c_str()));
}

// Pieces numbered past the record's count (left from an earlier, larger package): named on
// row 14, never joined.
static void name_pieces_past_the_package(int counted)
{
    const int last = last_piece_of_the_run_after(run.source_name, counted);
    if (last == counted) return;
    const std::string line = compose_with_piece_run(run.source_name, counted + 1, last,
                                                    "%s is not part of this package: not joined.",
                                                    "%s to %s are not part of this package: not joined.");
    put_text_at(14, 3, line);
    note_warning(run.composed_whole);
}

// The run's status from the two checks: a join that agrees with its record (a name-only
// difference included), or that has no record and whose every piece agrees with the
// checksum file; a content check that fails always fails the run, and so does a checksum
// line for a piece past the last one joined: a record that counts fewer pieces than the
// checksum file lists (a stale one copied beside a later, larger package) cannot vouch for
// the join.
static int join_status(const RecordCheck& record, const ContentResult& content)
{
    bool whole = record.verdict == Verification::agrees || record.verdict == Verification::name_differs ||
                 (record.verdict == Verification::no_record && content.verdict == ContentCheck::agrees);
    if (content.verdict == ContentCheck::differs || content.verdict == ContentCheck::unreadable) whole = false;
    if (content.listed_not_joined > 0) whole = false;
    return whole ? status_ok : status_not_whole;
}

// The line a signal leaves on standard error once the output is open: what became of it.
static void say_what_a_stop_leaves(bool to_stdout, const ReplacementFile& output)
{
    const std::string name = outside_text(run.dest_name);
    if (to_stdout) set_stop_line("zarp: stopped: the join to standard output is incomplete.");
    else if (output.replaces_a_file()) set_stop_line("zarp: stopped: " + name + " was left as it was.");
    else if (output.in_place()) set_stop_line("zarp: stopped: " + name + " got part of the join.");
    else set_stop_line("zarp: stopped: " + name + " was not written.");
}

// "zarp d mybackup restored/": the output goes into the folder under the name the record
// holds (its last part). 99 after the refusal when the record gives no name to use.
static int place_output_in_folder()
{
    int error_number = 0;
    const std::optional<CheckRecord> record = read_check_record(run.source_name, error_number);
    std::optional<std::string> output;
    if (record) output = path_in_folder(run.dest_name, recorded_name_text(*record));
    if (!output)
        return fail_with_reason(compose_with_name(cells_from(3),
                                                  "* Error * %s names no file to join into: give the output's name.",
                                                  compose_check_name(run.source_name)),
                                run.dest_name);
    run.dest_name = *output;
    return status_ok;
}

// The join's shared hold on the package, taken before its output is made: a cut of the
// package meanwhile would change the pieces under it. Busy: refused before anything is
// changed. A folder where no lock file can be made holds a package no cut can change
// either; acquire() lets the join go on there.
static int lock_package(PackageLock& lock)
{
    const LockResult taken = lock.acquire(run.source_name, LockMode::shared);
    if (taken.state == LockState::busy)
        return fail_with_reason(compose_with_name(cells_from(3), package_busy_format, run.source_name), run.source_name);
    if (taken.state == LockState::holds_data)
        return fail_with_reason(compose_with_name(cells_from(3), lock_name_holds_data_format, lock.path()), lock.path());
    if (taken.state == LockState::failed) return fail_with_file_error(lock_failure_name(lock, taken, run.source_name), taken.error);
    return status_ok;
}

// An output that cannot be opened: the line of its refusal (it names the file and suggests
// another output name), or the system's reason.
static int refuse_output(const ReplacementFile& output)
{
    if (const char* format = replacement_refusal_format(output.refusal()))
        return fail_with_reason(
            compose_with_name(cells_from(3), (std::string(error_prefix) + format).c_str(), output.refused_name()),
            run.dest_name);
    return fail_with_file_error(run.dest_name, output.error());
}

// The file of the package that the output is, or would become (package_name_for_path).
// Standard output is already open: a file of the package that the shell opened there
// (1<>p.5, >>p.CRC) is found by its identity, as a hard link to one is. A pipe or a socket
// is not looked for among them: it keeps no bytes a join could write over (a FIFO that has
// a piece's name is refused as a piece that is not a regular file), and a pipe's join would
// pay for a lookup of each of the package's names.
static std::optional<std::string> package_file_of_output(bool to_stdout)
{
    if (!to_stdout) return package_name_for_path(run.source_name, run.dest_name);
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)) return std::nullopt;
    return package_name_of(run.source_name, max_piece_no, identity_of(out));
}

// The bytes of a lost piece's place in the output, which the rebuild fills after the copy:
// zeros, so that every later piece lands at its offset.
static int leave_room_for(std::uint64_t bytes)
{
    static const std::vector<unsigned char> zeros(stream_buffer_size, 0);
    while (bytes > 0) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, zeros.size()));
        count_progress(count);
        screen_catch_up(show_progress_row);
        if (!run.out_stream.write({zeros.data(), count})) return fail_with_file_error(run.dest_name, run.out_stream.error());
        bytes -= count;
    }
    return status_ok;
}

// A piece of another size than the package gives it, with recovery pieces to rebuild it:
// its bytes are let pass unwritten (its readers are at it already).
static int pass_over_piece(ReadAhead& ahead, int piece_no)
{
    for (;;) {
        const ReadAhead::Chunk chunk = ahead.next(piece_no);
        if (chunk.kind == ReadAhead::Chunk::Kind::bytes) {
            ahead.done(chunk);
            continue;
        }
        if (chunk.kind == ReadAhead::Chunk::Kind::no_memory) return fail_with_file_error(run.piece_name, ENOMEM);
        return status_ok;  // its end, or a failure that only confirms it is lost
    }
}

// An output that cannot be gone back over (standard output, a pipe, a device) cannot take a
// rebuilt piece after the copy: a piece that is missing or of the wrong size is refused
// before any byte goes out. A piece whose content differs shows only after the copy, with
// the content check's warning.
static int refuse_rebuild_into_stream(const JoinRecovery& recovery)
{
    for (int p = 1; p <= recovery.data_pieces(); ++p) {
        const std::string name = compose_piece_name(run.source_name, p);
        FileStatus status;
        if (query_file_status(name, status) && status.size == static_cast<std::int64_t>(recovery.piece_length(p))) continue;
        const char* format = "* Error * %s is lost: only a join into a file can rebuild it.";
        put_text_at(6, 3, compose_with_name(cells_from(3), format, name));
        note_failure(format_text(format + 10, name.c_str()));
        (void)run.out_stream.close();
        return status_not_whole;
    }
    return status_ok;
}

// The lines of a rebuild: each piece rebuilt (row 13 names the first and how many), each
// that could not be. A group beyond repair leaves no output: the pieces rebuilt in the
// other groups went nowhere, and are not named.
static void show_rebuild(const RebuildReport& report)
{
    const bool output_kept = report.beyond_repair.empty();
    if (output_kept)
        for (int p : report.rebuilt)
            note_info(compose_piece_name(run.source_name, p) + " was rebuilt from the recovery pieces.");
    if (output_kept && !report.rebuilt.empty()) {
        const std::string first = compose_piece_name(run.source_name, report.rebuilt.front());
        const std::size_t more = report.rebuilt.size() - 1;
        put_text_at(13, 3,
                    more == 0 ? compose_with_name(cells_from(3), "%s was rebuilt from the recovery pieces.", first)
                              : compose_with_name(cells_from(3) - 24,
                                                  format_text("%%s and %zu more were rebuilt from the recovery pieces.", more).c_str(),
                                                  first));
    }
    for (int p : report.rebuilt_but_differ) {
        const char* format = "%s was rebuilt, but differs from its checksum.";
        note_failure(format_text(format, compose_piece_name(run.source_name, p).c_str()));
    }
    for (const std::string& line : report.warnings) note_warning(line);
    for (const std::string& line : report.lines) note_failure(line);
    if (!report.lines.empty()) put_text_at(14, 3, compose_with_name(cells_from(3), "%s", report.lines.front()));
}

// The join itself; join_pieces shows the failure that stopped it.
static int join_into_output()
{
    put_text_at(10, 4, "* Please wait, defragmenting files ! *");
    if (run.dest_name != "-" && names_a_folder(run.dest_name) && place_output_in_folder() != status_ok)
        return status_failed;
    run.piece_no = 1;
    JoinRecovery recovery;
    recovery.find(run.source_name);
    if (recovery.error_number() != 0) return fail_with_file_error(recovery.failed_name(), recovery.error_number());
    if (!recovery.not_used().empty()) note_warning(recovery.not_used());

    // The output is created only once piece 1 is open: a mistyped base name leaves an
    // existing file of the output's name as it was. With recovery pieces a lost piece 1 is
    // rebuilt like any other.
    const PieceOpen first_piece = open_first_piece();
    // No descriptor or no memory to open a piece with says nothing of the piece.
    if (first_piece == PieceOpen::unopenable && lacks_resources(open_error))
        return fail_with_file_error(run.piece_name, open_error);
    bool piece_lost = false;
    if (recovery.usable() && first_piece != PieceOpen::refused) {
        piece_lost = first_piece != PieceOpen::opened ||
                     run.in_stream.size_at_open() != static_cast<std::int64_t>(recovery.piece_length(1));
    } else {
        switch (first_piece) {
        case PieceOpen::opened: break;
        case PieceOpen::refused: return status_failed;
        case PieceOpen::unopenable: return fail_with_file_error(run.piece_name, open_error);
        case PieceOpen::absent:
            put_text_at(15, 4, compose_with_name(cells_from(4), "* error * Can't find file '%s' *", run.piece_name));
            note_failure(format_text("Can't find file '%s'", run.piece_name.c_str()));
            return status_not_whole;
        }
    }
    // "-" is standard output: the bytes go there as they come, for the reader of a pipe.
    const bool to_stdout = run.dest_name == "-";
    // An output that is one of the package's files, or would become one the join reads
    // later, would be read while it is written.
    if (std::optional<std::string> clash = package_file_of_output(to_stdout))
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * The output is %s itself: nothing was written.",
                                                  *clash),
                                run.dest_name);
    // Binary bytes would garble a terminal named as the output (/dev/tty, /dev/pts/3), and its
    // reader could not tell them from the screen, as for standard output.
    if (!to_stdout && names_a_terminal(run.dest_name))
        return fail_with_reason(
            compose_with_name(cells_from(3), "* Error * %s is a terminal: send the join to a file or a pipe.", run.dest_name),
            run.dest_name);
    // Held to the end of the join; released (and its file removed) on every way out.
    PackageLock lock;
    if (lock_package(lock) != status_ok) return status_failed;
    // Every byte goes to a temporary file first: a join that fails, or is stopped, leaves an
    // existing output as it was.
    ReplacementFile output;
    if (to_stdout) {
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail_with_file_error(run.dest_name, errno);
        if (!run.out_stream.adopt_for_writing(fd)) return fail_with_file_error(run.dest_name, run.out_stream.error());
    } else if (!output.open(run.dest_name, run.out_stream)) {
        return refuse_output(output);
    }
    say_what_a_stop_leaves(to_stdout, output);
    // Where a rebuilt piece can be written after the copy: a regular file, ours.
    const bool seekable = !to_stdout && run.out_stream.is_regular();
    if (recovery.usable() && !seekable && refuse_rebuild_into_stream(recovery) != status_ok) return status_not_whole;
    if (piece_is_output())
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * The output is %s itself: nothing was written.",
                                                  run.piece_name),
                                run.dest_name);

    ExpectedJoin expected;
    if (recovery.usable()) expected = {static_cast<std::int64_t>(recovery.source_size()), recovery.data_pieces()};
    else expected = expected_join(run.source_name, run.in_stream.size_at_open());
    start_progress(expected.bytes, expected.pieces);
    // The record's count bounds the package; without a record, the first gap ends it.
    const int last_piece = expected.pieces > 0 ? expected.pieces : max_piece_no;
    JoinPlan plan;
    for (int n = 1; n <= max_piece_no; ++n) plan.piece_names.push_back(compose_piece_name(run.source_name, n));
    plan.output = run.out_stream.identity();
    std::int64_t piece_size = run.file_status.size;
    std::int64_t size_at_open = run.in_stream.size_at_open();
    plan.first_status = run.file_status;
    plan.first_status.size = size_at_open;
    plan.first_fd = run.in_stream.is_open() ? run.in_stream.release() : -1;
    plan.expected_bytes = expected.bytes;
    plan.last_piece = last_piece;
    plan.past_missing = recovery.usable();
    plan.expected_pieces = expected.pieces;
    // The join's own temporary file can take the pieces after the one being written at
    // their places; standard output, a pipe or a device takes the bytes in order only. Nor
    // does a disk without room for the whole join: a write ahead would take the room of the
    // pieces before it, and the disk would seem to fill before it does. With recovery pieces
    // the package gives every piece its place, a lost one's too.
    if (!to_stdout && !output.in_place() && run.out_stream.is_regular() && expected.bytes >= 0 &&
        free_space_for(run.dest_name) >= expected.bytes)
        plan.output_fd = run.out_stream.fd();
    if (recovery.usable()) plan.piece_places = static_cast<std::int64_t>(recovery.piece_size());
    plan.while_waiting = keep_the_screen_up;
    plan.observer = piece_bytes_observer;
    // Its readers stop when the join does, however it ends; the screen shows the piece it
    // got to.
    ReadAhead ahead(std::move(plan));
    piece_panel.due = false;
    held_percent.due = false;
    struct PanelAtTheStop {
        ~PanelAtTheStop() { show_held_figures(); }
    } panel_at_the_stop;

    std::vector<bool> lost;
    for (;;) {
        progress_at_piece(run.piece_no);
        if (piece_lost) {
            lost.resize(static_cast<std::size_t>(run.piece_no), false);
            lost.back() = true;
            if (ahead.opening(run.piece_no).kind == ReadAhead::Opened::opened) {
                if (pass_over_piece(ahead, run.piece_no) != status_ok) return status_failed;
            } else {
                ahead.skip(run.piece_no);
            }
            if (leave_room_for(recovery.piece_length(run.piece_no)) != status_ok) return status_failed;
        } else if (append_piece(ahead, run.piece_no, piece_size, size_at_open) != status_ok) {
            return status_failed;
        }
        run.piece_no += 1;
        if (run.piece_no > last_piece) break;
        run.piece_name = compose_piece_name(run.source_name, run.piece_no);
        const ReadAhead::Opening next = ahead.opening(run.piece_no);
        if (next.kind == ReadAhead::Opened::not_regular) return refuse_not_regular_piece();
        if (next.kind == ReadAhead::Opened::is_output)
            return fail_with_reason(compose_with_name(cells_from(3), "* Error * The output is %s itself: the join stopped.",
                                                      run.piece_name),
                                    run.dest_name);
        if (next.kind == ReadAhead::Opened::absent && lacks_resources(next.error))
            return fail_with_file_error(run.piece_name, next.error);
        if (recovery.usable()) {
            piece_lost = next.kind != ReadAhead::Opened::opened ||
                         next.status.size != static_cast<std::int64_t>(recovery.piece_length(run.piece_no));
            if (!piece_lost) {
                hold_piece_panel(next.status);
                piece_size = size_at_open = next.status.size;
            }
            continue;
        }
        if (next.kind == ReadAhead::Opened::absent) {
            open_error = next.error;
            if (open_error != ENOENT || expected.pieces > 0) name_missed_piece();
            break;
        }
        hold_piece_panel(next.status);
        piece_size = next.status.size;
        size_at_open = next.status.size;
    }
    run.piece_no = std::min(run.piece_no, max_piece_no + 1);
    show_held_figures();
    if (expected.pieces > 0 && run.piece_no > expected.pieces) name_pieces_past_the_package(expected.pieces);

    // Only the join's own temporary file can be measured on disk: a pipe, a FIFO, a device or
    // standard output holds nothing to measure, and is checked by the bytes written to it.
    const bool measured_on_disk = !to_stdout && !output.in_place() && run.out_stream.is_regular();
    // The rebuild writes through a descriptor of its own, once the stream is closed.
    int rebuild_fd = -1;
    if (recovery.usable() && seekable) {
        rebuild_fd = ::fcntl(run.out_stream.fd(), F_DUPFD_CLOEXEC, 0);
        if (rebuild_fd < 0) return fail_with_file_error(run.dest_name, errno);
    }
    struct CloseRebuildFd {
        int& fd;
        ~CloseRebuildFd()
        {
            if (fd >= 0) (void)::close(fd);
        }
    } close_rebuild_fd {rebuild_fd};
    // A full disk may show only now, when the output's buffered tail is written out; the
    // last pieces are hashed meanwhile.
    if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, run.out_stream.error());
    ReadAhead::Digests hashed = ahead.digests(run.piece_no - 1);
    ahead.stop();
    if (hashed.failed_piece != 0) {
        run.piece_name = compose_piece_name(run.source_name, hashed.failed_piece);
        if (hashed.failure.kind == ReadAhead::Chunk::Kind::no_memory) return fail_with_file_error(run.piece_name, ENOMEM);
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s", hashed.failure.text), run.piece_name);
    }
    PieceDigests& digests = hashed.digests;
    if (rebuild_fd >= 0) {
        lost.resize(static_cast<std::size_t>(recovery.data_pieces()), false);
        const RebuildReport report =
            rebuild_lost_pieces(run.source_name, recovery, lost, digests, rebuild_fd, ahead.seen(run.piece_no - 1));
        if (!report.changed_name.empty())
            return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s changed after it was joined: nothing was rebuilt.",
                                                      report.changed_name),
                                    report.changed_name);
        if (report.error_number != 0)
            return fail_with_file_error(report.failed_name.empty() ? run.dest_name : report.failed_name, report.error_number);
        const int closed = ::close(rebuild_fd);
        rebuild_fd = -1;
        if (closed != 0) return fail_with_file_error(run.dest_name, errno);
        show_rebuild(report);
        if (!report.beyond_repair.empty()) {
            // Nothing of a package that cannot be whole is written: no output, an older one kept.
            output.abandon();
            put_text_at(15, 3, "Nothing was written: more pieces are lost than can be rebuilt.");
            note_failure("nothing was written: more pieces are lost than can be rebuilt.");
            show_progress_totals();
            return status_not_whole;
        }
    }
    show_progress_totals();
    put_text_at(10, 1, run.blank_78);
    put_text_at(20, 1, run.blank_78);

    // The checks come before the output takes its name: the panel shows what was written.
    RecordCheck record;  // unavailable until the output's status is had
    FileStatus written;
    if (!measured_on_disk) {
        written.size = run.progress.bytes_done;
        written.time_stamp = std::time(nullptr);
    }
    if (!measured_on_disk || output.written_status(written)) {
        show_file_panel(run.dest_name, written);
        record = verify_with_check_file(run.source_name, run.dest_name, written.size, run.piece_no - 1);
    }
    show_record_check(record);
    // A package from the DOS program or an earlier Zarp has no checksum file: its status
    // is the record's.
    const ContentResult content = verify_content(run.source_name, run.piece_no - 1, digests);
    show_content_check(content);
    run.content_checked = content.verdict == ContentCheck::agrees;
    // The checksum file's lines past the last piece joined say the join stopped short, with
    // no record to count the pieces or with one that counts fewer and would vouch for the
    // join. A record that disagrees with the join has told that already, on its own rows.
    const bool record_would_vouch = record.verdict == Verification::no_record || record.verdict == Verification::agrees ||
                                    record.verdict == Verification::name_differs;
    if (record_would_vouch && content.listed_not_joined > 0) {
        show_listed_not_joined(content);
        run.content_checked = false;
    }
    const int status = join_status(record, content);

    // An older file is given up only for a join that checks out.
    if (status != status_ok && output.replaces_a_file()) {
        output.abandon();
        const char* format = "%s was kept as it was: the join did not check out.";
        put_text_at(15, 3, compose_with_name(cells_from(3), format, run.dest_name));
        note_failure(format_text(format, run.dest_name.c_str()));
        return status;
    }
    if (to_stdout) {
        note_name_difference(record);
        return status;
    }
    // The output's name and the stop line change together: a signal that waited for the
    // commit must not say that the file was left as it was.
    const EndingSignalsHeld held;
    if (!output.commit()) return fail_with_file_error(run.dest_name, output.error());
    set_stop_line("zarp: stopped after the join: " + outside_text(run.dest_name) + " holds what was joined.");
    note_name_difference(record);
    return status;
}

int join_pieces()
{
    const int status = join_into_output();
    if (status != status_ok && run.failure) show_failure(*run.failure);
    return status;
}

}  // namespace zarp
