// The D mode: joining the numbered pieces into one file and checking it against the record.
#pragma once

#include <cstdint>

namespace zarp {

// 0 when the pieces were joined and agree with the record in size and count (or there is
// no record); 99 when no piece was found, the output could not be written or the join
// differs from the record.
int join_pieces();

// Shows and opens piece run.piece_no of run.source_name; 99 when it does not exist or
// cannot be opened (nothing shown).
int open_input_piece();

// How join_pieces shows a piece's percentage: show_percent, unless a test puts a recorder
// in its place to see every figure a join shows, in order.
using PercentDisplay = void (*)(std::int64_t done, std::int64_t size);
extern PercentDisplay percent_display;

}  // namespace zarp
