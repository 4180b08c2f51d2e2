// The join's unnamed temporary output (O_TMPFILE) seen from outside: it has no name in the
// folder, so a test finds it among the run's open files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace zarp_test {

// The size of the largest file process `pid` has open that lies in `folder` without a name
// there (/proc shows it as FOLDER/#INODE (deleted)); nothing when it has none open.
inline std::optional<std::size_t> unnamed_output_size(pid_t pid, const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string prefix = fs::canonical(folder, error).string() + "/";
    if (error) return std::nullopt;
    const std::string deleted = " (deleted)";
    std::optional<std::size_t> largest;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = fs::directory_iterator(fds, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code link_error;
        const std::string target = fs::read_symlink(it->path(), link_error).string();
        if (link_error || !target.starts_with(prefix) || !target.ends_with(deleted)) continue;
        if (target.find('/', prefix.size()) != std::string::npos) continue;  // in a folder below
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::size_t>(st.st_size);
        if (!largest || size > *largest) largest = size;
    }
    return largest;
}

}  // namespace zarp_test
