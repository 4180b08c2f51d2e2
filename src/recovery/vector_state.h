// After ISA-L's vector code: the upper halves of the vector registers are cleared.
#pragma once

namespace zarp {

// ISA-L's AVX-512 routines return with the upper halves of the vector registers in use. The
// SSE code that runs next on the thread (OpenSSL's SHA-256 with the SHA extensions, which
// hashes the very bytes just folded) then paid for that state: one core hashed a GiB in
// 0.89 s after each megabyte's fold, against 0.65 s with the state cleared between them,
// and in the 1 GiB cut with two recovery pieces SHA-256 took 1.6 times the processor time
// it took in the same cut without. Call after every ISA-L encode; a no-op on a processor
// without AVX.
void clear_upper_vector_state();

}  // namespace zarp
