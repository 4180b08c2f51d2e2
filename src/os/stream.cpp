// Buffered binary streams over plain file descriptors.
#include "os/stream.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/read_all.h"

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
        read_failed_ = other.read_failed_;
        error_ = other.error_;
        identity_ = other.identity_;
        size_at_open_ = other.size_at_open_;
        version_at_open_ = other.version_at_open_;
        regular_ = other.regular_;
        buffer_ = std::move(other.buffer_);
        read_next_ = other.read_next_;
        read_end_ = other.read_end_;
        write_begin_ = other.write_begin_;
        write_end_ = other.write_end_;
        write_room_ = other.write_room_;
        appender_ = other.appender_;
        other.fd_ = -1;
        other.read_next_ = other.read_end_ = other.write_begin_ = other.write_end_ = other.write_room_ = 0;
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

// The buffer starts on a page boundary, so that reads land at the offsets within a page
// that the bytes have in the file, and a write can be made to do the same (see flush()):
// misaligned writes cost a join about 40 % more a call (bench/README.md, "Page alignment").
// Starts a new file on this stream, closing (unreported) a file still open on it. The
// buffer of an earlier open is reused: a fresh megabyte for each of many files would be
// mapped and faulted in again every time.
bool Stream::attach(int fd, bool writing)
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!buffer_) buffer_ = make_page_buffer(stream_buffer_size);
    if (!buffer_) {
        ::close(fd);
        error_ = ENOMEM;
        return false;
    }
    fd_ = fd;
    writing_ = writing;
    eof_ = false;
    failed_ = false;
    read_failed_ = false;
    error_ = 0;
    struct stat status {};
    const bool known = ::fstat(fd, &status) == 0;
    identity_ = known ? identity_of(status) : FileIdentity{};
    size_at_open_ = known ? static_cast<std::int64_t>(status.st_size) : 0;
    version_at_open_ = known ? version_of(status) : FileVersion{};
    regular_ = known && S_ISREG(status.st_mode);
    read_next_ = read_end_ = write_begin_ = write_end_ = 0;
    write_room_ = writing ? stream_buffer_size : 0;
    appender_.start(fd);
    return true;
}

