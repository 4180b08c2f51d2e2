// Output files opened, checked and written over through plain descriptors.
#include "os/output_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarp {

OutputFile::~OutputFile()
{
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::open_keeping(const std::string& path)
{
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting; it means
    // nothing to a regular file, and anything else is refused by the caller.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    return adopt_new(fd);
}

bool OutputFile::adopt_new(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error_ = errno;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    identity_ = identity_of(status);
    earlier_end_ = static_cast<std::int64_t>(status.st_size);
    regular_ = S_ISREG(status.st_mode);
    appender_.start(fd);
    return true;
}

bool OutputFile::prepare_for(std::int64_t length)
{
    if (!regular_ || earlier_end_ <= length) return true;
    if (::ftruncate(fd_, length) != 0) {
        error_ = errno;
        return false;
    }
    earlier_end_ = length;
    return true;
}

bool OutputFile::write(std::span<const unsigned char> bytes)
{
    if (appender_.append(bytes.data(), bytes.size())) return true;
    error_ = appender_.error();
    return false;
}

bool OutputFile::cut_to_written()
{
    if (fd_ < 0 || !regular_ || earlier_end_ <= written()) return true;
    if (::ftruncate(fd_, written()) != 0) {
        error_ = errno;
        return false;
    }
    earlier_end_ = written();
    return true;
}

bool OutputFile::close()
{
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(fd) == 0) return true;
    error_ = errno;
    return false;
}

}  // namespace zarp
