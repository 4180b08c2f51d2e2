// Removing a name and creating a new file in its place.
#include "os/fresh_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace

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
