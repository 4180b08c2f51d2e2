// The F mode: the source is read to its end and written into numbered pieces of size_k
// blocks of 1024 bytes; the checksum file and the record follow once every piece is whole.
#include "split/split_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "check/check_file.h"
#include "check/checksums.h"
#include "run/failure.h"
#include "run/outcome.h"
#include "run/output_folder.h"
#include "run/package_names.h"
#include "run/piece_size.h"
#include "run/run_state.h"
#include "os/file_info.h"
#include "os/numbered_files.h"
#include "os/package_lock.h"
#include "os/read_all.h"
#include "os/shared_folder.h"
#include "os/signals.h"
#include "screen/check_rows.h"
#include "screen/display.h"
#include "screen/progress_row.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"
#include "split/cut_recovery.h"
#include "split/cut_workers.h"
#include "text/code_page.h"

namespace zarp {

namespace {

// Bytes read from the source so far.
std::int64_t bytes_read = 0;

// The names of every piece this cut may write: those it needs, or all a stream may need.
std::vector<std::string> piece_names;
// The recovery pieces of an earlier package that the cut found, to be removed.
std::vector<std::string> old_recovery_pieces;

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
// that file. A regular file that delivers more than its size (one that grows, also after its
// end was read) or less (one cut short) is refused, and no byte past its size reaches a
// piece. One that delivered its size and was written to meanwhile (its size, modification or
// status time differ from its open) is refused too: its pieces were read at different times.
int refuse_changed_source(std::int64_t delivered)
{
    if (delivered == run.file_status.size)
        return fail_with_reason(
            compose_with_name(cells_from(3), "* Error * %s changed while it was cut: written to as it was read.",
                              run.source_name),
            run.source_name);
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

// The folder that every name of the package is in, looked at once: whether the way to it
// holds no link (then the lstat of a name in it is the rest of the walk that
// refuse_another_users_name makes), its status and the effective user, which rule (b) needs.
struct PackageFolder {
    bool without_links = false;
    struct stat status {};
    uid_t user = 0;
};

PackageFolder look_at_package_folder(const std::string& folder)
{
    PackageFolder looked;
    std::string resolved;
    looked.without_links =
        resolve_links(folder, resolved).passed() && resolved == folder && ::stat(folder.c_str(), &looked.status) == 0;
    looked.user = ::geteuid();
    return looked;
}

// A name the cut would have to remove first and may not (another's in a sticky folder):
// refused before the old package's record is touched, not at the create, after it.
int refuse_unremovable(const std::string& name)
{
    return fail_with_reason(
        compose_with_name(cells_from(3), "* Error * %s: not yours to remove (sticky folder).", name),
        name);
}

// Refused with its message (status_failed), or the identity of `name` when it exists as a
// regular file, or nothing when it does not exist. One lstat when the folder has no link on
// the way and the name is absent or a regular file; the whole walk otherwise, which names
// whichever link or file it refuses. Any name it could not look at counts as absent either
// way: the create that follows meets the cause.
int look_at_package_name(const std::string& name, const PackageFolder& folder, std::optional<FileIdentity>& identity)
{
    identity.reset();
    struct stat status {};
    if (folder.without_links) {
        if (::lstat(name.c_str(), &status) != 0) return status_ok;
        if (S_ISREG(status.st_mode)) {
            if (!may_write_existing(status, folder.status, folder.user))
                return refuse_shared_folder_rule(SharedFolderCheck{SharedFolderRule::another_users_file, name, 0});
            if (!may_remove(status, folder.status, folder.user)) return refuse_unremovable(name);
            identity = identity_of(status);
            return status_ok;
        }
    }
    if (refuse_another_users_name(name) != status_ok) return status_failed;
    switch (file_kind(name)) {
    case FileKind::absent: return status_ok;
    case FileKind::symbolic_link:
        return fail_with_reason(
            compose_with_name(cells_from(3), "* Error * %s is a symbolic link: nothing was written.", name), name);
    case FileKind::other:
        return fail_with_reason(
            compose_with_name(cells_from(3), "* Error * %s is not a regular file: nothing was written.", name), name);
    case FileKind::regular: break;
    }
    struct stat folder_status {};
    if (::lstat(name.c_str(), &status) == 0 && ::stat(folder_part(name).c_str(), &folder_status) == 0 &&
        !may_remove(status, folder_status, folder.user))
        return refuse_unremovable(name);
    identity = link_identity(name);  // nothing when it is gone since: nothing to write over
    return status_ok;
}

// base.R1 to base.R160 as an earlier package left them: each regular file or link among them
// goes into old_recovery_pieces, for the cut to remove; in a shared folder, another user's
// is refused as the record's name would be, and in any sticky folder one the user may not
// remove, before anything is changed. The first `own`
// are the cut's own recovery pieces, looked at with its other names already.
int look_at_old_recovery_pieces(const PackageFolder& folder, int own)
{
    old_recovery_pieces.clear();
    struct stat folder_status = folder.status;
    const bool folder_known = folder.without_links || ::stat(folder_part(run.dest_name).c_str(), &folder_status) == 0;
    for (int n = 1; n <= max_recovery_piece_no; ++n) {
        std::string name = compose_recovery_name(run.dest_name, n);
        struct stat status {};
        if (::lstat(name.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) continue;
        if (n > own && folder_known && belongs_to_another_user(status, folder_status, folder.user))
            return refuse_shared_folder_rule(SharedFolderCheck{
                S_ISLNK(status.st_mode) ? SharedFolderRule::another_users_link : SharedFolderRule::another_users_file, name, 0});
        if (folder_known && !may_remove(status, folder_status, folder.user)) return refuse_unremovable(name);
        old_recovery_pieces.push_back(std::move(name));
    }
    return status_ok;
}

// Every name the cut will write (the pieces it needs, the record, the checksum file) must
// be a regular file or not exist, none may be the source, and no two may be one file: a
// piece written through a link or onto another piece would silently change what the
// package holds. Nor may the source be the package's lock file, which goes at the cut's
// end. status_failed after the refusal, before anything is created. The names share one
// folder, which is looked at once: for 999 pieces the checks took a tenth of the cut when
// every name was walked and looked at four times.
int check_package_names(int needed, const FileIdentity& source)
{
    piece_names.clear();
    for (int n = 1; n <= needed; ++n) piece_names.push_back(compose_piece_name(run.dest_name, n));
    std::vector<std::string> names = piece_names;
    names.push_back(compose_check_name(run.dest_name));
    names.push_back(compose_checksum_name(run.dest_name));
    int own_recovery_pieces = 0;
    if (run.recovery_count > 0)
        for (std::string& name : recovery_names_of_cut(run.dest_name, run.recovery_count, needed)) {
            names.push_back(std::move(name));
            ++own_recovery_pieces;
        }

    const PackageFolder folder = look_at_package_folder(folder_part(run.dest_name));
    std::map<std::pair<std::uint64_t, std::uint64_t>, const std::string*> seen;
    for (const std::string& name : names) {
        std::optional<FileIdentity> identity;
        if (look_at_package_name(name, folder, identity) != status_ok) return status_failed;
        if (!identity) continue;
        if (*identity == source)
            return fail_with_reason(
                compose_with_name(cells_from(3), "* Error * %s is the source itself: nothing was written.", name),
                run.source_name);
        const auto [other, added] = seen.emplace(std::pair{identity->device, identity->inode}, &name);
        if (!added)
            return fail_with_reason(
                compose_with_two_names(cells_from(3), "* Error * %s and %s are one file: nothing was written.", *other->second, name),
                *other->second);
    }
    // An empty source of the lock's name would pass for a lock a killed run left, and go at
    // the cut's end. The name itself is looked at: the lock refuses a link there.
    const std::string lock_name = package_lock_name(run.dest_name);
    if (link_identity(lock_name) == source)
        return fail_with_reason(
            compose_with_name(cells_from(3), "* Error * %s is the source itself: nothing was written.", lock_name),
            run.source_name);
    return look_at_old_recovery_pieces(folder, own_recovery_pieces);
}

// A record or checksum file left from an earlier cut would vouch for pieces this cut may
// not complete: both go before the first piece is made, and come back only when every
// piece is whole.
int remove_old_record(const FileIdentity& source)
{
    for (const std::string& name : {compose_check_name(run.dest_name), compose_checksum_name(run.dest_name)})
        // Named by the base, as every file of the package the cut cannot make.
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) return fail_with_file_error(run.dest_name, errno);
    if (std::optional<CutRecoveryFailure> failure = remove_old_recovery_pieces(old_recovery_pieces, source))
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
    note_warning(run.composed_whole);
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
        // Without memory for its buffer the stream has closed the descriptor: the reason is
        // memory (the fstat of the closed descriptor below said EBADF).
        if (!run.in_stream.adopt_for_reading(fd)) return fail_with_file_error(run.source_name, run.in_stream.error());
        identity = run.in_stream.identity();
        run.source_is_stream = true;
        FileStatus status;
        if (!query_open_file_status(fd, status)) return fail_with_file_error(run.source_name, errno);
        status.size = 0;
        show_file_panel(run.source_name, status);
        return status_ok;
    }
    // A terminal by its name (/dev/tty, /dev/pts/3) is typed data as well.
    if (names_a_terminal(run.source_name))
        return fail_with_reason(
            compose_with_name(cells_from(3), "* Error * %s is a terminal: give the data by a pipe or a file.", run.source_name),
            run.source_name);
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

// The pieces' names as a stop line shows them, made before the cut: the signal handler
// only copies them.
std::vector<std::string> stop_names;

std::size_t append_text(char* out, std::size_t at, std::size_t room, std::string_view text)
{
    const std::size_t n = std::min(text.size(), room > at ? room - at : 0);
    std::memcpy(out + at, text.data(), n);
    return at + n;
}

// The line a signal leaves on standard error during a cut: the pieces its settling left
// (pieces cut side by side: those past the first that is not whole are removed, and that one
// is cut back to what it got), and no record: "zarp: stopped: p.1 to p.33 written, p.34 in
// part, no record: the package is incomplete." Runs in the signal handler.
std::size_t cut_stop_line(char* out, std::size_t room)
{
    const int left = std::min(numbered_files_left_from_signal(), static_cast<int>(stop_names.size()));
    const bool in_part = left > 0 && numbered_file_left_in_part_from_signal();
    const int whole = in_part ? left - 1 : left;
    std::size_t at = append_text(out, 0, room - 1, "zarp: stopped: ");
    if (left == 0) {
        at = append_text(out, at, room - 1, "no piece was written, and no record.");
    } else {
        if (whole > 0) {
            at = append_text(out, at, room - 1, stop_names[0]);
            if (whole > 1) {
                at = append_text(out, at, room - 1, " to ");
                at = append_text(out, at, room - 1, stop_names[static_cast<std::size_t>(whole - 1)]);
            }
            at = append_text(out, at, room - 1, in_part ? " written, " : " written");
        }
        if (in_part) {
            at = append_text(out, at, room - 1, stop_names[static_cast<std::size_t>(left - 1)]);
            at = append_text(out, at, room - 1, " in part");
        }
        at = append_text(out, at, room - 1, ", no record: the package is incomplete.");
    }
    out[at++] = '\n';
    return at;
}

// Once the names are known: a signal from now on says what the cut leaves.
void say_what_a_stop_leaves()
{
    stop_names.clear();
    for (const std::string& name : piece_names) stop_names.push_back(outside_text(name));
    set_stop_line_source(cut_stop_line);
}

// The cut's exclusive hold on the package, from before its first change to its end: a run
// that finds the package taken refuses at once, before anything is changed.
int lock_package(PackageLock& lock)
{
    const LockResult taken = lock.acquire(run.dest_name, LockMode::exclusive);
    if (taken.state == LockState::busy)
        return fail_with_reason(compose_with_name(cells_from(3), package_busy_format, run.dest_name), run.dest_name);
    if (taken.state == LockState::holds_data)
        return fail_with_reason(compose_with_name(cells_from(3), lock_name_holds_data_format, lock.path()), lock.path());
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
    say_what_a_stop_leaves();
    if (!run.source_is_stream) name_leftover_pieces(static_cast<int>(needed));
    return status_ok;
}

// One more piece than the package may have: the stream is stopped, the pieces stay, and no
// record says that they are a whole package.
int refuse_endless_source()
{
    return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s needs more than %d pieces of %dK: the cut stopped.",
                                              run.source_name, max_piece_no, run.size_k),
                            run.source_name);
}

// The recovery pieces could not be made: the cut stops as for any file it writes.
int fail_recovery(const CutRecovery& recovery)
{
    const std::optional<CutRecoveryFailure> failure = recovery.failure();
    return fail_with_file_error(failure ? failure->name : run.dest_name, failure ? failure->error_number : EIO);
}

// --- What the main thread shows while the pieces are cut -------------------------------------

void cut_began()
{
    const std::int64_t piece_bytes = static_cast<std::int64_t>(run.size_k) * block_size;
    start_progress(run.source_is_stream ? -1 : run.file_status.size,
                   run.source_is_stream ? 0 : static_cast<int>(pieces_needed(run.file_status.size, piece_bytes)));
}

// Announced in the order of the pieces, with the bytes of the pieces before counted.
void piece_opened(int piece_no)
{
    run.piece_no = piece_no;
    run.piece_name = piece_names[static_cast<std::size_t>(piece_no - 1)];
    show_piece_being_cut(run.piece_name);
    show_free_space(20, run.piece_name);
    progress_at_piece(piece_no);
}

void cut_progress(std::int64_t written, std::int64_t read)
{
    run.progress.bytes_done = written;
    bytes_read = read;
    screen_catch_up(show_running_figures);
}

void stream_waits()
{
    show_running_figures();
    screen_draw_if_changed();
}

// The failure of the lowest piece that failed, on the screen as the sequential cut showed it.
int show_cut_failure(const CutFailure& failure)
{
    run.piece_no = std::min(failure.piece_no, max_piece_no);
    const std::string piece_name =
        failure.piece_no >= 1 && failure.piece_no <= static_cast<int>(piece_names.size())
            ? piece_names[static_cast<std::size_t>(failure.piece_no - 1)]
            : run.dest_name;
    switch (failure.kind) {
    case CutFailure::Kind::none: break;
    case CutFailure::Kind::create:
    case CutFailure::Kind::write: return fail_with_file_error(run.dest_name, failure.error);
    case CutFailure::Kind::no_memory: return fail_with_file_error(run.dest_name, ENOMEM);
    case CutFailure::Kind::read: return fail_with_file_error(run.source_name, failure.error);
    case CutFailure::Kind::refused: return refuse_shared_folder_rule(failure.refusal);
    case CutFailure::Kind::taken:
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s is the source or an earlier piece: the cut stopped.",
                                                  piece_name),
                                piece_name);
    case CutFailure::Kind::not_regular:
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s is not a regular file: the cut stopped.",
                                                  piece_name),
                                piece_name);
    case CutFailure::Kind::source_changed: return refuse_changed_source(failure.delivered);
    case CutFailure::Kind::endless: return refuse_endless_source();
    case CutFailure::Kind::internal:
        return fail_with_reason(compose_with_name(cells_from(3), "* Error * %s", failure.text), run.dest_name);
    }
    return status_failed;
}

