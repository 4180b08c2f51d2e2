// Buffered binary streams over plain file descriptors.
#include "os/stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zarp {

Stream::Stream(Stream&& other) noexcept { *this = std::move(other); }

Stream& Stream::operator=(Stream&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        writing_ = other.writing_;
        eof_ = other.eof_;
        failed_ = other.failed_;
        buffer_ = std::move(other.buffer_);
        start_ = other.start_;
        end_ = other.end_;
        other.fd_ = -1;
    }
    return *this;
}

Stream::~Stream()
{
    if (fd_ >= 0) ::close(fd_);
}

static int open_retrying(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool Stream::open_read(const std::string& path)
{
    int fd = open_retrying(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    *this = Stream();
    fd_ = fd;
    buffer_.reset(new unsigned char[stream_buffer_size]);
    // The kernel's readahead doubles for sequential access; a hint only, so its result
    // does not matter.
    (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

bool Stream::create_write(const std::string& path)
{
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    *this = Stream();
    fd_ = fd;
    writing_ = true;
    buffer_.reset(new unsigned char[stream_buffer_size]);
    return true;
}

// Refills the empty read buffer; false at the end of the file or on an error.
bool Stream::fill()
{
    start_ = end_ = 0;
    for (;;) {
        ssize_t got = ::read(fd_, buffer_.get(), stream_buffer_size);
        if (got > 0) {
            end_ = static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

std::size_t Stream::read(std::span<unsigned char> out)
{
    std::size_t given = 0;
    while (given < out.size()) {
        if (start_ == end_ && (eof_ || !fill())) {
            eof_ = true;
            break;
        }
        std::size_t n = std::min(out.size() - given, end_ - start_);
        std::memcpy(out.data() + given, buffer_.get() + start_, n);
        start_ += n;
        given += n;
    }
    return given;
}

// Writes the whole buffer out; on failure the stream is marked failed.
bool Stream::flush()
{
    std::size_t done = 0;
    while (done < end_) {
        ssize_t put = ::write(fd_, buffer_.get() + done, end_ - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put == 0) errno = 0;
        failed_ = true;
        return false;
    }
    end_ = 0;
    return true;
}

bool Stream::write(std::span<const unsigned char> bytes)
{
    if (failed_ || fd_ < 0 || !writing_) return false;
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        if (end_ == stream_buffer_size && !flush()) return false;
        std::size_t n = std::min(bytes.size() - taken, stream_buffer_size - end_);
        std::memcpy(buffer_.get() + end_, bytes.data() + taken, n);
        end_ += n;
        taken += n;
    }
    return true;
}

bool Stream::close()
{
    if (fd_ < 0) return true;
    bool ok = !failed_;
    if (ok && writing_) ok = flush();
    int saved = errno;
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    buffer_.reset();
    errno = saved;
    return ok;
}

}  // namespace zarp
