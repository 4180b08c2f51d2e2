// The run state record and the block it holds.
#include "main/run_state.h"

#include <cerrno>

namespace zarp {

RunState run;

void clear_block() { run.block.fill(0); }

bool read_block(Stream& stream)
{
    clear_block();
    errno = 0;
    run.block_len = stream.read(run.block);
    return !(stream.eof() && errno != 0);
}

bool write_block(Stream& stream)
{
    return stream.write(std::span<const unsigned char>(run.block.data(), run.block_len));
}

}  // namespace zarp
