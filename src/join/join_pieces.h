// The D mode: joining the numbered pieces into one file and checking it against the record.
#pragma once

#include <cstdint>

namespace zarp {

// 0 when the pieces were joined and agree with the record in size and count; 99 when no
// piece was found, a piece or the output could not be used, or the join has no record or
// differs from it. Only a join that read every piece replaces the output.
int join_pieces();

// How join_pieces shows a piece's percentage: show_percent, unless a test puts a recorder
// in its place to see every figure a join shows, in order.
using PercentDisplay = void (*)(std::int64_t done, std::int64_t size);
extern PercentDisplay percent_display;

}  // namespace zarp
