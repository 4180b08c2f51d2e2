// The F mode: the source is read to its end and written into numbered pieces of size_k
// blocks of 1024 bytes; the checksum file and the record follow once every piece is whole.
#include "split/split_file.h"

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <optional>
#include <span>
#include <unistd.h>
#include <vector>

#include "check/check_file.h"
#include "check/checksums.h"
#include "check/piece_digest.h"
#include "check/piece_hasher.h"
#include "run/failure.h"
#include "run/outcome.h"
#include "run/output_folder.h"
#include "run/package_names.h"
#include "run/piece_size.h"
#include "run/run_state.h"
#include "os/file_info.h"
#include "os/signals.h"
#include "os/fresh_file.h"
#include "os/package_lock.h"
#include "os/shared_folder.h"
#include "screen/check_rows.h"
#include "screen/display.h"
#include "screen/progress_row.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"
#include "split/cut_recovery.h"
#include "text/code_page.h"

namespace zarp {

namespace {

// The source and the pieces this cut has created so far: no piece may be opened onto one
// of them, whatever happened to the names since they were checked.
std::vector<FileIdentity> files_of_this_cut;

// Bytes read from the source so far.
std::int64_t bytes_read = 0;

// The size line of a source whose size is known only at its end: the bytes read so far.
void show_bytes_read()
{
    run.file_status.size = bytes_read;
    show_size_line();
}

// What changes with every read, composed only when the live display draws: the overall
// progress, and the running size of a stream.
void show_running_figures()
{
    if (run.source_is_stream) show_bytes_read();
    show_progress_row();
}

// Pieces a source of `size` bytes makes: an empty source still makes one, empty piece.
std::int64_t pieces_needed(std::int64_t size, std::int64_t piece_bytes)
{
    if (size <= 0) return 1;
    return size / piece_bytes + (size % piece_bytes != 0 ? 1 : 0);
}

// The record gives the size shown before the cut; pieces that hold another amount are not
// that file. A regular file that delivers more than its size (one that grows) is stopped
// at the first read past it, before those bytes reach a piece.
int refuse_changed_source(std::int64_t delivered)
{
    return fail_with_reason(
        compose_with_name(cells_from(3) + 24, "* Error * %s changed while it was cut: %lld of %lld bytes read.",
                          run.source_name, static_cast<long long>(delivered),
                          static_cast<long long>(run.file_status.size)),
        run.source_name);
}

// The line for a name a shared-folder rule keeps from this cut: short, as the name takes
// most of the row.
int refuse_shared_folder_rule(const SharedFolderCheck& check)
{
    const char* format = check.rule == SharedFolderRule::another_users_link
                             ? "* Error * %s: another user's link, not followed."
                             : "* Error * %s: another user's file, not replaced.";
    return fail_with_reason(compose_with_name(cells_from(3), format, check.name), check.name);
}

// In a sticky world-writable folder (/tmp) another user's link on the way to `name`, or
// another user's file of that name, is neither followed nor replaced, whatever the
// machine's fs.protected_* say: the user who put it there chose where it leads.
int refuse_another_users_name(const std::string& name)
{
    std::string resolved;
    SharedFolderCheck check = resolve_links(name, resolved);
    if (!check.refused()) check = check_existing_for_writing(name);
    if (check.refused()) return refuse_shared_folder_rule(check);
    return status_ok;
}

// Every name the cut will write (the pieces it needs, the record, the checksum file) must
// be a regular file or not exist, none may be the source, and no two may be one file: a
// piece written through a link or onto another piece would silently change what the
// package holds. status_failed after the refusal, before anything is created.
int check_package_names(int needed, const FileIdentity& source)
{
    std::vector<std::string> names;
    for (int n = 1; n <= needed; ++n) names.push_back(compose_piece_name(run.dest_name, n));
    names.push_back(compose_check_name(run.dest_name));
    names.push_back(compose_checksum_name(run.dest_name));
    if (run.recovery_count > 0)
        for (std::string& name : recovery_names_of_cut(run.dest_name, run.recovery_count, needed))
            names.push_back(std::move(name));

    std::vector<std::pair<FileIdentity, const std::string*>> seen;
    for (const std::string& name : names) {
        if (refuse_another_users_name(name) != status_ok) return status_failed;
        switch (file_kind(name)) {
        case FileKind::absent: continue;
        case FileKind::symbolic_link:
            return fail_with_reason(
                compose_with_name(cells_from(3), "* Error * %s is a symbolic link: nothing was written.", name), name);
        case FileKind::other:
            return fail_with_reason(
                compose_with_name(cells_from(3), "* Error * %s is not a regular file: nothing was written.", name),
                name);
        case FileKind::regular: break;
        }
        std::optional<FileIdentity> identity = link_identity(name);
        if (!identity) continue;  // gone since it was looked at: nothing to write over
        if (*identity == source)
            return fail_with_reason(
                compose_with_name(cells_from(3), "* Error * %s is the source itself: nothing was written.", name),
                run.source_name);
        for (const auto& [other, other_name] : seen)
            if (other == *identity)
                return fail_with_reason(
                    compose_with_two_names(cells_from(3), "* Error * %s and %s are one file: nothing was written.", *other_name, name),
                    *other_name);
        seen.emplace_back(*identity, &name);
    }
    return status_ok;
}

// A record or checksum file left from an earlier cut would vouch for pieces this cut may
// not complete: both go before the first piece is made, and come back only when every
// piece is whole.
int remove_old_record(const FileIdentity& source)
{
    for (const std::string& name : {compose_check_name(run.dest_name), compose_checksum_name(run.dest_name)})
        // Named by the base, as every file of the package the cut cannot make.
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) return fail_with_file_error(run.dest_name, errno);
    if (std::optional<CutRecoveryFailure> failure = remove_old_recovery_pieces(run.dest_name, source))
        return fail_with_file_error(failure->name, failure->error_number);
    return status_ok;
}

// Pieces numbered past this cut's last, left from an earlier and larger package, which the
// next join would take in: named on row 8 and in the outcome, not removed (they may be all
// the user has of that package).
void name_leftover_pieces(int needed)
{
    const int last = last_piece_of_the_run_after(run.dest_name, needed);
    if (last == needed) return;
    const std::string line = compose_with_piece_run(run.dest_name, needed + 1, last, "%s is left from an earlier package.",
                                                    "%s to %s are left from an earlier package.");
    note_warning(line);
    put_text_at(8, 3, line);
}

// Looks at the source before it is opened, and opens standard input. "-" is standard
// input; it and every source whose size says nothing of its end (a pipe, a FIFO, a device,
// a file of /proc or /sys) are streams, read to their end and bounded only by the number
// of pieces. A FIFO is not opened before the package's names were checked: its open would
// wait for a writer, also when it is one of the pieces.
int look_at_source(FileIdentity& identity)
{
    if (run.source_name == "-") {
        // Typed data has no end but Ctrl-D, which a screen that reads keys takes as a key.
        if (::isatty(STDIN_FILENO))
            return fail_with_reason("* Error * Standard input is a terminal: give the data by a pipe or a file.",
                                    run.source_name);
        int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail_with_file_error(run.source_name, errno);
        run.in_stream.adopt_for_reading(fd);
        identity = run.in_stream.identity();
        run.source_is_stream = true;
        FileStatus status;
        if (!query_open_file_status(fd, status)) return fail_with_file_error(run.source_name, errno);
        status.size = 0;
        show_file_panel(run.source_name, status);
        return status_ok;
    }
    if (show_file_info(run.source_name) != status_ok) return fail_with_file_error(run.source_name, errno);
    std::optional<FileIdentity> named = file_identity(run.source_name);
    if (!named) return fail_with_file_error(run.source_name, errno);
    identity = *named;
    run.source_is_stream = !size_is_known_at(run.source_name);
    if (run.source_is_stream) {
        run.file_status.size = 0;
        show_size_line();
    }
    return status_ok;
}

// Opens a named source once its checks have passed.
int open_source()
{
    if (run.source_name != "-" && !run.in_stream.open_read(run.source_name))
        return fail_with_file_error(run.source_name, run.in_stream.error());
    // A pipe hands over 64 KiB a read by default: one as large as the stream's buffer lets
    // the writer run ahead and every read bring a megabyte.
    if (run.source_is_stream) widen_pipe(run.in_stream.fd(), stream_buffer_size);
    return status_ok;
}

// The cut's exclusive hold on the package, from before its first change to its end: a run
// that finds the package taken refuses at once, before anything is changed.
int lock_package(PackageLock& lock)
{
    const LockResult taken = lock.acquire(run.dest_name, LockMode::exclusive);
    if (taken.state == LockState::busy)
        return fail_with_reason(compose_with_name(cells_from(3), package_busy_format, run.dest_name), run.dest_name);
    if (taken.state == LockState::failed) return fail_with_file_error(lock_failure_name(lock, taken, run.dest_name), taken.error);
    return status_ok;
}

// The source looked at, the refusals, the package locked, the source opened, the old record
// removed. status_failed after the reason is on the screen.
int check_split(PackageLock& lock)
{
    FileIdentity source;
    if (look_at_source(source) != status_ok) return status_failed;

    // A stream may need any number of pieces: every name it could write is checked.
    std::int64_t needed = max_piece_no;
    if (!run.source_is_stream) {
        const std::int64_t piece_bytes = static_cast<std::int64_t>(run.size_k) * block_size;
        needed = pieces_needed(run.file_status.size, piece_bytes);
        // The smallest size that fits is named; its end is what a huge file's line loses on
        // the screen, the outcome keeps it whole.
        if (needed > max_piece_no) {
            const std::int64_t per_piece = max_piece_no * std::int64_t{block_size};
            const std::int64_t fitting_k = (run.file_status.size + per_piece - 1) / per_piece;
            if (fitting_k > max_size_k)
                return fail_with_reason(format_text("* Error * This file would take %lld pieces of %s; %d at most: no size fits.",
                                                    static_cast<long long>(needed), size_with_unit(run.size_k).c_str(),
                                                    max_piece_no),
                                        run.source_name);
            return fail_with_reason(format_text("* Error * This file would take %lld pieces of %s; %d at most: %s pieces fit.",
                                                static_cast<long long>(needed), size_with_unit(run.size_k).c_str(),
                                                max_piece_no, size_with_unit(static_cast<std::int32_t>(fitting_k)).c_str()),
                                    run.source_name);
        }
    }
    if (check_package_names(static_cast<int>(needed), source) != status_ok) return status_failed;
    // Before the source's open, which waits for a FIFO's writer: a second cut of the package
    // is refused meanwhile.
    if (lock_package(lock) != status_ok) return status_failed;
    if (open_source() != status_ok) return status_failed;
    if (remove_old_record(source) != status_ok) return status_failed;
    if (!run.source_is_stream) name_leftover_pieces(static_cast<int>(needed));
    // The file opened, whatever its name stands for by now.
    files_of_this_cut.assign(1, run.in_stream.identity());
    return status_ok;
}

// The line a signal leaves on standard error once `pieces` pieces exist and no record does.
void say_what_a_stop_leaves(int pieces)
{
    std::string line = "zarp: stopped: " + outside_text(compose_piece_name(run.dest_name, 1));
    if (pieces > 1) line += " to " + outside_text(compose_piece_name(run.dest_name, pieces));
    set_stop_line(line + " written, no record: the package is incomplete.");
}

// One more piece than the package may have: the stream is stopped, the pieces stay, and no
// record says that they are a whole package.
int refuse_endless_source()
{
    if (run.source_is_stream)
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s needs more than %d pieces of %dK: the cut stopped.",
                                                  run.source_name, max_piece_no, run.size_k),
                                run.source_name);
    return fail_with_reason(format_text("* Error * The file grew past %d pieces of %dK while it was cut.",
                                        max_piece_no, run.size_k),
                            run.source_name);
}

