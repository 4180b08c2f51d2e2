// The 64-byte header at the start of every recovery piece, which package and group it
// belongs to with a checksum of its own, and the 4 bytes after the parity: its CRC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "recovery/group_layout.h"

namespace zarp {

inline constexpr std::size_t recovery_header_size = 64;
// Version 2 keeps the parity's CRC in the 4 bytes after the parity and 0 at offset 56, so
// that nothing in front of the parity waits for its last byte: the cut writes and hashes a
// recovery piece from its start while the parity is still completed behind. Version 1
// (still read, no longer written) kept that CRC at offset 56, and a piece's digest could
// start only once its whole parity was done.
inline constexpr int recovery_format_version = 2;
inline constexpr std::size_t recovery_trailer_size = 4;
// "ZARPREC" and 0x1A (DOS's end of text, so that `type` of a recovery piece stops there).
inline constexpr std::array<unsigned char, 8> recovery_magic {'Z', 'A', 'R', 'P', 'R', 'E', 'C', 0x1A};

using RecoveryHeaderBytes = std::array<unsigned char, recovery_header_size>;

// All numbers little-endian; offsets in bytes:
//    0  8  magic                     32  8  source size
//    8  2  format version (2)        40  8  parity length (bytes after the header)
//   10  2  N                         48  8  package stamp
//   12  2  group (from 1)            56  4  0 (version 1: the parity's CRC-32)
//   14  2  index in the group (1-N)  60  4  CRC-32 of bytes 0 to 59
//   16  2  group count
//   18  2  data pieces in the group
//   20  2  number of the group's first data piece
//   22  2  data pieces in the package
//   24  8  piece size
// The counts are all derived from N, the piece size and the source size (group_layout.h);
// they are written out so that a reader need not derive them, and checked on decoding.
struct RecoveryHeader {
    int version = recovery_format_version;
    int recovery_count = 0;
    int group = 0;
    int index = 0;
    int group_count = 0;
    int group_pieces = 0;
    int first_piece = 0;
    int data_pieces = 0;
    std::uint64_t piece_size = 0;
    std::uint64_t source_size = 0;
    std::uint64_t parity_length = 0;
    // The same in every recovery piece of one cut and chosen anew for each cut, so that a
    // recovery piece left from another cut of the same shape is told apart.
    std::uint64_t package_stamp = 0;
    // The CRC-32 of the parity bytes: after them (version 2), or at offset 56 (version 1).
    std::uint32_t parity_crc = 0;

    bool operator==(const RecoveryHeader&) const = default;
};

// The header of recovery piece `index` (1 to N) of `group` in `layout`, with the derived
// counts filled in. The layout must be one decode_recovery_header accepts: N valid, piece
// size at least 1, at most 65535 data pieces; the group and index within it.
RecoveryHeader make_recovery_header(const GroupLayout& layout, int group, int index,
                                    std::uint64_t package_stamp, std::uint32_t parity_crc);

GroupLayout layout_of(const RecoveryHeader& header);

// The whole length of the recovery piece `header` heads: header, parity and, from
// version 2, the parity's CRC after it.
std::uint64_t recovery_piece_size(const RecoveryHeader& header);

using RecoveryTrailerBytes = std::array<unsigned char, recovery_trailer_size>;
// The 4 bytes after a version 2 piece's parity: its CRC-32, little-endian.
RecoveryTrailerBytes encode_recovery_trailer(std::uint32_t parity_crc);

// The header's bytes, its own CRC-32 at 60 computed here. Numbers wider than their field
// keep their low bits; a header make_recovery_header gives always fits.
RecoveryHeaderBytes encode_recovery_header(const RecoveryHeader& header);

enum class HeaderProblem {
    none,
    too_short,            // fewer than 64 bytes
    bad_magic,            // not a recovery piece
    unknown_version,      // a format this program does not read (the rest is not looked at)
    bad_checksum,         // the CRC-32 at 60 differs: the header is damaged
    inconsistent_fields,  // the CRC holds but the fields disagree or are out of range
    unreadable,           // read_recovery_header: the file could not be read
    wrong_size,           // read_recovery_header: not the header, the parity and its CRC
};

struct HeaderDecoding {
    HeaderProblem problem = HeaderProblem::none;
    RecoveryHeader header;  // meaningful only without a problem
    int error_number = 0;   // for unreadable
};

// Checks in this order: length, magic, version, the header's CRC, then that every field
// lies in range and that the counts are those N, the piece size and the source size give.
// Bytes after the first 64 are not looked at.
HeaderDecoding decode_recovery_header(std::span<const unsigned char> bytes);

// Reads the header at the start of an open recovery piece with pread (the file offset is
// left alone), and from version 2 the parity's CRC after the parity, and checks that the
// file holds exactly what the header announces. The parity bytes themselves are checked by
// the rebuild, which reads them.
HeaderDecoding read_recovery_header(int fd);

// A short English reason, "bad magic" and the like, for the screen's lines.
const char* header_problem_text(HeaderProblem problem);

// Whether two headers come from the same cut: the same N, piece size, source size and
// stamp (and so the same counts).
bool same_package(const RecoveryHeader& a, const RecoveryHeader& b);
// Whether two headers are of cuts of one shape: the same N, piece size and source size,
// whatever their stamps.
bool same_shape(const RecoveryHeader& a, const RecoveryHeader& b);

// A fresh stamp from getrandom(2); from the clock and the process id if that fails.
std::uint64_t new_package_stamp();

}  // namespace zarp
