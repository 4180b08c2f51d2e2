// Writing the checksum file after the last piece, before the record.
#include <vector>

#include "check/checksum_file.h"
#include "check/checksums.h"
#include "run/package_names.h"
#include "run/run_state.h"
#include "screen/screen_helpers.h"

namespace zarp {

// Pairs each piece's folderless name with its digest, in piece order, and writes them as the
// package's checksum file; a failed write is shown here and returned as status_failed.
int write_checksums(const std::string& base, int pieces, const PieceDigests& digests)
{
    std::vector<ChecksumLine> lines;
    lines.reserve(static_cast<std::size_t>(pieces));
    // Every piece must have its digest by now: at() throws on a short vector and value() on an
    // empty entry, before the file is written.
    for (int piece_no = 1; piece_no <= pieces; ++piece_no)
        lines.push_back({name_in_folder(compose_piece_name(base, piece_no)),
                         digests.at(static_cast<std::size_t>(piece_no - 1)).value()});

    const std::string name = compose_checksum_name(base);
    if (int error_number = write_checksum_file(name, compose_checksum_text(lines)); error_number != 0) {
        report_file_error(name, error_number);
        return status_failed;
    }
    put_text_at(12, 3, compose_with_name(cells_from(3), "Checksums written to file: %s", name));
    return status_ok;
}

}  // namespace zarp
