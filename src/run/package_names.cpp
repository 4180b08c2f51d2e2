// Piece, record and checksum file names, always built from the number, never found by listing.
#include "run/package_names.h"

#include <algorithm>

#include "os/package_lock.h"
#include "recovery/group_layout.h"

#include "run/run_state.h"

namespace zarp {

// The recovery pieces of the largest package of any N: its groups times N.
static constexpr int most_recovery_pieces()
{
    int most = 0;
    for (int n = min_recovery_count; n <= max_recovery_count; ++n) {
        const int capacity = 256 - n;
        most = std::max(most, (max_piece_no + capacity - 1) / capacity * n);
    }
    return most;
}
static_assert(most_recovery_pieces() == max_recovery_piece_no);

std::string compose_piece_name(const std::string& base, int piece_no)
{
    return base + "." + std::to_string(piece_no);
}

int last_piece_of_the_run_after(const std::string& base, int last)
{
    while (last < max_piece_no && file_kind(compose_piece_name(base, last + 1)) != FileKind::absent) ++last;
    return last;
}

std::string compose_recovery_name(const std::string& base, int number)
{
    return base + ".R" + std::to_string(number);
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
    for (std::string name : {compose_check_name(base), compose_checksum_name(base)})
        if (file_identity(name) == identity) return name;
    for (int n = 1; n <= max_recovery_piece_no; ++n) {
        std::string name = compose_recovery_name(base, n);
        if (file_identity(name) == identity) return name;
    }
    if (std::string name = package_lock_name(base); file_identity(name) == identity) return name;
    return std::nullopt;
}

// The piece number a file name stands for in the package whose files start with `prefix`
// (the base's last part and a dot): only the digits compose_piece_name writes count, since
// the join opens no other spelling. 0 when it is none.
static int piece_number_in(const std::string& name, const std::string& prefix)
{
    if (!name.starts_with(prefix)) return 0;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 3 || digits.front() == '0') return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    return std::stoi(digits);
}

std::optional<std::string> package_name_for_path(const std::string& base, const std::string& path)
{
    const std::string target = follow_links(path);
    const std::optional<FileIdentity> folder = file_identity(folder_part(target));
    if (folder && folder == file_identity(folder_part(base))) {
        const std::string name = file_part(target);
        const std::string prefix = file_part(base) + ".";
        if (int n = piece_number_in(name, prefix); n >= 1 && n <= max_piece_no)
            return compose_piece_name(base, n);
        if (int n = piece_number_in(name, prefix + "R"); n >= 1 && n <= max_recovery_piece_no)
            return compose_recovery_name(base, n);
        if (name == prefix + "CRC") return compose_check_name(base);
        if (name == prefix + "sha256") return compose_checksum_name(base);
        // The lock file the join holds: a join into it would lose the lock of later runs.
        if (name == file_part(package_lock_name(base))) return package_lock_name(base);
    }
    if (std::optional<FileIdentity> existing = file_identity(target))
        return package_name_of(base, max_piece_no, *existing);
    return std::nullopt;
}

}  // namespace zarp