// The recovery pieces could not be made: the cut stops as for any file it writes.
int fail_recovery(const CutRecovery& recovery)
{
    const std::optional<CutRecoveryFailure> failure = recovery.failure();
    return fail_with_file_error(failure ? failure->name : run.dest_name, failure ? failure->error_number : EIO);
}

// Moves to the next piece: closes the open one (a full disk may show only now, when its
// buffered tail is written out) and opens the next.
int next_piece(PieceDigest& digest, std::int64_t bytes_in_piece, CutRecovery* recovery)
{
    run.piece_no += 1;
    if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, run.out_stream.error());
    digest.closed(bytes_in_piece);
    if (open_output_piece() != status_ok) return status_failed;
    digest.opened(run.out_stream, run.piece_no, false);
    if (recovery && !recovery->begin_piece(run.piece_no)) return fail_recovery(*recovery);
    return status_ok;
}

// The copy. Each read of the source is handed on as it lies in the stream's buffer, cut at
// the piece boundaries (size_k blocks of 1024 bytes). A new piece is opened only once the
// source has delivered a byte for it, so a source of an exact multiple of the piece size
// ends with a full last piece, and an empty source makes one empty piece. The bytes
// written to each piece get their digest from `hasher`, and go into `recovery`'s parity
// when the cut makes recovery pieces.
int copy_pieces(PieceHasher& hasher, CutRecovery* recovery)
{
    PieceDigest digest(hasher);
    const std::int64_t piece_bytes = static_cast<std::int64_t>(run.size_k) * block_size;
    std::int64_t bytes_in_piece = 0;
    // A source that cannot be read at all (a folder) makes no piece.
    if (run.source_is_stream && run.in_stream.next_read_may_wait()) screen_draw_if_changed();
    (void)run.in_stream.peek();
    if (run.in_stream.read_failed()) return fail_with_file_error(run.source_name, run.in_stream.error());
    start_progress(run.source_is_stream ? -1 : run.file_status.size,
                   run.source_is_stream ? 0 : static_cast<int>(pieces_needed(run.file_status.size, piece_bytes)));
    run.piece_no = 1;
    if (open_output_piece() != status_ok) return status_failed;
    digest.opened(run.out_stream, run.piece_no, false);
    if (recovery && !recovery->begin_piece(run.piece_no)) return fail_recovery(*recovery);

    for (;;) {
        // A stream may keep the next read waiting for a long time: the screen shows what was
        // read so far while it does.
        if (run.source_is_stream && run.in_stream.next_read_may_wait()) {
            show_running_figures();
            screen_draw_if_changed();
        }
        std::span<const unsigned char> bytes = run.in_stream.peek();
        if (run.in_stream.read_failed()) return fail_with_file_error(run.source_name, run.in_stream.error());
        if (bytes.empty()) break;
        // A regular file that delivers more than its size is refused at that read, before its
        // bytes reach a piece or a piece is made for them.
        const std::int64_t delivered = bytes_read + static_cast<std::int64_t>(bytes.size());
        if (!run.source_is_stream && delivered > run.file_status.size) return refuse_changed_source(delivered);
        if (bytes_in_piece == piece_bytes) {
            // A regular file gets here only when it grew after its size was taken.
            if (run.piece_no == max_piece_no) return refuse_endless_source();
            if (next_piece(digest, bytes_in_piece, recovery) != status_ok) return status_failed;
            bytes_in_piece = 0;
        }
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), piece_bytes - bytes_in_piece));
        // Before the write, which may wait for a slow disk: the screen shows this piece while
        // it does.
        count_progress(count);
        screen_catch_up(show_running_figures);
        if (!run.out_stream.write(bytes.first(count))) return fail_with_file_error(run.dest_name, run.out_stream.error());
        digest.copied(bytes.first(count));
        if (recovery && !recovery->add(run.piece_no, static_cast<std::uint64_t>(bytes_in_piece), bytes.first(count)))
            return fail_recovery(*recovery);
        run.in_stream.consume(count);
        bytes_read += static_cast<std::int64_t>(count);
        bytes_in_piece += static_cast<std::int64_t>(count);
    }
    if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, run.out_stream.error());
    digest.closed(bytes_in_piece);
    // Everything has been read: the source's close cannot lose anything.
    (void)run.in_stream.close();
    if (recovery && !recovery->finish(static_cast<std::uint64_t>(bytes_read))) return fail_recovery(*recovery);

    if (run.source_is_stream) {
        // The record holds what was read; later pieces of an earlier package can only be
        // told now.
        show_bytes_read();
        name_leftover_pieces(run.piece_no);
        return status_ok;
    }
    // A source cut short while it was read.
    if (bytes_read != run.file_status.size) return refuse_changed_source(bytes_read);
    return status_ok;
}

}  // namespace

