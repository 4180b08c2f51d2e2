// Placing a file in a folder named as the last name.
#include "run/output_folder.h"

#include <sys/stat.h>

namespace zarp {

bool names_a_folder(const std::string& name)
{
    // A trailing '/' decides without asking the system, so "out/" counts even when no such folder
    // exists.
    if (!name.empty() && name.back() == '/') return true;
    struct stat status {};
    return !name.empty() && ::stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<std::string> path_in_folder(const std::string& folder, const std::string& path)
{
    const std::size_t cut = path.find_last_of("/\\");
    const std::string file_name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (file_name.empty() || file_name == "." || file_name == ".." || file_name == "-") return std::nullopt;
    std::string joined = folder;
    // back() needs a character, so `folder` must not be empty; a name that names_a_folder accepted
    // never is. "out" and "out/" both become "out/".
    if (joined.back() != '/') joined += '/';
    return joined + file_name;
}

}  // namespace zarp
