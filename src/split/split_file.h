// The F mode: cutting the source into numbered pieces of size_k blocks.
#pragma once

namespace zarp {

// status_ok when the package is complete and its record written; status_failed after an
// error shown on the screen. A size_k of 0 shows the usage screen and does not return.
int split_file();

}  // namespace zarp
