// Checking the joined pieces' digests against the package's checksum file.
#include "check/checksum_file.h"
#include "check/checksums.h"
#include "run/package_names.h"

namespace zarp {

// Checks each joined piece by looking up its folderless name in the checksum file and comparing
// that line's digest with digests[piece_no - 1]. A second pass finds lines for pieces past the
// last one joined; these leave the verdict alone, and join_status fails the run on their count.
ContentResult verify_content(const std::string& base, int pieces_joined, const PieceDigests& digests)
{
    ContentResult result;
    result.checksum_file = compose_checksum_name(base);
    result.pieces_joined = pieces_joined;
    const ChecksumList list = read_checksum_file(result.checksum_file);
    if (list.state == ChecksumFileState::missing) {
        result.verdict = ContentCheck::no_checksum;
        return result;
    }
    if (list.state == ChecksumFileState::unreadable) {
        result.verdict = ContentCheck::unreadable;
        return result;
    }
    for (int piece_no = 1; piece_no <= pieces_joined; ++piece_no) {
        const std::string piece = compose_piece_name(base, piece_no);
        const auto line = list.digests.find(name_in_folder(piece));
        const std::size_t index = static_cast<std::size_t>(piece_no - 1);
        // A missing digest, or a vector shorter than the join, counts as differing; the tests run
        // before the dereference.
        const bool agrees = line != list.digests.end() && index < digests.size() && digests[index] &&
                            line->second == *digests[index];
        if (agrees) continue;
        const bool listed = line != list.digests.end();
        if (!listed) ++result.unlisted;
        // Unlisted pieces count here too: with piece 2 unlisted and piece 5 wrong, differing is 2,
        // unlisted 1, and piece 2 is named.
        if (result.differing++ == 0) {
            result.first_differing = piece;
            result.first_unlisted = !listed;
        }
    }
    result.verdict = result.differing == 0 ? ContentCheck::agrees : ContentCheck::differs;
    // Goes on past gaps: after 3 joined pieces, a line for piece 7 alone is still found.
    for (int piece_no = pieces_joined + 1; piece_no <= max_piece_no; ++piece_no) {
        const std::string piece = compose_piece_name(base, piece_no);
        if (list.digests.find(name_in_folder(piece)) == list.digests.end()) continue;
        if (result.listed_not_joined++ == 0) result.first_listed_not_joined = piece;
    }
    return result;
}

}  // namespace zarp
