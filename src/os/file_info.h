// The operating system's file services: a file's status and identity, free space, the
// current directory.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace zarp {

// What the status panel shows of a file. There are no drive letters here: `drive` is the
// character the panel prints after "Drive", always '/', the one root of every path.
struct FileStatus {
    char drive = '/';
    std::int64_t size = 0;        // bytes
    std::time_t time_stamp = 0;   // last modification, seconds since the epoch
};

// A file's identity on this machine: two names with the same identity are one file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity a stat(), lstat() or fstat() found.
inline FileIdentity identity_of(const struct stat& status)
{
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// What tells that an open file was written to between two looks at it: its size, its last
// modification, and its last status change, which every write makes as well and which
// setting the modification time back (touch -d) makes again. A link made or removed (the
// source unlinked while it is read through its open descriptor) also changes the status
// time without touching a byte: with the number of links changed, the status time is not
// held against the file, and only its size and modification time tell.
struct FileVersion {
    std::int64_t size = 0;  // bytes
    struct timespec modified {};
    struct timespec status_changed {};
    std::uint64_t links = 0;
};

FileVersion version_of(const struct stat& status);

// Whether the file may hold other bytes in `later` than it did in `earlier`.
bool written_between(const FileVersion& earlier, const FileVersion& later);

// fstat() of an open file: false (errno set) when it fails.
bool query_open_file_version(int fd, FileVersion& version);

// stat() of the path: false (errno set) when it fails.
bool query_file_status(const std::string& path, FileStatus& status);

// fstat() of an open file: false (errno set) when it fails.
bool query_open_file_status(int fd, FileStatus& status);

// Whether a file's size says how many bytes it holds: true for a regular file, except the
// files of /proc and /sys, whose sizes (0, 4096) say nothing of what they deliver.
bool size_is_known_at(const std::string& path);

// Whether the name is a terminal (/dev/tty, /dev/pts/3, a console): a character device that
// answers as one once opened. It is opened without becoming the controlling terminal and
// without waiting for a line's carrier, then closed at once. A device that cannot be opened
// is not known as a terminal: the run's own open then fails with the reason.
bool names_a_terminal(const std::string& path);

// Asks the kernel for a pipe buffer of `bytes` when `fd` is a pipe or FIFO; nothing for any
// other file, nor when the kernel refuses (more than an unprivileged user's limit).
void widen_pipe(int fd, std::size_t bytes);

// The identity of an existing file; nothing when the name does not exist or cannot be
// looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

// The identity of the name itself, a symbolic link not followed.
std::optional<FileIdentity> link_identity(const std::string& path);

// What a name is, a symbolic link not followed.
enum class FileKind { absent, regular, symbolic_link, other };
FileKind file_kind(const std::string& path);

// A path's folder ("." for a bare name) and its last part.
// The process's umask as the kernel tells it (/proc/self/status), without setting it as
// umask(2) must, which would change it for the threads that create files meanwhile; -1 when
// it cannot be read.
int process_umask();

std::string folder_part(const std::string& path);
std::string file_part(const std::string& path);

// The name a path finally stands for once its symbolic links are followed (the last one
// may name a file that does not exist); the path itself when it is no link.
std::string follow_links(const std::string& path);

// Bytes free to an unprivileged writer on the filesystem that holds `path`'s folder
// (the folder of a file that does not exist yet); 0 when that cannot be found.
std::int64_t free_space_for(const std::string& path);

// The whole current directory; an empty text when it cannot be had.
std::string current_directory();

}  // namespace zarp