// Doubles the kernel's readahead for a file read from the disk. It changes nothing
// measurable for a file already in the page cache, and it is a hint only, so its result
// does not matter; a file that one read of the buffer takes whole is not worth the call.
void Stream::advise_sequential()
{
    if (size_at_open_ > static_cast<std::int64_t>(stream_buffer_size))
        (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// A failed open: the stream stays closed and keeps the reason.
bool Stream::fail_open()
{
    error_ = errno;
    return false;
}

bool Stream::open_read(const std::string& path)
{
    int fd = open_retrying(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return fail_open();
    if (!attach(fd, false)) return false;
    advise_sequential();
    return true;
}

Stream::Opened Stream::open_read_regular(const std::string& path)
{
    // O_NONBLOCK opens a FIFO at once, writer or not; on a regular file it changes nothing.
    int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        fail_open();
        // A socket cannot be opened at all (ENXIO), yet it is there and is no file.
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return Opened::not_regular;
        return Opened::failed;
    }
    if (!attach(fd, false)) return Opened::failed;
    if (!regular_) {
        (void)close();
        return Opened::not_regular;
    }
    advise_sequential();
    return Opened::ok;
}

bool Stream::create_write(const std::string& path)
{
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return fail_open();
    return attach(fd, true);
}

bool Stream::create_new(const std::string& path)
{
    // The buffer before the file: a file made and then given up for want of memory was left
    // in the folder (a record of a cut that failed, under ulimit -v).
    if (!buffer_) buffer_ = make_page_buffer(stream_buffer_size);
    if (!buffer_) {
        error_ = ENOMEM;
        return false;
    }
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return fail_open();
    return attach(fd, true);
}

bool Stream::adopt_for_writing(int fd) { return attach(fd, true); }
bool Stream::adopt_for_reading(int fd) { return attach(fd, false); }

int Stream::release()
{
    const int fd = fd_;
    fd_ = -1;
    read_next_ = read_end_ = write_begin_ = write_end_ = write_room_ = 0;
    return fd;
}

// Refills the empty read buffer with one read(2); false at the end of the file or on an
// error (then read_failed_ and error_ say so).
bool Stream::fill()
{
    read_next_ = read_end_ = 0;
    const ReadResult result = read_some(fd_, buffer_.get(), stream_buffer_size);
    if (result.failed) {
        read_failed_ = true;
        error_ = result.error;
        return false;
    }
    read_end_ = result.got;
    return result.got > 0;
}

std::size_t Stream::read_refilling(std::span<unsigned char> out)
{
    if (fd_ < 0 || writing_) return 0;
    std::size_t given = 0;
    while (given < out.size()) {
        if (read_next_ == read_end_ && (eof_ || !fill())) {
            eof_ = true;
            break;
        }
        std::size_t n = std::min(out.size() - given, read_end_ - read_next_);
        std::memcpy(out.data() + given, buffer_.get() + read_next_, n);
        read_next_ += n;
        given += n;
    }
    return given;
}

// Writes `count` bytes at the file's end. Blocks are reserved only for writes of half a
// buffer or more: for a piece of 64 KiB, written once at its close, the extra call cost more
// than it saved. On failure the stream is marked failed and refuses every later write.
bool Stream::write_out(const unsigned char* bytes, std::size_t count)
{
    if (count >= stream_buffer_size / 2) appender_.reserve(static_cast<std::int64_t>(count));
    if (appender_.append(bytes, count)) return true;
    error_ = appender_.error();
    failed_ = true;
    write_room_ = 0;
    return false;
}

// The buffer keeps each byte at the offset within a page that it will have in the file: the
// kernel's copy into the page cache then runs page against page. Bytes shifted against the
// page (a piece of 32767K ends 3K into one) made every write(2) of a 1 GiB join a third
// slower here, 49 against 34 us a 128 KiB call.
static std::size_t page_offset(std::uint64_t value) { return static_cast<std::size_t>(value % page_size); }

bool Stream::flush()
{
    if (!write_out(buffer_.get() + write_begin_, write_end_ - write_begin_)) return false;
    write_begin_ = write_end_ = page_offset(static_cast<std::uint64_t>(appender_.offset()));
    write_room_ = stream_buffer_size - write_end_;
    return true;
}

bool Stream::skip_written(std::size_t count)
{
    if (failed_ || fd_ < 0 || !writing_) return false;
    if (write_end_ > write_begin_ && !flush()) return false;
    if (!appender_.skip(count)) {
        error_ = appender_.error();
        failed_ = true;
        write_room_ = 0;
        return false;
    }
    write_begin_ = write_end_ = page_offset(static_cast<std::uint64_t>(appender_.offset()));
    write_room_ = stream_buffer_size - write_end_;
    return true;
}

bool Stream::write_flushing(std::span<const unsigned char> bytes)
{
    if (failed_ || fd_ < 0 || !writing_) return false;
    // A large span (a run of blocks in another stream's read buffer) that lies at the page
    // offset it will have in the file goes to the file from where it is: copying it into
    // this buffer first cost a tenth of a 1 GiB cut.
    const bool in_step = page_offset(reinterpret_cast<std::uintptr_t>(bytes.data())) ==
                         page_offset(static_cast<std::uint64_t>(appender_.offset()) + (write_end_ - write_begin_));
    if (bytes.size() >= write_call_size && in_step) {
        if (write_end_ > write_begin_ && !flush()) return false;
        return write_out(bytes.data(), bytes.size());
    }
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        if (write_end_ == stream_buffer_size && !flush()) return false;
        std::size_t n = std::min(bytes.size() - taken, stream_buffer_size - write_end_);
        std::memcpy(buffer_.get() + write_end_, bytes.data() + taken, n);
        write_end_ += n;
        taken += n;
    }
    write_room_ = stream_buffer_size - write_end_;
    return true;
}

bool Stream::next_read_may_wait() const
{
    if (fd_ < 0 || writing_ || eof_ || read_next_ < read_end_) return false;
    return read_would_wait(fd_);
}

std::span<const unsigned char> Stream::peek()
{
    if (fd_ < 0 || writing_) return {};
    if (read_next_ == read_end_ && (eof_ || !fill())) {
        eof_ = true;
        return {};
    }
    return {buffer_.get() + read_next_, read_end_ - read_next_};
}

bool Stream::close()
{
    if (fd_ < 0) return true;
    bool ok = !failed_;
    if (ok && writing_) ok = flush();
    int fd = fd_;
    fd_ = -1;
    read_next_ = read_end_ = write_begin_ = write_end_ = write_room_ = 0;
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error_ = errno;
    }
    return ok;
}

}  // namespace zarp
