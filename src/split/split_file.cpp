// The F mode: the source is read block by block and written into numbered pieces of
// size_k blocks; the record file follows once every piece is complete.
#include "split/split_file.h"

#include <cerrno>
#include <optional>
#include <unistd.h>
#include <vector>

#include "check/check_file.h"
#include "main/failure.h"
#include "main/outcome.h"
#include "main/package_names.h"
#include "main/run_state.h"
#include "main/usage.h"
#include "os/file_info.h"
#include "screen/display.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"

namespace zarp {

namespace {

// The source and the pieces this cut has created so far: no piece may be opened onto one
// of them, whatever happened to the names since they were checked.
std::vector<FileIdentity> files_of_this_cut;

// Pieces a source of `size` bytes makes: an empty source still makes one, empty piece.
std::int64_t pieces_needed(std::int64_t size, std::int64_t piece_bytes)
{
    if (size <= 0) return 1;
    return size / piece_bytes + (size % piece_bytes != 0 ? 1 : 0);
}

// The record gives the size shown before the cut; pieces that hold another amount are not
// that file. A source that delivers more than its size (one that grows, a pipe, a device
// such as /dev/zero) is stopped at the first block past it, so it cannot fill the disk.
int refuse_changed_source(std::int64_t bytes_read)
{
    return fail_with_reason(
        compose_with_name(cells_from(3), "* Error * %s changed while it was cut: %lld of %lld bytes read.",
                          run.source_name, static_cast<long long>(bytes_read),
                          static_cast<long long>(run.file_status.size)),
        run.source_name);
}

// Two outside names in one line, each cut to its end so that the line fits its row.
std::string line_with_two_names(const char* format, const std::string& first, const std::string& second)
{
    const std::size_t room = (cells_from(3) - text_cells(format_text(format, "", ""))) / 2;
    return format_text(format, keep_end(outside_text(first), room).c_str(),
                       keep_end(outside_text(second), room).c_str());
}

// Every name the cut will write (the pieces it needs, the record, the checksum file) must
// be a regular file or not exist, none may be the source, and no two may be one file: a
// piece written through a link or onto another piece would silently change what the
// package holds. 99 after the refusal, before anything is created.
int check_package_names(int needed, const FileIdentity& source)
{
    std::vector<std::string> names;
    for (int n = 1; n <= needed; ++n) names.push_back(compose_piece_name(run.dest_name, n));
    names.push_back(compose_check_name(run.dest_name));
    names.push_back(compose_checksum_name(run.dest_name));

    std::vector<std::pair<FileIdentity, const std::string*>> seen;
    for (const std::string& name : names) {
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
                    line_with_two_names("* Error * %s and %s are one file: nothing was written.", *other_name, name),
                    *other_name);
        seen.emplace_back(*identity, &name);
    }
    return status_ok;
}

// A record or checksum file left from an earlier cut would vouch for pieces this cut may
// not complete: both go before the first piece is made, and come back only when every
// piece is whole.
int remove_old_record()
{
    for (const std::string& name : {compose_check_name(run.dest_name), compose_checksum_name(run.dest_name)})
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) return fail_with_file_error(name, errno);
    return status_ok;
}

// Pieces numbered past this cut's last, left from an earlier and larger package, which the
// next join would take in: named on row 8 and in the outcome, not removed (they may be all
// the user has of that package).
void name_leftover_pieces(int needed)
{
    int last = needed;
    while (last < max_piece_no && file_kind(compose_piece_name(run.dest_name, last + 1)) != FileKind::absent) ++last;
    if (last == needed) return;
    const std::string first_name = compose_piece_name(run.dest_name, needed + 1);
    const std::string line =
        last == needed + 1
            ? compose_with_name(cells_from(3), "%s is left from an earlier package.", first_name)
            : line_with_two_names("%s to %s are left from an earlier package.", first_name,
                                  compose_piece_name(run.dest_name, last));
    note_warning(line);
    put_text_at(8, 3, line);
}

// The source shown and opened, the refusals, the old record removed. 99 after the reason
// is on the screen.
int check_split()
{
    if (show_file_info(run.source_name) != status_ok) return fail_with_file_error(run.source_name, errno);
    if (!run.in_stream.open_read(run.source_name))
        return fail_with_file_error(run.source_name, run.in_stream.error());

    const std::int64_t piece_bytes = static_cast<std::int64_t>(run.size_k) * block_size;
    const std::int64_t needed = pieces_needed(run.file_status.size, piece_bytes);
    // At most 74 cells: a 64-bit size leaves at most 17 digits to the count and the size.
    if (needed > max_piece_no)
        return fail_with_reason(format_text("* Error * This file would take %lld pieces of %dK; %d at most.",
                                            static_cast<long long>(needed), run.size_k, max_piece_no),
                                run.source_name);
    const FileIdentity source = run.in_stream.identity();
    if (check_package_names(static_cast<int>(needed), source) != status_ok) return status_failed;
    if (remove_old_record() != status_ok) return status_failed;
    name_leftover_pieces(static_cast<int>(needed));
    files_of_this_cut.assign(1, source);
    return status_ok;
}

