// Piece, record and checksum file names, always built from the number, never found by listing.
#include "main/package_names.h"

namespace zarp {

std::string compose_piece_name(const std::string& base, int piece_no)
{
    return base + "." + std::to_string(piece_no);
}

std::string compose_check_name(const std::string& base) { return base + ".CRC"; }

std::string compose_checksum_name(const std::string& base) { return base + ".sha256"; }

std::optional<std::string> package_name_of(const std::string& base, int pieces,
                                           const FileIdentity& identity)
{
    for (int n = 1; n <= pieces; ++n) {
        std::string name = compose_piece_name(base, n);
        if (file_identity(name) == identity) return name;
    }
    std::string record_name = compose_check_name(base);
    if (file_identity(record_name) == identity) return record_name;
    // The cut writes it and the join reads it: neither may be the other side's file.
    std::string checksum_name = compose_checksum_name(base);
    if (file_identity(checksum_name) == identity) return checksum_name;
    return std::nullopt;
}

}  // namespace zarp
