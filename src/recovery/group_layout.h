// How a package's data pieces fall into recovery groups, how long each piece and each
// recovery piece is, and what the recovery pieces are called.
#pragma once

#include <cstdint>
#include <string>

namespace zarp {

// N, the recovery pieces of each group, is 1 to 32. The code works over GF(2^8): a group
// holds at most 256 - N data pieces (ISA-L's Cauchy matrix has at most 256 rows). The
// work grows with N (ISA-L updates six parity rows a pass): one core encodes 1 GiB in
// about 0.4 s for N = 2, 1.0 to 1.5 s for N = 8 and 5 s for N = 32 with the parity in
// memory, against 0.7 s for the SHA-256 the cut does anyway (parity.cpp); and the parity
// takes N times the piece size, in memory or on disk. Past 32 a group of 224 pieces would
// carry more than a seventh of its size again, at 200 MB/s and less.
inline constexpr int min_recovery_count = 1;
inline constexpr int max_recovery_count = 32;
bool valid_recovery_count(int recovery_count);

// Groups are runs of consecutive data pieces of a fixed length, 256 - N, the last group
// taking the rest. The group of a piece follows from its number alone, so a stream, whose
// piece count is known only at its end, is grouped as it is cut; the code's coefficients
// depend on N and the piece's index in its group, never on the group's length.
int group_capacity(int recovery_count);

// Data pieces are numbered from 1 as their names are (base.1 ...); groups from 1; the index
// of a data piece in its group from 0; a recovery piece's index in its group from 1 to N.
int group_of_piece(int recovery_count, int piece_no);
int index_in_group(int recovery_count, int piece_no);
int first_piece_of_group(int recovery_count, int group);

// The data pieces a source of `source_size` bytes makes with pieces of `piece_size` (at
// least 1): an empty source still makes one empty piece, and a source that ends with a
// full piece makes no empty piece after it. Saturates at INT32_MAX.
int data_piece_count(std::uint64_t piece_size, std::uint64_t source_size);
// Bytes of data piece `piece_no` (1 to data_piece_count): piece_size but for the last.
std::uint64_t data_piece_length(std::uint64_t piece_size, std::uint64_t source_size, int piece_no);

// A whole package's grouping, once its size is known.
struct GroupLayout {
    int recovery_count = 0;       // N
    std::uint64_t piece_size = 0;  // bytes, at least 1
    std::uint64_t source_size = 0;

    int data_pieces() const { return data_piece_count(piece_size, source_size); }
    int group_count() const;
    int pieces_in_group(int group) const;  // K, 1 to group_capacity
    // A recovery piece's bytes after its header: as long as its group's longest (first)
    // data piece, so the size of a full piece unless the group is only the short last piece.
    std::uint64_t parity_length(int group) const;
};

// Recovery pieces are named base.R1, base.R2, ..., numbered across the groups: the
// recovery piece of index r (1 to N) of group g is base.R<(g - 1) * N + r>, so one group
// gives base.R1 to base.RN. The letter keeps them apart from base.<number>, base.CRC and
// base.sha256 on any filesystem, also one that ignores case. Which group and index a name
// holds needs N, which every recovery piece's header gives.
int recovery_piece_number(int recovery_count, int group, int index);
std::string recovery_piece_name(const std::string& base, int recovery_count, int group, int index);

}  // namespace zarp
