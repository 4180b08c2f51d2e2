// Piece and record file names, always built from the number, never found by listing.
#include "main/package_names.h"

namespace zarp {

std::string compose_piece_name(const std::string& base, int piece_no)
{
    return base + "." + std::to_string(piece_no);
}

std::string compose_check_name(const std::string& base) { return base + ".CRC"; }

}  // namespace zarp
