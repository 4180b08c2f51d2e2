// CRC-32 (gzip's) through ISA-L.
#include "recovery/crc32.h"

#include <isa-l/crc.h>

namespace zarp {

std::uint32_t crc32_of(std::span<const unsigned char> bytes, std::uint32_t crc_before)
{
    // ISA-L's gzip CRC takes and gives the CRC with the final XOR done, so it chains as is.
    return crc32_gzip_refl(crc_before, bytes.data(), bytes.size());
}

}  // namespace zarp