// Moves to the next piece: closes the open one (a full disk may show only now, when its
// buffered tail is written out) and opens the next.
int next_piece()
{
    run.piece_no += 1;
    if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, run.out_stream.error());
    if (open_output_piece() != status_ok) return status_failed;
    run.blocks_in_piece = 0;
    return status_ok;
}

// The copy: the stream's end-of-file indicator is set only by a read that came up short,
// so a source of an exact multiple of the piece size ends with a full last piece, and a new
// piece is opened only once a read has delivered at least one byte for it.
int copy_pieces()
{
    if (!read_block(run.in_stream)) return fail_with_file_error(run.source_name, run.in_stream.error());
    std::int64_t bytes_read = static_cast<std::int64_t>(run.block_len);
    if (bytes_read > run.file_status.size) return refuse_changed_source(bytes_read);
    run.piece_no = 1;
    if (open_output_piece() != status_ok) return status_failed;

    while (!run.in_stream.eof()) {
        if (run.blocks_in_piece >= run.size_k) break;
        if (!write_block(run.out_stream)) return fail_with_file_error(run.dest_name, run.out_stream.error());
        run.blocks_in_piece += 1;
        screen_catch_up();
        if (!read_block(run.in_stream)) return fail_with_file_error(run.source_name, run.in_stream.error());
        bytes_read += static_cast<std::int64_t>(run.block_len);
        if (bytes_read > run.file_status.size) return refuse_changed_source(bytes_read);
        if (run.blocks_in_piece >= run.size_k && run.block_len > 0) {
            // Only a source that grew after its size was taken gets here.
            if (run.piece_no == max_piece_no)
                return fail_with_reason(format_text("* Error * The file grew past %d pieces of %dK while it was cut.",
                                                    max_piece_no, run.size_k),
                                        run.source_name);
            if (next_piece() != status_ok) return status_failed;
        }
    }
    if (run.block_len > 0 && !write_block(run.out_stream))
        return fail_with_file_error(run.dest_name, run.out_stream.error());
    if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, run.out_stream.error());
    // Everything has been read: the source's close cannot lose anything.
    (void)run.in_stream.close();

    // A source cut short while it was read.
    if (bytes_read != run.file_status.size) return refuse_changed_source(bytes_read);
    return status_ok;
}

}  // namespace

int open_output_piece()
{
    run.piece_name = compose_piece_name(run.dest_name, run.piece_no);
    // Opened before it is emptied, so that the file it turned out to be is known first: a
    // name swapped for a link or another piece since the checks cannot make this cut write
    // over its own source or pieces.
    if (!run.out_stream.open_write_keeping(run.piece_name))
        return fail_with_file_error(run.dest_name, run.out_stream.error());
    for (const FileIdentity& taken : files_of_this_cut)
        if (run.out_stream.identity() == taken)
            return fail_with_reason(compose_with_name(cells_from(3),
                                                      "* Error * %s is the source or an earlier piece: the cut stopped.",
                                                      run.piece_name),
                                    run.piece_name);
    if (!run.out_stream.empty_file()) return fail_with_file_error(run.dest_name, run.out_stream.error());
    files_of_this_cut.push_back(run.out_stream.identity());

    put_text_at(21, 3, compose_with_name(cells_from(3), "Fragmenting to file: %s", run.piece_name));
    run.free_bytes = free_disk_space(run.piece_name);
    run.message_text = format_text("Free disk space: %lld     ", static_cast<long long>(run.free_bytes));
    put_text_at(20, 3, run.message_text);
    return status_ok;
}

int split_file()
{
    // parse_size_k gives 0 for every size that cannot be used, negative ones included.
    if (run.size_k <= 0) show_usage();
    run.piece_no = 0;
    run.blocks_in_piece = 0;
    files_of_this_cut.clear();

    if (check_split() != status_ok) return status_failed;
    if (copy_pieces() != status_ok) return status_failed;

    put_text_at(10, 3, compose_with_name(cells_from(3), "%s have been fragmented in %d files of %dK size.",
                                         run.source_name, run.piece_no, run.size_k));
    return write_check_file();
}

}  // namespace zarp