// The recovery pieces' parity takes every buffer of every piece as the cut hashes it.
void fold_into_recovery(void* context, int piece_no, std::int64_t offset, std::span<const unsigned char> bytes)
{
    auto* recovery = static_cast<CutRecovery*>(context);
    // A failure is kept in the recovery and told after the copy.
    (void)recovery->add(piece_no, static_cast<std::uint64_t>(offset), bytes);
}

// The checksum file and the record vouch for the pieces by their names: each piece, and each
// recovery piece, must still be the very file this cut wrote, as its descriptor knew it. One
// removed or replaced by another file of its name meanwhile, or the pieces' folder renamed
// and made again under its name (the first pieces then lie in the old folder, the rest in
// the new), would leave a record of a package that no join can put together. One lstat a
// piece, after the checksum file, as close to the record as the names can be looked at.
int refuse_replaced_pieces(const std::vector<FileIdentity>& identities, const CutRecovery* recovery)
{
    std::optional<std::string> replaced;
    for (std::size_t i = 0; i < identities.size() && !replaced; ++i)
        if (link_identity(piece_names[i]) != identities[i]) replaced = piece_names[i];
    if (!replaced && recovery) replaced = recovery->replaced_piece();
    if (!replaced) return status_ok;
    return fail_with_reason(
        compose_with_name(cells_from(3), "* Error * %s is no longer the piece this cut wrote: no record was written.", *replaced),
        *replaced);
}

