// Names of a package's files: the numbered pieces and the record file.
#pragma once

#include <string>

namespace zarp {

// base + "." + piece number in decimal without leading zeros (mybackup.12).
std::string compose_piece_name(const std::string& base, int piece_no);

// base + ".CRC".
std::string compose_check_name(const std::string& base);

}  // namespace zarp
