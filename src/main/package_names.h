// Names of a package's files: the numbered pieces, the record file and the checksum file.
#pragma once

#include <optional>
#include <string>

#include "os/file_info.h"

namespace zarp {

// base + "." + piece number in decimal without leading zeros (mybackup.12).
std::string compose_piece_name(const std::string& base, int piece_no);

// base + ".CRC".
std::string compose_check_name(const std::string& base);

// base + ".sha256", the pieces' SHA-256 lines for sha256sum -c.
std::string compose_checksum_name(const std::string& base);

// The first of pieces 1 to `pieces` of `base`, then its record file, then its checksum
// file, that is the file `identity` under another spelling or a hard link; nothing when
// none is.
std::optional<std::string> package_name_of(const std::string& base, int pieces,
                                           const FileIdentity& identity);

}  // namespace zarp
