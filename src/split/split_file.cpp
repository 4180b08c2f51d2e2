// The F mode: the source is read block by block and written into numbered pieces of
// size_k blocks; the record file follows once every piece is complete.
#include "split/split_file.h"

#include <cerrno>
#include <optional>
#include <span>

#include "check/check_file.h"
#include "main/package_names.h"
#include "main/run_state.h"
#include "main/usage.h"
#include "os/file_info.h"
#include "screen/display.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"

namespace zarp {

// The error block for `name` showing the failure `error_number`, after closing the piece
// that is open so that it keeps what was written before the failure. Its close can only
// fail for the same reason already on the screen.
static int fail_with_file_error(const std::string& name, int error_number)
{
    (void)run.out_stream.close();
    errno = error_number;
    report_file_error(name);
    return status_failed;
}

// Two lines in the error rows for a cut that stops on a check of its own rather than on a
// failed call: the reason, and the source it concerns.
static int refuse_split(const std::string& reason)
{
    // The reason ends on its own row, whatever it holds: past column 80 it would wrap into
    // row 7, and the line placed there would keep the wrapped characters in front of it.
    run.message_text = keep_start(reason, cells_from(3));
    put_text_at(6, 3, run.message_text);
    put_text_at(7, 3, compose_with_name(cells_from(3), "Error with the file: %s", run.source_name));
    beep3();
    return status_failed;
}

// The record gives the size shown before the cut; pieces that hold another amount are not
// that file. A source that delivers more than its size (one that grows, a pipe, a device
// such as /dev/zero) is stopped at the first block past it, so it cannot fill the disk.
static int refuse_changed_source(std::int64_t bytes_read)
{
    return refuse_split(compose_with_name(cells_from(3), "* Error * %s changed while it was cut: %lld of %lld bytes read.",
                                          run.source_name, static_cast<long long>(bytes_read),
                                          static_cast<long long>(run.file_status.size)));
}

// Pieces a source of `size` bytes makes: an empty source still makes one, empty piece.
static std::int64_t pieces_needed(std::int64_t size, std::int64_t piece_bytes)
{
    if (size <= 0) return 1;
    return size / piece_bytes + (size % piece_bytes != 0 ? 1 : 0);
}

int open_output_piece()
{
    run.piece_name = compose_piece_name(run.dest_name, run.piece_no);
    if (!run.out_stream.create_write(run.piece_name)) {
        report_file_error(run.dest_name);
        return status_failed;
    }
    put_text_at(21, 3, compose_with_name(cells_from(3), "Fragmenting to file: %s", run.piece_name));
    show_free_space(20, run.piece_name);
    return status_ok;
}

int split_file()
{
    // parse_size_k gives 0 for every size that cannot be used, negative ones included.
    if (run.size_k <= 0) show_usage();
    run.piece_no = 0;
    run.blocks_in_piece = 0;

    if (show_file_info(run.source_name) != status_ok) {
        report_file_error(run.source_name);
        return status_failed;
    }
    if (!run.in_stream.open_read(run.source_name)) {
        report_file_error(run.source_name);
        return status_failed;
    }

    // Both refusals come before the first piece is created: a refused cut changes nothing.
    const std::int64_t piece_bytes = static_cast<std::int64_t>(run.size_k) * block_size;
    const std::int64_t needed = pieces_needed(run.file_status.size, piece_bytes);
    // At most 74 cells: a 64-bit size leaves at most 17 digits to the count and the size.
    if (needed > max_piece_no)
        return refuse_split(format_text("* Error * This file would take %lld pieces of %dK; %d at most.",
                                        static_cast<long long>(needed), run.size_k, max_piece_no));
    std::optional<FileIdentity> source = file_identity(run.source_name);
    if (!source) {
        report_file_error(run.source_name);
        return status_failed;
    }
    // `needed` is at most 999 here.
    if (std::optional<std::string> clash = package_name_of(run.dest_name, static_cast<int>(needed), *source))
        return refuse_split(compose_with_name(cells_from(3), "* Error * %s is the source itself: nothing was written.",
                                              *clash));

    if (!read_block(run.in_stream)) return fail_with_file_error(run.source_name, errno);
    std::int64_t bytes_read = static_cast<std::int64_t>(run.block_len);
    if (bytes_read > run.file_status.size) return refuse_changed_source(bytes_read);
    run.piece_no = 1;
    if (open_output_piece() != status_ok) return status_failed;

    // The stream's end-of-file indicator is set only by a read that came up short, so a
    // source of an exact multiple of the piece size ends with a full last piece, and a new
    // piece is opened only once a read has delivered at least one byte for it.
    while (!run.in_stream.eof()) {
        if (run.blocks_in_piece >= run.size_k) break;
        if (!write_block(run.out_stream)) return fail_with_file_error(run.dest_name, errno);
        run.blocks_in_piece += 1;
        screen_catch_up();
        if (!read_block(run.in_stream)) return fail_with_file_error(run.source_name, errno);
        bytes_read += static_cast<std::int64_t>(run.block_len);
        if (bytes_read > run.file_status.size) {
            (void)run.out_stream.close();
            return refuse_changed_source(bytes_read);
        }
        if (run.blocks_in_piece >= run.size_k && run.block_len > 0) {
            // Only a source that grew after its size was taken gets here.
            if (run.piece_no == max_piece_no) {
                (void)run.out_stream.close();
                return refuse_split(format_text("* Error * The file grew past %d pieces of %dK while it was cut.",
                                                max_piece_no, run.size_k));
            }
            run.piece_no += 1;
            // A full disk may show only now, when the piece's buffered tail is written out.
            if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, errno);
            if (open_output_piece() != status_ok) return status_failed;
            run.blocks_in_piece = 0;
        }
    }
    if (run.block_len > 0 && !write_block(run.out_stream))
        return fail_with_file_error(run.dest_name, errno);
    if (!run.out_stream.close()) return fail_with_file_error(run.dest_name, errno);
    // Everything has been read: the source's close cannot lose anything.
    (void)run.in_stream.close();

    // A source cut short while it was read.
    if (bytes_read != run.file_status.size) return refuse_changed_source(bytes_read);

    put_text_at(10, 3, compose_with_name(cells_from(3), "%s have been fragmented in %d files of %dK size.",
                                         run.source_name, run.piece_no, run.size_k));
    return write_check_file();
}

}  // namespace zarp