// Each piece is a new file: whatever has its name since the checks (a link, a FIFO, the
// other name of a hard link, another file) is removed first, never written into or
// through. Another user's name in a shared folder stays and stops the cut.
static int create_piece(const std::string& name)
{
    const FreshFile piece = remove_then_create_fresh(name);
    if (piece.refusal.refused()) return refuse_shared_folder_rule(piece.refusal);
    if (!piece.ok()) return fail_with_file_error(run.dest_name, piece.error);
    // Read back for the piece's checksum while the next piece is written.
    run.out_stream.adopt_for_writing(piece.fd, true);
    return status_ok;
}

int open_output_piece()
{
    run.piece_name = compose_piece_name(run.dest_name, run.piece_no);
    if (create_piece(run.piece_name) != status_ok) return status_failed;
    for (const FileIdentity& taken : files_of_this_cut)
        if (run.out_stream.identity() == taken)
            return fail_with_reason(compose_with_name(cells_from(3),
                                                      "* Error * %s is the source or an earlier piece: the cut stopped.",
                                                      run.piece_name),
                                    run.piece_name);
    files_of_this_cut.push_back(run.out_stream.identity());

    say_what_a_stop_leaves(run.piece_no);
    put_text_at(21, 3, compose_with_name(cells_from(3), "Fragmenting to file: %s", run.piece_name));
    show_free_space(20, run.piece_name);
    progress_at_piece(run.piece_no);
    return status_ok;
}

