// File status, identity, free space and current directory through POSIX calls.
#include "os/file_info.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace zarp {

bool query_file_status(const std::string& path, FileStatus& status)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    status.drive = '/';
    status.size = static_cast<std::int64_t>(st.st_size);
    status.time_stamp = st.st_mtime;
    return true;
}

std::optional<FileIdentity> file_identity(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

// The folder part of a path, as a name that statvfs can take.
static std::string folder_of(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::int64_t free_space_for(const std::string& path)
{
    struct statvfs vfs {};
    if (::statvfs(folder_of(path).c_str(), &vfs) != 0) return 0;
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::string current_directory()
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace zarp
