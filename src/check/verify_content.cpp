// Checking the joined pieces' digests against the package's checksum file.
#include <string_view>

#include "check/checksum_file.h"
#include "check/checksums.h"
#include "run/outcome.h"
#include "run/package_names.h"
#include "run/run_state.h"
#include "text/code_page.h"
#include "screen/screen_helpers.h"

namespace zarp {

ContentCheck verify_content(const std::string& base, int pieces_joined, const PieceDigests& digests)
{
    const std::string name = compose_checksum_name(base);
    const ChecksumList list = read_checksum_file(name);
    if (list.state == ChecksumFileState::missing) {
        put_text_at(12, 3, "No checksum file: the content was not checked.");
        return ContentCheck::no_checksum;
    }
    if (list.state == ChecksumFileState::unreadable) {
        put_text_at(12, 3, compose_with_name(cells_from(3), "Warning! %s could not be read: the content was not checked.",
                                             name));
        note_failure(format_text("Warning! %s could not be read: the content was not checked.", name.c_str()));
        return ContentCheck::unreadable;
    }

    int differing = 0;
    std::string first_differing;
    for (int piece_no = 1; piece_no <= pieces_joined; ++piece_no) {
        const std::string piece = compose_piece_name(base, piece_no);
        auto line = list.digests.find(name_in_folder(piece));
        const auto index = static_cast<std::size_t>(piece_no - 1);
        const bool agrees = line != list.digests.end() && index < digests.size() && digests[index] &&
                            line->second == *digests[index];
        if (agrees) continue;
        if (differing++ == 0) first_differing = piece;
    }

    if (differing == 0) {
        // The count comes first in the line, the name last: the name is cut to what the
        // count leaves of the row.
        std::string start = format_text("Content checked: the %d pieces agree with ", pieces_joined);
        std::size_t start_cells = text_cells(start);
        std::string rest = compose_with_name(cells_from(3) > start_cells ? cells_from(3) - start_cells : 0, "%s.", name);
        run.message_text = start + rest;
        put_text_at(12, 3, run.message_text);
        return ContentCheck::agrees;
    }
    put_text_at(12, 3, compose_with_two_names(cells_from(3), "Warning! The content of %s differs from %s.",
                                              first_differing, name));
    run.message_text = format_text("         %d of the %d pieces joined differ from it.", differing, pieces_joined);
    put_text_at(13, 3, run.message_text);
    note_failure(format_text("Warning! The content of %s differs from %s.", first_differing.c_str(), name.c_str()));
    note_failure(run.message_text);
    return ContentCheck::differs;
}

}  // namespace zarp
