// The F mode: cutting the source into numbered pieces of size_k blocks.
#pragma once

namespace zarp {

// status_ok when the package is complete and its record written; status_failed after an
// error shown on the screen. A size_k of 0 shows the usage screen and does not return.
int split_file();

// Creates piece run.piece_no of run.dest_name and announces it on rows 20 and 21;
// status_failed after the error is kept for dest_name or the piece.
int open_output_piece();

}  // namespace zarp
