// The grouping of data pieces for their recovery pieces, and the recovery pieces' names.
#include "recovery/group_layout.h"

#include <algorithm>
#include <climits>

namespace zarp {

namespace {

// Turns piece numbers counted from 1 into groups and indexes and back, and derives piece and
// parity lengths from the package's sizes. The grouping rests on group_capacity, and GroupLayout's
// methods pass their stored sizes to the free functions. The recovery count must be valid
// beforehand: 256 would make the capacity zero and the divisions by it undefined.
constexpr int field_elements = 256;  // GF(2^8)

}  // namespace

bool valid_recovery_count(int recovery_count)
{
    return recovery_count >= min_recovery_count && recovery_count <= max_recovery_count;
}

int group_capacity(int recovery_count)
{
    return field_elements - recovery_count;
}

int group_of_piece(int recovery_count, int piece_no)
{
    // For N = 2 the capacity is 254: piece 254 gives 253 / 254 + 1 = group 1, piece 255 gives
    // group 2.
    return (piece_no - 1) / group_capacity(recovery_count) + 1;
}

int index_in_group(int recovery_count, int piece_no)
{
    return (piece_no - 1) % group_capacity(recovery_count);
}

int first_piece_of_group(int recovery_count, int group)
{
    return (group - 1) * group_capacity(recovery_count) + 1;
}

int data_piece_count(std::uint64_t piece_size, std::uint64_t source_size)
{
    // Divided first: source_size + piece_size - 1 could wrap.
    const std::uint64_t pieces = source_size / piece_size + (source_size % piece_size != 0 ? 1 : 0);
    if (pieces == 0) return 1;
    return pieces > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(pieces);
}

std::uint64_t data_piece_length(std::uint64_t piece_size, std::uint64_t source_size, int piece_no)
{
    // Past the last piece the product could wrap; within it, it is at most source_size.
    if (piece_no < 1 || piece_no > data_piece_count(piece_size, source_size)) return 0;
    const std::uint64_t start = static_cast<std::uint64_t>(piece_no - 1) * piece_size;
    // With pieces of 100 bytes and a source of 250, piece 3 starts at 200 and gets 50.
    return std::min(piece_size, source_size - start);
}

int GroupLayout::group_count() const
{
    const int capacity = group_capacity(recovery_count);
    const int pieces = data_pieces();
    // Rounded up by the remainder, as pieces can be INT_MAX and adding to it first would overflow.
    return pieces / capacity + (pieces % capacity != 0 ? 1 : 0);
}

int GroupLayout::pieces_in_group(int group) const
{
    const int first = first_piece_of_group(recovery_count, group);
    const int pieces = data_pieces();
    if (group < 1 || first > pieces) return 0;
    // For N = 2 and 300 pieces, group 2 starts at piece 255 and holds 300 - 255 + 1 = 46.
    return std::min(group_capacity(recovery_count), pieces - first + 1);
}

std::uint64_t GroupLayout::parity_length(int group) const
{
    if (pieces_in_group(group) == 0) return 0;
    return data_piece_length(piece_size, source_size, first_piece_of_group(recovery_count, group));
}

int recovery_piece_number(int recovery_count, int group, int index)
{
    // For N = 2, index 1 of group 3 is number 5, following the four of groups 1 and 2.
    return (group - 1) * recovery_count + index;
}

std::string recovery_piece_name(const std::string& base, int recovery_count, int group, int index)
{
    return base + ".R" + std::to_string(recovery_piece_number(recovery_count, group, index));
}

}  // namespace zarp
