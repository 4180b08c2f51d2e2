// vzeroupper where the processor has it: on one without AVX the instruction does not exist,
// and ISA-L ran SSE code there that leaves nothing to clear.
#include "recovery/vector_state.h"

namespace zarp {

#if defined(__x86_64__)
void clear_upper_vector_state()
{
    static const bool has_avx = __builtin_cpu_supports("avx");
    if (has_avx) __asm__ volatile("vzeroupper" ::: "memory");
}
#else
void clear_upper_vector_state() {}
#endif

}  // namespace zarp
