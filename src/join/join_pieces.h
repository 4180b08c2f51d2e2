// The D mode: joining the numbered pieces into one file and checking it against the record.
#pragma once

#include <cstdint>

namespace zarp {

// 0 when the pieces were joined and agree with the record in size and count, or, without a
// record, every one with the checksum file; 99 when no piece was found, a piece or the
// output could not be used, or the join could not be proven whole. With a record, only the
// pieces it counts are joined. An existing output is replaced only by a join that checks
// out; a join into a new name keeps its file with the warnings.
int join_pieces();

// Shows and opens piece run.piece_no of run.source_name: `absent` when it does not exist
// (nothing shown); `unopenable` when its status or its open failed for another reason
// (piece_open_error() tells which; nothing shown); `refused` after the error rows said why
// it must not be read (not a regular file, or the output itself).
enum class PieceOpen { opened, absent, unopenable, refused };
PieceOpen open_input_piece();
int piece_open_error();

// How join_pieces shows a piece's percentage: show_percent, unless a test puts a recorder
// in its place to see every figure a join shows, in order.
using PercentDisplay = void (*)(std::int64_t done, std::int64_t size);
extern PercentDisplay percent_display;

}  // namespace zarp
