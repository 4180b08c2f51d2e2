// Writing the checksum file after the last piece, before the record.
#include <cerrno>
#include <vector>

#include "check/checksum_file.h"
#include "check/checksums.h"
#include "run/package_names.h"

namespace zarp {

int write_checksums(const std::string& base, const PieceDigests& digests, std::span<const ChecksumLine> more)
{
    std::vector<ChecksumLine> lines;
    lines.reserve(digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) {
        if (!digests[i]) return EIO;
        lines.push_back({name_in_folder(compose_piece_name(base, static_cast<int>(i) + 1)), *digests[i]});
    }
    lines.insert(lines.end(), more.begin(), more.end());
    return write_checksum_file(compose_checksum_name(base), compose_checksum_text(lines));
}

}  // namespace zarp
