// Temporary files renamed onto their target, and their removal on failures and signals.
#include "os/replacement_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/signals.h"

namespace zarp {

namespace {

// The temporary file a signal handler must remove: set as the file is created, cleared
// once it is renamed or removed. The handler reads only these two.
char pending_temporary[PATH_MAX];
volatile sig_atomic_t have_pending_temporary = 0;

void remember_temporary(const std::string& path)
{
    have_pending_temporary = 0;
    std::size_t n = std::min(path.size(), sizeof pending_temporary - 1);
    std::memcpy(pending_temporary, path.data(), n);
    pending_temporary[n] = '\0';
    have_pending_temporary = path.size() < sizeof pending_temporary ? 1 : 0;
}

void forget_temporary() { have_pending_temporary = 0; }

mode_t new_file_mode()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool may_replace_in_sticky_folder(const std::string& target, const struct stat& existing)
{
    struct stat folder {};
    if (::stat(folder_part(target).c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0) return true;
    const uid_t user = ::geteuid();
    return user == 0 || existing.st_uid == user || folder.st_uid == user;
}

}  // namespace

ReplacementFile::~ReplacementFile() { abandon(); }

bool ReplacementFile::open_in_place(Stream& stream)
{
    if (stream.create_write(target_)) return true;
    error_ = stream.error();
    return false;
}

bool ReplacementFile::open(const std::string& path, Stream& stream)
{
    abandon();
    // No file has an empty name: refused as open(2) would refuse it.
    if (path.empty()) {
        error_ = ENOENT;
        return false;
    }
    target_ = follow_links(path);
    // A name its folder cannot hold fails the rename at the very end: refused before any
    // byte is written.
    const long name_max = ::pathconf(folder_part(target_).c_str(), _PC_NAME_MAX);
    if (name_max > 0 && file_part(target_).size() > static_cast<std::size_t>(name_max)) {
        error_ = ENAMETOOLONG;
        return false;
    }
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return open_in_place(stream);
    // A file the user may not write is not replaced either, although its folder would allow
    // the rename: read-only is how a user says "keep this".
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        error_ = errno;
        return false;
    }
    // In a sticky folder (/tmp) only the owner of a file, or of the folder, may rename onto
    // it: another user's writable file there is written in place, as before.
    if (exists && !may_replace_in_sticky_folder(target_, existing)) return open_in_place(stream);

    // The temporary name must fit where the target's name fits (255 bytes): a long name
    // gives it only its first part.
    std::string name = folder_part(target_) + "/." + file_part(target_).substr(0, 200) + ".zarp-XXXXXX";
    // The signals that end the run wait while the file is created and its name taken down,
    // so that their handler always knows the file it must remove.
    add_signal_cleanup(remove_temporary_from_signal);
    const sigset_t ending = handled_signals();
    sigset_t before {};
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    const int create_error = errno;
    if (fd >= 0) remember_temporary(name);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        error_ = create_error;
        // A folder that takes no new file (no write permission, a full directory) while
        // the file itself can be written: the file is written in place, as before.
        if (exists && (error_ == EACCES || error_ == EPERM || error_ == EROFS || error_ == ENOSPC ||
                       error_ == EDQUOT))
            return open_in_place(stream);
        return false;
    }
    temporary_ = name;
    replaces_ = exists;
    if (exists) {
        // Best effort: only root may give a file to another owner, and a group the user is
        // not in is refused; the mode bits are the ones that matter to the user.
        (void)::fchown(fd, existing.st_uid, existing.st_gid);
        (void)::fchmod(fd, existing.st_mode & 07777);
    } else {
        (void)::fchmod(fd, new_file_mode());
    }
    stream.adopt_for_writing(fd);
    return true;
}

bool ReplacementFile::written_status(FileStatus& status) const
{
    return query_file_status(in_place() ? target_ : temporary_, status);
}

bool ReplacementFile::commit()
{
    if (in_place()) return true;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error_ = errno;
        abandon();
        return false;
    }
    forget_temporary();
    temporary_.clear();
    return true;
}

void ReplacementFile::abandon()
{
    replaces_ = false;
    if (temporary_.empty()) return;
    (void)::unlink(temporary_.c_str());
    forget_temporary();
    temporary_.clear();
}

void remove_temporary_from_signal()
{
    if (have_pending_temporary) (void)::unlink(pending_temporary);
}

}  // namespace zarp
