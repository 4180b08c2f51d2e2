// The decoder of one recovery group: rebuilds its lost data pieces from the pieces that
// survive and its recovery pieces, reading them a stripe at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "recovery/recovery_header.h"

namespace zarp {

// One recovery piece as the join found it: its descriptor (-1 when it is missing or could
// not be opened) and, when that is open, the header read_recovery_header accepted.
struct RecoveryInput {
    int fd = -1;
    RecoveryHeader header;
};

enum class RebuildOutcome {
    nothing_lost,   // every data piece was given: nothing read, nothing delivered
    rebuilt,        // every lost data piece was delivered whole
    too_many_lost,  // more data pieces lost than sound recovery pieces: nothing delivered
    read_failed,    // a piece read in the rebuild failed or came short; bytes delivered so far are void
    output_failed,  // the output said stop
    bad_call,       // spans not of the group's counts
};

struct RebuildResult {
    RebuildOutcome outcome = RebuildOutcome::bad_call;
    std::vector<int> lost_pieces;    // numbers of the data pieces not given (base.<number>)
    // Indices (1 to N) of the recovery pieces not usable: missing, of another cut, group or
    // index than their place, or with parity bytes whose CRC differs (also in damaged_recovery).
    std::vector<int> lost_recovery;
    std::vector<int> damaged_recovery;
    // Those the lost pieces were computed from; short of the lost count for too_many_lost
    // when checking the parity found too few sound ones.
    std::vector<int> used_recovery;
    // For read_failed: the data piece's number, or the recovery piece's index, and errno
    // (0 for a read that came short: the file shrank).
    int failed_piece = 0;
    int failed_recovery = 0;
    int error_number = 0;
};

// Receives the rebuilt bytes of data piece `piece_no` at `offset`; false to stop. Each lost
// piece's bytes come once, in increasing offsets, from 0 to its length; the pieces' spans
// are interleaved a stripe at a time. The span is valid only during the call.
using RebuildOutput = std::function<bool(int piece_no, std::uint64_t offset, std::span<const unsigned char> bytes)>;

// Rebuilds the lost data pieces of the group `group` describes (the header of any of its
// sound recovery pieces: its package, group and counts; its index is not used).
//   data_files: the group's data pieces in order, group.group_pieces of them; -1 for a
//     piece lost (missing, not openable, of the wrong size, or whose digest differs).
//     The others must hold exactly their length and their right bytes: they are read with
//     pread from 0 as they are.
//   recovery: the group's N recovery pieces, index 1 first.
// The recovery pieces used are checked against their header's parity CRC before anything
// is delivered; one that fails is skipped for the next sound one. The caller checks the
// rebuilt bytes against the checksum file too. Memory: at most 16 MiB of stripes and one
// 1 MiB block, whatever the piece size.
RebuildResult rebuild_group(const RecoveryHeader& group, std::span<const int> data_files,
                            std::span<const RecoveryInput> recovery, const RebuildOutput& output);

// The rebuild in two steps, for a caller that rebuilds parts of the pieces side by side.
// prepare_rebuild does all rebuild_group does before it reads a stripe (its outcome is
// `rebuilt` when the plan is ready, else rebuild_group's); rebuild_range then rebuilds the
// bytes from `from` to `to` of every lost piece, in stripes that share `budget` bytes, and
// may run on several threads at once over disjoint ranges of one plan. Its outcome is
// rebuilt, read_failed or output_failed, with the failure's fields.
struct RebuildPlan {
    RecoveryHeader group;
    std::vector<int> data_files;      // the group's, as given
    std::vector<int> lost, present;   // indices in the group
    std::vector<int> used_recovery;   // indices (1 to N), as many as are lost
    std::vector<int> recovery_files;  // theirs, in that order
    std::vector<unsigned char> tables;
};
RebuildResult prepare_rebuild(const RecoveryHeader& group, std::span<const int> data_files,
                              std::span<const RecoveryInput> recovery, RebuildPlan& plan);
RebuildResult rebuild_range(const RebuildPlan& plan, std::uint64_t from, std::uint64_t to, std::size_t budget,
                            const RebuildOutput& output);

// What rebuild_group's stripes of all pieces share.
inline constexpr std::size_t rebuild_budget = 16u << 20;

// The stripe a rebuild reads of each piece at a time: `budget` shared among the group's
// pieces and the lost ones, in multiples of 4 KiB, at least 4 KiB and at most 1 MiB.
std::size_t rebuild_stripe_bytes(int sources, int lost, std::size_t budget = rebuild_budget);

}  // namespace zarp