// The copy: pieces of size_k blocks of 1024 bytes, each piece's digest from the bytes written
// to it, and `recovery`'s parity from the same bytes when the cut makes recovery pieces. A
// new piece is made only once the source has delivered a byte for it, so a source of an
// exact multiple of the piece size ends with a full last piece, and an empty source makes
// one empty piece.
int copy_pieces(PieceDigests& digests, std::vector<FileIdentity>& identities, CutRecovery* recovery)
{
    CutPlan plan;
    plan.source_fd = run.in_stream.fd();
    plan.source = run.in_stream.identity();
    plan.stream = run.source_is_stream;
    plan.source_size = run.file_status.size;
    plan.source_version = run.in_stream.version_at_open();
    plan.piece_bytes = static_cast<std::int64_t>(run.size_k) * block_size;
    plan.piece_names = piece_names;
    plan.observer = piece_bytes_observer;
    if (recovery) plan.observer = PieceBytesObserver {fold_into_recovery, recovery};
    CutScreen screen;
    screen.began = cut_began;
    screen.piece_opened = piece_opened;
    screen.progress = cut_progress;
    screen.stream_waits = stream_waits;

    if (run.source_is_stream && read_would_wait(plan.source_fd)) screen_draw_if_changed();
    CutResult result = cut_pieces(plan, screen);
    bytes_read = result.bytes_read;
    if (result.failure) return show_cut_failure(result.failure);
    // Everything has been read: the source's close cannot lose anything.
    (void)run.in_stream.close();
    run.piece_no = result.pieces;
    digests = std::move(result.digests);
    identities = std::move(result.identities);
    if (recovery && !recovery->finish(static_cast<std::uint64_t>(bytes_read))) return fail_recovery(*recovery);

    if (run.source_is_stream) {
        // The record holds what was read; later pieces of an earlier package can only be
        // told now.
        show_bytes_read();
        name_leftover_pieces(run.piece_no);
    }
    return status_ok;
}

}  // namespace

