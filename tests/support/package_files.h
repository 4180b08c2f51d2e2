// Files of a package made by hand for end-to-end tests: the 40-byte record, sparse pieces
// too large to hold in memory, and small reads of what a run left.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_files.h"

namespace zarp_test {

// The 40 bytes of a package's record: little-endian count and size, the zero-padded name.
inline Bytes record_bytes(int pieces, std::uint32_t size, const std::string& name)
{
    Bytes bytes(40, 0);
    bytes[0] = static_cast<unsigned char>(pieces);
    bytes[1] = static_cast<unsigned char>(pieces >> 8);
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<unsigned char>(size >> (8 * i));
    std::copy(name.begin(), name.end(), bytes.begin() + 6);
    return bytes;
}

// `count` bytes of a file from `offset`, for files too large to read whole.
inline Bytes read_range(const std::string& path, std::size_t offset, std::size_t count)
{
    Bytes bytes(count);
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    if (fd >= 0) ::close(fd);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// A file of `size` bytes whose first head.size() bytes are `head` and the rest a hole: long
// runs cost no disk, and the head makes a misplaced or lost block show.
inline void write_sparse(const std::string& path, const Bytes& head, std::size_t size)
{
    write_file(path, head);
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot extend " + path);
}

// A small text file whole; "" when it is missing.
inline std::string read_text(const std::string& path)
{
    if (!file_exists(path)) return {};
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The size of the file `path` names (following links); 0 when there is none.
// lstat() of `path`; an inode number of 0 when there is nothing of that name.
inline struct stat status_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
    return st;
}

// Which inode `path` names, told apart from a new one that took its number: ext4 gives a
// freed inode number out again at once, but with a new generation (FS_IOC_GETVERSION, where
// the filesystem has it; tmpfs has not, and there the number alone is compared).
struct InodeOf {
    ino_t number = 0;
    unsigned generation = 0;
    bool operator==(const InodeOf&) const = default;
};
inline InodeOf inode_of(const std::string& path)
{
    InodeOf inode {status_of(path).st_ino, 0};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int generation = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) inode.generation = static_cast<unsigned>(generation);
    if (fd >= 0) ::close(fd);
    return inode;
}

inline std::size_t size_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

}  // namespace zarp_test
