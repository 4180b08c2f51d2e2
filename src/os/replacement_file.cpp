// Temporary files linked in or renamed onto their target, the attributes they take over,
// and their removal on failures and signals.
#include "os/replacement_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "os/file_info.h"
#include "os/shared_folder.h"

#include "os/signals.h"

namespace zarp {

namespace {

// The temporary file a signal handler must remove: set as a named one is created (or an
// unnamed one is given a name at commit), cleared once it is renamed or removed. The
// handler reads only these two.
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

// The signals that end the run wait (EndingSignalsHeld) while a temporary name is made or
// given up, so that their handler always knows the file it must remove.

mode_t new_file_mode()
{
    const int known = process_umask();
    if (known >= 0) return 0666 & ~static_cast<mode_t>(known);
    // Without /proc: set and set back, while no other thread of the join creates a file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The temporary name beside `target`: it must fit where the target's name fits (255
// bytes), so a long name gives it only its first part. `suffix` is six characters.
std::string temporary_name(const std::string& target, const std::string& suffix)
{
    return folder_part(target) + "/." + file_part(target).substr(0, 200) + ".zarp-" + suffix;
}

// Six characters of [A-Za-z0-9], as mkstemp takes them.
std::string random_suffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy to be had yet: the time and the process tell runs apart, and a name
        // that is taken anyway is tried again.
        unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761u ^ static_cast<unsigned long>(std::time(nullptr));
        for (unsigned char& byte : bytes) {
            mix = mix * 6364136223846793005u + 1442695040888963407u;
            byte = static_cast<unsigned char>(mix >> 33);
        }
    }
    std::string suffix;
    for (unsigned char byte : bytes) suffix += letters[byte % (sizeof letters - 1)];
    return suffix;
}

std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Links the unnamed file `fd` in as `name`: through /proc, which any user may do, or by
// the descriptor itself, which needs CAP_DAC_READ_SEARCH.
int link_unnamed(int fd, const std::string& name)
{
    if (::linkat(AT_FDCWD, proc_name(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Puts the file named `temporary` in the place of `target`, which exists, and removes the
// old file: 0 or the errno. The two names are exchanged and the old file then unlinked,
// rather than renamed onto: ext4 starts the writeback of the whole new file inside a rename
// that replaces a name (its auto_da_alloc rule), and a join of 1 GiB into an existing
// output waited 0.26 to 0.57 s in that rename, against 0.11 to 0.18 s for the exchange and
// the unlink (of 64 MiB: 35 to 42 ms against 13 to 15). The target names the old file or
// the new one at every moment, as with the rename. A filesystem that cannot exchange, or a
// target gone meanwhile, gets the rename.
int put_in_place(const std::string& temporary, const std::string& target)
{
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        return ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    struct stat old {};
    if (::lstat(temporary.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
        // A folder took the target's name since it was looked at, which a rename would have
        // refused: it gets its name back.
        (void)::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        return EISDIR;
    }
    // The old file; other links of it keep it. Should the unlink fail, it stays under the
    // temporary name, hidden beside the output.
    (void)::unlink(temporary.c_str());
    return 0;
}

// The names of `path`'s extended attributes (a link not followed), each ending in '\0'.
// The list may change between the two calls: then it is asked for again.
std::vector<char> attribute_names(const std::string& path)
{
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size <= 0) return {};
        std::vector<char> names(static_cast<std::size_t>(size));
        const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return names;
        }
        if (errno != ERANGE) return {};
    }
    return {};
}

bool attribute_value(const std::string& path, const char* name, std::vector<char>& value)
{
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<std::size_t>(size));
        if (size == 0) return true;
        const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

constexpr const char* access_acl = "system.posix_acl_access";

int open_folder_file(const char* folder, int flags, mode_t mode) { return ::open(folder, flags, mode); }

}  // namespace

TemporaryOpen unnamed_temporary_open = open_folder_file;

const char* replacement_refusal_format(ReplacementRefusal refusal)
{
    switch (refusal) {
    case ReplacementRefusal::none:
    case ReplacementRefusal::system_error: return nullptr;
    case ReplacementRefusal::folder_takes_no_file: return "%s: its folder takes no new file; try another output.";
    case ReplacementRefusal::no_free_inode: return "%s: its filesystem has no free inode; try another output.";
    case ReplacementRefusal::no_room: return "%s: its filesystem is full; try another output.";
    case ReplacementRefusal::rename_refused: return "%s: only its owner may replace it; try another output.";
    case ReplacementRefusal::another_users_link: return "%s: another user's link, not followed; try another output.";
    case ReplacementRefusal::another_users_file: return "%s: another user's file, not replaced; try another output.";
    }
    return nullptr;
}

ReplacementFile::~ReplacementFile() { abandon(); }

bool ReplacementFile::refuse(ReplacementRefusal refusal, const std::string& name, int error)
{
    refusal_ = refusal;
    refused_name_ = name;
    error_ = error;
    return false;
}

// A temporary file that could not be made: why, in the user's terms.
bool ReplacementFile::refuse_temporary(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return refuse(ReplacementRefusal::folder_takes_no_file, target_, error);
    case ENOSPC:
    case EDQUOT: {
        struct statvfs filesystem {};
        const bool no_inode = ::statvfs(folder_part(target_).c_str(), &filesystem) == 0 && filesystem.f_files > 0 &&
                              filesystem.f_favail == 0;
        return refuse(no_inode ? ReplacementRefusal::no_free_inode : ReplacementRefusal::no_room, target_, error);
    }
    default: return refuse(ReplacementRefusal::system_error, target_, error);
    }
}

bool ReplacementFile::open_in_place(Stream& stream)
{
    if (stream.create_write(target_)) {
        in_place_ = true;
        return true;
    }
    return refuse(ReplacementRefusal::system_error, target_, stream.error());
}

// An unnamed file in the target's folder; -1 with errno set when the folder refuses one,
// -2 when this filesystem or kernel has none (or /proc, through which it is linked in, is
// missing): then a named one is made instead.
int ReplacementFile::create_unnamed(mode_t mode)
{
    int fd;
    do {
        // Readable too: a join that rebuilds a piece hashes it as the file holds it.
        fd = unnamed_temporary_open(folder_part(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // EISDIR: a kernel older than O_TMPFILE, which takes the flags as a folder's open.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -2;
        return -1;
    }
    char ignored[8];
    if (::readlink(proc_name(fd).c_str(), ignored, sizeof ignored) < 0) {
        (void)::close(fd);
        return -2;
    }
    return fd;
}

int ReplacementFile::create_named()
{
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = temporary_name(target_, random_suffix());
        EndingSignalsHeld held;
        int fd;
        do {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            remember_temporary(name);
            temporary_ = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool ReplacementFile::open(const std::string& path, Stream& stream)
{
    abandon();
    in_place_ = unnamed_ = replacing_ = false;
    refusal_ = ReplacementRefusal::none;
    refused_name_.clear();
    error_ = 0;
    // No file has an empty name: refused as open(2) would refuse it.
    if (path.empty()) return refuse(ReplacementRefusal::system_error, path, ENOENT);

    const SharedFolderCheck links = resolve_links(path, target_);
    if (links.refused()) return refuse(ReplacementRefusal::another_users_link, links.name, EACCES);
    if (links.error != 0) return refuse(ReplacementRefusal::system_error, links.name, links.error);
    // A name its folder cannot hold fails the link or rename at the very end: refused
    // before any byte is written.
    const long name_max = ::pathconf(folder_part(target_).c_str(), _PC_NAME_MAX);
    if (name_max > 0 && file_part(target_).size() > static_cast<std::size_t>(name_max))
        return refuse(ReplacementRefusal::system_error, target_, ENAMETOOLONG);

    struct stat existing {};
    const bool exists = ::lstat(target_.c_str(), &existing) == 0;
    const SharedFolderCheck write_rule = check_existing_for_writing(target_);
    if (write_rule.refused()) return refuse(ReplacementRefusal::another_users_file, target_, EACCES);
    if (exists && !S_ISREG(existing.st_mode)) return open_in_place(stream);
    if (exists) {
        // A file the user may not write is not replaced either, although its folder would
        // allow the rename: read-only is how a user says "keep this".
        if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
            return refuse(ReplacementRefusal::system_error, target_, errno);
        // In a sticky folder only the file's owner, the folder's, or root may rename onto it.
        struct stat folder {};
        const uid_t user = ::geteuid();
        if (::stat(folder_part(target_).c_str(), &folder) != 0)
            return refuse(ReplacementRefusal::system_error, target_, errno);
        if ((folder.st_mode & S_ISVTX) != 0 && user != 0 && existing.st_uid != user && folder.st_uid != user)
            return refuse(ReplacementRefusal::rename_refused, target_, EPERM);
        replacing_ = true;
        replaced_ = existing;
    }

    // A replacement stays private until it takes the old file's mode at commit(); a new
    // file gets what a new file gets there: 0666 less the umask, or the folder's default ACL.
    // An unnamed file needs no removal; it gets a name only at commit(), under this cleanup.
    add_signal_cleanup(remove_temporary_from_signal);
    int fd = create_unnamed(exists ? 0600 : 0666);
    if (fd >= 0) {
        unnamed_ = true;
    } else if (fd == -2) {
        fd = create_named();
    }
    if (fd < 0) return refuse_temporary(errno);
    // The stream closes its own descriptor (and reports what that close says); this one
    // keeps the file until commit() links it in or gives it its attributes.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0 || (!unnamed_ && !exists && ::fchmod(fd, new_file_mode()) != 0)) {
        const int error = errno;
        (void)::close(fd);
        abandon();
        return refuse(ReplacementRefusal::system_error, target_, error);
    }
    // Its buffer may not be had (ulimit -v): the join then fails for want of memory, where it
    // went on without an output and took a lost piece for one no rebuild could reach.
    if (!stream.adopt_for_writing(fd)) {
        const int error = stream.error();
        abandon();
        return refuse(ReplacementRefusal::system_error, target_, error);
    }
    return true;
}

// The replaced file's owner, group, mode and extended attributes onto the temporary file.
// Best effort, as each may be refused without harm to the bytes: only root may give a file
// to another owner, a group the user is not in is refused, trusted.* and security.* need
// privileges, a filesystem may have no extended attributes.
void ReplacementFile::take_attributes()
{
    const std::vector<char> names = attribute_names(target_);
    bool had_access_acl = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1)
        if (std::strcmp(names.data() + at, access_acl) == 0) had_access_acl = true;
    // A new file in a folder with a default ACL got that ACL: the file it replaces had none.
    if (!had_access_acl) (void)::fremovexattr(fd_, access_acl);
    (void)::fchown(fd_, replaced_.st_uid, replaced_.st_gid);
    (void)::fchmod(fd_, replaced_.st_mode & 07777);
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        // The kernel drops a file's capabilities when its bytes are written: new bytes do
        // not take over the rights given to the old ones.
        if (std::strcmp(name, "security.capability") == 0) continue;
        if (!attribute_value(target_, name, value)) continue;
        (void)::fsetxattr(fd_, name, value.data(), value.size(), 0);
    }
}

bool ReplacementFile::written_status(FileStatus& status) const
{
    if (in_place_) return query_file_status(target_, status);
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return query_open_file_status(fd_, status);
}

bool ReplacementFile::commit()
{
    if (in_place_) return true;
    if (fd_ < 0) {
        error_ = EBADF;
        return false;
    }
    if (replacing_) take_attributes();

    EndingSignalsHeld held;
    int error = 0;
    if (unnamed_ && !replacing_) {
        // Linked in under its own name, which must still be free.
        error = link_unnamed(fd_, target_);
    } else {
        if (unnamed_) {
            for (int tries = 0; tries < 100; ++tries) {
                const std::string name = temporary_name(target_, random_suffix());
                error = link_unnamed(fd_, name);
                if (error == 0) {
                    temporary_ = name;
                    remember_temporary(name);
                }
                if (error != EEXIST) break;
            }
        }
        if (error == 0 && replacing_) {
            error = put_in_place(temporary_, target_);
        } else if (error == 0) {
            // A name that appeared since open() is not replaced unchecked; a filesystem
            // without RENAME_NOREPLACE (NFS) gets the plain rename.
            if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
                error = errno;
                if ((error == EINVAL || error == ENOSYS) && ::rename(temporary_.c_str(), target_.c_str()) == 0)
                    error = 0;
            }
        }
    }
    if (error != 0) {
        error_ = error;
        abandon();
        return false;
    }
    forget_temporary();
    temporary_.clear();
    // The bytes were reported written when the stream's own descriptor closed; this close
    // only lets the file go.
    (void)::close(fd_);
    fd_ = -1;
    return true;
}

void ReplacementFile::abandon()
{
    if (fd_ >= 0) {
        (void)::close(fd_);
        fd_ = -1;
    }
    if (temporary_.empty()) return;
    EndingSignalsHeld held;
    (void)::unlink(temporary_.c_str());
    forget_temporary();
    temporary_.clear();
}

void remove_temporary_from_signal()
{
    if (have_pending_temporary) (void)::unlink(pending_temporary);
}

}  // namespace zarp
