// Appending writes with block reservation, over the one write-all loop.
#include "os/file_appender.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/write_all.h"

namespace zarp {

void FileAppender::start(int fd, off_t offset)
{
    fd_ = fd;
    offset_ = offset;
    reserved_end_ = offset;
    may_reserve_ = true;
    error_ = 0;
}

void FileAppender::reserve(std::int64_t bytes)
{
    if (!may_reserve_ || bytes <= 0) return;
    const off_t end = offset_ + static_cast<off_t>(bytes);
    if (end <= reserved_end_) return;
    const off_t from = std::max(offset_, reserved_end_);
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, from, end - from) == 0) reserved_end_ = end;
    else may_reserve_ = false;
}

// Cutting the file to its own size is what frees blocks past the end on ext4; punching a
// hole there does nothing. So a failed piece takes no more of the disk than its size.
void FileAppender::release_reservation()
{
    if (reserved_end_ <= offset_) return;
    struct stat status {};
    if (::fstat(fd_, &status) == 0) (void)::ftruncate(fd_, status.st_size);
    reserved_end_ = offset_;
}

bool FileAppender::append(const unsigned char* bytes, std::size_t count)
{
    // The first call ends on the next multiple of write_call_size in the file; the kernel
    // then fills whole large pages of the page cache a call.
    const std::size_t to_boundary =
        write_call_size - static_cast<std::size_t>(static_cast<std::uint64_t>(offset_) % write_call_size);
    const std::size_t first = std::min(count, to_boundary);
    WriteResult result = write_all_bytes(fd_, bytes, first, write_call_size, system_write);
    if (!result.failed && first < count) {
        WriteResult rest = write_all_bytes(fd_, bytes + first, count - first, write_call_size, system_write);
        rest.written += result.written;
        result = rest;
    }
    offset_ += static_cast<off_t>(result.written);
    if (!result.failed) return true;
    error_ = result.error;
    release_reservation();
    may_reserve_ = false;
    return false;
}

bool FileAppender::skip(std::size_t count)
{
    const off_t to = offset_ + static_cast<off_t>(count);
    if (::lseek(fd_, to, SEEK_SET) != to) {
        error_ = errno;
        return false;
    }
    offset_ = to;
    reserved_end_ = std::max(reserved_end_, to);
    return true;
}

}  // namespace zarp
