// The D mode: joining the numbered pieces into one file and checking it against the record.
#pragma once

#include <cstdint>

namespace zarp {

// status_ok when the pieces were joined and agree with the record in size and count, or,
// without a record, every one with the checksum file; status_not_whole when piece 1 was
// not found or the join could not be proven whole; status_failed when a piece or the
// output could not be used. With a record, only the pieces it counts are joined. An existing output is replaced only by a join that checks
// out; a join into a new name keeps its file with the warnings.
int join_pieces();

// How join_pieces shows a piece's percentage: held, and shown with show_percent just before
// the screen is drawn and where the join stops, unless a test puts a recorder in its place
// to see every figure a join shows, in order.
using PercentDisplay = void (*)(std::int64_t done, std::int64_t size);
extern PercentDisplay percent_display;

}  // namespace zarp
