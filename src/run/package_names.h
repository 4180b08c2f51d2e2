// Names of a package's files: the numbered pieces, the record file and the checksum file.
#pragma once

#include <optional>
#include <string>

#include "os/file_info.h"

namespace zarp {

// Piece numbers have at most three digits.
inline constexpr int max_piece_no = 999;

// base + "." + piece number in decimal without leading zeros (mybackup.12).
std::string compose_piece_name(const std::string& base, int piece_no);

// The last piece of the run of existing pieces that follows piece `last` of `base` (left
// from an earlier, larger package); `last` itself when piece last + 1 does not exist.
int last_piece_of_the_run_after(const std::string& base, int last);

// Recovery pieces are base.R1, base.R2, ... (recovery/group_layout.h numbers them across
// the groups). The most a package can have: 999 pieces in groups of 256 - N, N of them a
// group, is at most 5 x 32 (N = 32: five groups of 224).
inline constexpr int max_recovery_piece_no = 160;

// base + ".R" + number (mybackup.R2).
std::string compose_recovery_name(const std::string& base, int number);

// base + ".CRC".
std::string compose_check_name(const std::string& base);

// base + ".sha256", the pieces' SHA-256 lines for sha256sum -c.
std::string compose_checksum_name(const std::string& base);

// The first of pieces 1 to `pieces` of `base`, then its record and checksum files, then its
// recovery pieces (1 to max_recovery_piece_no), then its lock file, that is the file
// `identity` under another spelling or a hard link; nothing when none is.
std::optional<std::string> package_name_of(const std::string& base, int pieces,
                                           const FileIdentity& identity);

// The file of `base`'s package (any piece 1 to 999, the record, the checksum file, any
// recovery piece 1 to max_recovery_piece_no, its lock file) that
// `path` is, or would be once created: after its symbolic links are followed, by the folder
// it lies in and its name, whatever the spelling of either, and by identity for a file that
// exists. Nothing when it is none of them.
std::optional<std::string> package_name_for_path(const std::string& base, const std::string& path);

}  // namespace zarp
