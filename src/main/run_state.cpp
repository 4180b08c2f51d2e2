// The run state record and the block it holds.
#include "main/run_state.h"

namespace zarp {

RunState run;

void clear_block() { run.block.fill(0); }

}  // namespace zarp
