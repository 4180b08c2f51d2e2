// Removing a name and creating a new file in its place.
#include "os/fresh_file.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "os/file_info.h"

namespace zarp {

namespace {

// Leaves fd at -1, so ok() is false. The callers' errno arrives by value, before any later call
// can change it.
FreshFile failure(int error)
{
    FreshFile file;
    file.error = error;
    return file;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `file` has nothing of its own that a new file in its place would not have: its
// owner, its group (the folder's in a set-group-ID folder), its mode, a second name.
bool as_a_new_file_would_be(const struct stat& file, const std::string& path)
{
    static const int mask = process_umask();  // read once: zarp never changes its umask
    if (!S_ISREG(file.st_mode) || file.st_nlink != 1 || file.st_uid != ::geteuid() || mask < 0) return false;
    if ((file.st_mode & 07777) != (0666 & ~static_cast<mode_t>(mask))) return false;
    const std::string folder_name = folder_part(path);
    struct stat folder {};
    if (::stat(folder_name.c_str(), &folder) != 0) return false;
    if (file.st_gid != ((folder.st_mode & S_ISGID) != 0 ? folder.st_gid : ::getegid())) return false;
    // No default ACL, or none to be had here; anything else (the folder unreadable) says no.
    return ::getxattr(folder_name.c_str(), "system.posix_acl_default", nullptr, 0) < 0 &&
           (errno == ENODATA || errno == ENOTSUP);
}

// `path`, the regular file `existing` still, open for writing over under a write lease;
// -1 when it is not to be written over.
int open_to_write_over(const std::string& path, const struct stat& existing)
{
    if (!as_a_new_file_would_be(existing, path)) return -1;
    // Not waiting for another holder's lease, and no terminal taken for a device that took
    // the name since the lstat.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    struct stat named {};
    // The lease's break is told by a signal that is ignored: the one who opens waits until
    // the file is closed, and nothing of this run's signal handling is touched.
    const bool leased = ::fstat(fd, &opened) == 0 && same_file(opened, existing) && S_ISREG(opened.st_mode) &&
                        ::flistxattr(fd, nullptr, 0) == 0 && ::fcntl(fd, F_SETSIG, SIGURG) == 0 &&
                        ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    // A second name that came meanwhile, or the name moved on to another file.
    if (!leased || ::fstat(fd, &opened) != 0 || opened.st_nlink != 1 || ::lstat(path.c_str(), &named) != 0 ||
        !same_file(named, opened) || ::fcntl(fd, F_SETFL, 0) != 0) {  // O_NONBLOCK off
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FreshFile write_over_or_create_fresh(const std::string& path)
{
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        const int fd = open_to_write_over(path, existing);
        if (fd >= 0) {
            FreshFile file;
            file.fd = fd;
            return file;
        }
    }
    return remove_then_create_fresh(path);
}

FreshFile remove_then_create_fresh(const std::string& path)
{
    const char* name = path.c_str();
    for (int round = 0; round < 2; ++round) {
        struct stat existing {};
        if (::lstat(name, &existing) == 0) {
            struct stat folder {};
            // stat, not lstat: when the folder is reached through a link, the owner and mode that
            // count are those of the real folder.
            if (::stat(folder_part(path).c_str(), &folder) != 0) return failure(errno);
            // The ownership check comes before the unlink, so a refused name is left untouched.
            if (belongs_to_another_user(existing, folder, ::geteuid())) {
                FreshFile file;
                file.error = EPERM;
                file.refusal.rule = S_ISLNK(existing.st_mode) ? SharedFolderRule::another_users_link
                                                              : SharedFolderRule::another_users_file;
                file.refusal.name = path;
                return file;
            }
            if (S_ISDIR(existing.st_mode)) return failure(EISDIR);
            // ENOENT means the name went away since the lstat, which is what the removal was for.
            if (::unlink(name) != 0 && errno != ENOENT) return failure(errno);
        } else if (errno != ENOENT) {
            return failure(errno);
        }
        int fd;
        do {
            fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            FreshFile file;
            file.fd = fd;
            return file;
        }
        // Only a name that reappeared since the removal is worth another round, which repeats the
        // ownership and folder checks on whatever is there now.
        if (errno != EEXIST) return failure(errno);
    }
    return failure(EEXIST);
}

}  // namespace zarp
