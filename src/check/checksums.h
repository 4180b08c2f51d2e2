// The pieces' checksums in the two modes: the cut writes base.sha256 from the digests of
// the bytes it wrote, the join checks the bytes it wrote against it.
#pragma once

#include <string>

#include "check/piece_digests.h"

namespace zarp {

// After the last piece and before the record: writes base.sha256 from the digests of pieces
// 1 to `pieces` of `base` (each must have one). On success shows row 12 "Checksums
// written to file: <name>" and returns 0; otherwise the error block names the checksum file
// with the failed call's error, no partial file stays behind, and it returns 99 (the caller
// then writes no record).
int write_checksums(const std::string& base, int pieces, const PieceDigests& digests);

enum class ContentCheck {
    agrees,       // every joined piece is listed with its digest
    differs,      // a joined piece differs from its line or has none
    unreadable,   // the checksum file exists but could not be used
    no_checksum,  // no checksum file: a package from the DOS program or an earlier Zarp
};

// After the join and the record's check: compares the digests of pieces 1 to
// `pieces_joined` of `base` (none: the piece differs) with the lines of their names in base.sha256,
// showing the outcome on rows 12 and 13. Lines of pieces that were not joined are left to
// the record's count warning. differs and unreadable make the run's status 99; agrees and
// no_checksum leave it to the record's check.
ContentCheck verify_content(const std::string& base, int pieces_joined, const PieceDigests& digests);

}  // namespace zarp
