// The run state record.
#include "main/run_state.h"

namespace zarp {

RunState run;

}  // namespace zarp