// A cut without its record is no package: the checksum file it wrote would vouch for
// pieces nothing records, so it goes too. The file of that name is this cut's own (made
// anew after the checks); if its removal fails the record's failure is still what is told.
static void drop_checksum_file(const std::string& checksum_file) { (void)::unlink(checksum_file.c_str()); }

// The cut itself; split_file shows the failure that stopped it.
static int cut_into_pieces()
{
    // The command line refuses every size that cannot be used before a mode runs.
    if (run.size_k <= 0) return fail_with_reason("* Error * No usable piece size was given.", run.dest_name);
    run.piece_no = 0;
    run.source_is_stream = false;
    bytes_read = 0;
    files_of_this_cut.clear();

    // "zarp f myprog.exe floppy/ 720": the pieces go into the folder after the source's name.
    if (names_a_folder(run.dest_name)) {
        std::optional<std::string> base = path_in_folder(run.dest_name, run.source_name);
        if (!base)
            return fail_with_reason(compose_with_name(cells_from(3),
                                                      "* Error * %s gives the pieces no name: add a base name to the folder.",
                                                      run.source_name),
                                    run.dest_name);
        run.dest_name = *base;
    }
    // Held to the end of the cut; released (and its file removed) on every way out.
    PackageLock lock;
    if (check_split(lock) != status_ok) return status_failed;
    // Its workers hash each piece while the next one is copied; a failed cut drops them.
    PieceHasher hasher;
    std::optional<CutRecovery> recovery;
    if (run.recovery_count > 0)
        recovery.emplace(run.dest_name, run.recovery_count, static_cast<std::uint64_t>(run.size_k) * block_size,
                         run.source_is_stream ? std::nullopt
                                              : std::optional<std::uint64_t>(static_cast<std::uint64_t>(run.file_status.size)));
    if (copy_pieces(hasher, recovery ? &*recovery : nullptr) != status_ok) return status_failed;
    show_progress_totals();

    put_text_at(10, 3, compose_with_name(cells_from(3), "%s have been fragmented in %d files of %dK size.",
                                         run.source_name, run.piece_no, run.size_k));
    // The record comes last: it marks a package whose pieces and checksums are all written.
    const std::string checksum_file = compose_checksum_name(run.dest_name);
    const std::vector<ChecksumLine> no_lines;
    if (int error_number = write_checksums(run.dest_name, hasher.digests(run.piece_no),
                                           recovery ? recovery->checksum_lines() : no_lines);
        error_number != 0)
        return fail_with_file_error(checksum_file, error_number);
    show_checksums_written(checksum_file);
    if (recovery) show_recovery_written(run.dest_name, run.recovery_count, run.piece_no);
    if (std::optional<int> error_number = write_check_file()) {
        drop_checksum_file(checksum_file);
        show_record_not_written(run.piece_name, *error_number);
        return status_failed;
    }
    return status_ok;
}

int split_file()
{
    const int status = cut_into_pieces();
    if (status != status_ok && run.failure) show_failure(*run.failure);
    return status;
}

}  // namespace zarp