// The cut itself; split_file shows the failure that stopped it.
static int cut_into_pieces()
{
    // The command line refuses every size that cannot be used before a mode runs.
    if (run.size_k <= 0) return fail_with_reason("* Error * No usable piece size was given.", run.dest_name);
    run.piece_no = 0;
    run.source_is_stream = false;
    bytes_read = 0;
    piece_names.clear();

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
    std::optional<CutRecovery> recovery;
    if (run.recovery_count > 0)
        recovery.emplace(run.dest_name, run.recovery_count, static_cast<std::uint64_t>(run.size_k) * block_size,
                         run.source_is_stream ? std::nullopt
                                              : std::optional<std::uint64_t>(static_cast<std::uint64_t>(run.file_status.size)));
    // Whatever stops the cut before its record, its recovery pieces go (see CutRecovery).
    struct RemoveUnkept {
        std::optional<CutRecovery>& recovery;
        ~RemoveUnkept()
        {
            if (recovery) recovery->remove_made();
        }
    } remove_unkept {recovery};
    PieceDigests digests;
    std::vector<FileIdentity> identities;
    if (copy_pieces(digests, identities, recovery ? &*recovery : nullptr) != status_ok) return status_failed;
    show_progress_totals();

    put_text_at(10, 3, compose_with_name(cells_from(3), "%s have been fragmented in %d files of %dK size.",
                                         run.source_name, run.piece_no, run.size_k));
    // The record comes last: it marks a package whose pieces and checksums are all written.
    const std::string checksum_file = compose_checksum_name(run.dest_name);
    const std::vector<ChecksumLine> no_lines;
    if (int error_number = write_checksums(run.dest_name, digests, recovery ? recovery->checksum_lines() : no_lines);
        error_number != 0)
        return fail_with_file_error(checksum_file, error_number);
    // A cut without its record is no package: the checksum file would vouch for pieces
    // nothing records, so it goes too, here and when the record fails; a removal that fails
    // changes nothing of what is told.
    if (refuse_replaced_pieces(identities, recovery ? &*recovery : nullptr) != status_ok) {
        drop_checksum_file();
        return status_failed;
    }
    show_checksums_written(checksum_file);
    if (recovery) show_recovery_written(run.dest_name, run.recovery_count, run.piece_no);
    // A signal that comes while the record is written waits for it, so that the checksum
    // file and the recovery pieces go only with a record that was not written, and the stop
    // line says which it was.
    const EndingSignalsHeld held;
    if (std::optional<int> error_number = write_check_file()) {
        drop_checksum_file();
        show_record_not_written(run.piece_name, *error_number);
        return status_failed;
    }
    keep_checksum_file();
    if (recovery) recovery->keep();
    // Whole now: a signal from here to the closing screens (held until the return), which
    // then leave with the outcome (main), says so; it ended the run with no line at all.
    set_stop_line_source(nullptr);
    set_stop_line("zarp: stopped after the cut: " + outside_text(compose_check_name(run.dest_name)) +
                  " was written: the package is whole.");
    return status_ok;
}

int split_file()
{
    const int status = cut_into_pieces();
    if (status != status_ok && run.failure) show_failure(*run.failure);
    return status;
}

}  // namespace zarp
