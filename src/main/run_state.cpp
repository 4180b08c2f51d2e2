// The run state record and the block it holds.
#include "main/run_state.h"

#include <algorithm>

namespace zarp {

RunState run;

void clear_block() { run.block.fill(0); }

bool read_block(Stream& stream)
{
    run.block_len = stream.read(run.block);
    // The same block as clearing it before the read: only the bytes the read did not
    // deliver are zeroed, which saves a pass over every full block.
    std::fill(run.block.begin() + static_cast<std::ptrdiff_t>(run.block_len), run.block.end(), 0);
    return !stream.read_failed();
}

bool write_block(Stream& stream)
{
    return stream.write(std::span<const unsigned char>(run.block.data(), run.block_len));
}

}  // namespace zarp
