// The pieces' checksums in the two modes: the cut writes base.sha256 from the digests of
// the bytes it wrote, the join checks the bytes it wrote against it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check/checksum_file.h"
#include "check/piece_digests.h"
#include "check/sha256.h"

namespace zarp {

// After the last piece and before the record: writes base.sha256 with the digests of
// pieces 1 to digests.size() of `base`. Returns 0, or the errno of the call that failed
// (no partial file stays behind). A piece without a digest is EIO: no line may be made up.
// `more` (the recovery pieces' lines) follow the pieces' lines.
int write_checksums(const std::string& base, const PieceDigests& digests, std::span<const ChecksumLine> more = {});

enum class ContentCheck {
    agrees,       // every joined piece is listed with its digest
    differs,      // a joined piece differs from its line or has none
    unreadable,   // the checksum file exists but could not be used
    no_checksum,  // no checksum file: a package from the DOS program or an earlier Zarp
};

// What the comparison of the joined pieces with the checksum file found.
struct ContentResult {
    ContentCheck verdict = ContentCheck::no_checksum;
    std::string checksum_file;    // base.sha256
    int pieces_joined = 0;
    int differing = 0;            // differs: how many pieces (those the file does not list too)
    std::string first_differing;  // differs: the lowest-numbered piece's name
    int unlisted = 0;             // of those, the pieces the file has no line for
    bool first_unlisted = false;  // the lowest-numbered one is one of them
    // Pieces numbered past the last one joined that the file lists, and the first of them:
    // the record's count tells of them, and with no record only these do.
    int listed_not_joined = 0;
    std::string first_listed_not_joined;
};

// After the join: compares the digests of pieces 1 to `pieces_joined` of `base` with the
// lines of their names in base.sha256, and counts the lines of data pieces past them.
// differs and unreadable fail the run; agrees and no_checksum leave it to the record's
// check, and with no record, agrees is whole only with no piece listed past those joined.
ContentResult verify_content(const std::string& base, int pieces_joined, const PieceDigests& digests);

}  // namespace zarp
