// The observer of the pieces' bytes that the modes use.
#include "check/piece_digests.h"

namespace zarp {

PieceBytesObserver piece_bytes_observer;

}  // namespace zarp
