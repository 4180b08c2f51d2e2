// File status, identity, free space and current directory through POSIX calls.
#include "os/file_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace zarp {

// Symbolic links are followed, so a link reports its target's size and time. On failure `status`
// keeps what it held.
bool query_file_status(const std::string& path, FileStatus& status)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    status.drive = '/';
    status.size = static_cast<std::int64_t>(st.st_size);
    status.time_stamp = st.st_mtime;
    return true;
}

// The times stay whole timespecs, so two writes within one second can still be told apart by their
// nanoseconds.
FileVersion version_of(const struct stat& status)
{
    return FileVersion{static_cast<std::int64_t>(status.st_size), status.st_mtim, status.st_ctim,
                       static_cast<std::uint64_t>(status.st_nlink)};
}

bool written_between(const FileVersion& earlier, const FileVersion& later)
{
    const auto same_time = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (later.size != earlier.size || !same_time(later.modified, earlier.modified)) return true;
    // With 1 link before and after, a moved status time alone gives true, even if only the mode
    // was changed. Going from 1 link to 0 with the same size and modification time gives false.
    return later.links == earlier.links && !same_time(later.status_changed, earlier.status_changed);
}

bool query_open_file_version(int fd, FileVersion& version)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    version = version_of(st);
    return true;
}

// Asking the descriptor keeps the answer on the file that was opened, even if its name has since
// gone to another.
bool query_open_file_status(int fd, FileStatus& status)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    status.drive = '/';
    status.size = static_cast<std::int64_t>(st.st_size);
    status.time_stamp = st.st_mtime;
    return true;
}

bool size_is_known_at(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct statfs fs {};
    // When the filesystem cannot be asked, a regular file's size is believed.
    if (::statfs(path.c_str(), &fs) != 0) return true;
    return fs.f_type != PROC_SUPER_MAGIC && fs.f_type != SYSFS_MAGIC;
}

bool names_a_terminal(const std::string& path)
{
    struct stat st {};
    // Checking the type first means that no FIFO, folder or regular file is opened just to be
    // asked.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // One's own terminal opens for reading; another user's that takes messages (mesg y)
    // opens for writing only.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = ::isatty(fd) == 1;
    (void)::close(fd);
    return terminal;
}

void widen_pipe(int fd, std::size_t bytes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

// A link whose target is missing still has an identity here, while file_identity finds nothing for
// it.
std::optional<FileIdentity> link_identity(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

FileKind file_kind(const std::string& path)
{
    struct stat st {};
    // Any failed lstat counts as absent, a folder that may not be searched included.
    if (::lstat(path.c_str(), &st) != 0) return FileKind::absent;
    if (S_ISLNK(st.st_mode)) return FileKind::symbolic_link;
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    return FileKind::other;
}

std::optional<FileIdentity> file_identity(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

// Read with plain calls: a stream of the C++ library would bring its locales into the program
// (0.75 MB, and 0.08 ms at each start).
int process_umask()
{
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t got = 0;
    // One byte is kept back for the terminator that strstr needs. An interrupted read is tried
    // again at the same place; any other error leaves the text read so far to be searched.
    for (ssize_t n; got < sizeof text - 1 && (n = ::read(fd, text + got, sizeof text - 1 - got)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text[got] = '\0';
    // The newline ties the match to the start of a line; its 7 characters are what the parse below
    // skips.
    const char* line = std::strstr(text, "\nUmask:");
    if (!line) return -1;
    char* end = nullptr;
    const unsigned long value = std::strtoul(line + 7, &end, 8);
    // `end` still at the start means no digits were found. The text "0022", read as octal, gives
    // 18.
    return end != line + 7 && value <= 0777 ? static_cast<int>(value) : -1;
}

// "/tmp/a" gives "/tmp", "/a" gives "/" and "a" gives ".".
std::string folder_part(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string file_part(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string follow_links(const std::string& path)
{
    std::string current = path;
    // As many links as the kernel follows in one path before it gives up (ELOOP).
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
        // The spare byte shows truncation: a 5-byte target gets room for 6, so a result of 6 means
        // the link grew meanwhile, and the name reached so far is returned. A link reporting size
        // 0 gets 4097 bytes.
        std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return current;
        target.resize(static_cast<std::size_t>(n));
        // A relative target counts from the link's own folder: "/a/b" pointing to "../c" becomes
        // "/a/../c".
        current = target.starts_with('/') ? target : folder_part(current) + "/" + target;
    }
    // After 40 links the name returned may itself still be a link.
    return current;
}


std::int64_t free_space_for(const std::string& path)
{
    struct statvfs vfs {};
    if (::statvfs(folder_part(path).c_str(), &vfs) != 0) return 0;
    // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000
    // blocks of 4096 are 4096000 bytes.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::string current_directory()
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
        // Only a buffer that is too small is worth another try. Doubling from 4096, the last
        // attempt is made with 2 MiB.
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace zarp
