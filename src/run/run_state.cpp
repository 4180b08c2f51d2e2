// The run state record.
#include "run/run_state.h"

namespace zarp {

RunState run;

}  // namespace zarp
