// Composing, writing and reading the checksum file.
#include "check/checksum_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/error_text.h"
#include "os/write_all.h"

namespace zarp {

namespace {

constexpr std::size_t hex_digits = 2 * std::tuple_size_v<Sha256Digest>;

// A descriptor closed on every way out; only read from, so its close cannot lose anything.
struct ReadDescriptor {
    int fd = -1;
    ~ReadDescriptor()
    {
        if (fd >= 0) (void)::close(fd);
    }
};

ChecksumList unreadable(std::string reason)
{
    ChecksumList list;
    list.state = ChecksumFileState::unreadable;
    list.reason = std::move(reason);
    return list;
}

bool needs_escape(std::string_view name)
{
    return name.find_first_of("\\\n\r") != std::string_view::npos;
}

// The name of an escaped line back to its bytes; false for a backslash that is not one of
// the three escapes sha256sum writes.
bool unescape(std::string_view escaped, std::string& name)
{
    name.clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            name += escaped[i];
            continue;
        }
        if (++i == escaped.size()) return false;
        switch (escaped[i]) {
        case '\\': name += '\\'; break;
        case 'n': name += '\n'; break;
        case 'r': name += '\r'; break;
        default: return false;
        }
    }
    return true;
}

}  // namespace

std::string name_in_folder(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string compose_checksum_line(std::string_view name, const Sha256Digest& digest)
{
    const bool escaped = needs_escape(name);
    std::string line;
    line.reserve(1 + hex_digits + 2 + 2 * name.size() + 1);
    if (escaped) line += '\\';
    line += sha256_hex(digest);
    line += "  ";
    for (char c : name) {
        if (!escaped) {
            line += c;
            continue;
        }
        switch (c) {
        case '\\': line += "\\\\"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        default: line += c;
        }
    }
    line += '\n';
    return line;
}

std::string compose_checksum_text(std::span<const ChecksumLine> lines)
{
    std::string text;
    for (const ChecksumLine& line : lines) text += compose_checksum_line(line.name, line.digest);
    return text;
}

int write_checksum_file(const std::string& path, std::string_view text)
{
    // Without O_NONBLOCK a FIFO of this name would hold the cut until something read it;
    // with it, such an open fails (ENXIO) when nothing is reading.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // Writes then wait as for any file; only a regular file is ours to remove on failure.
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    errno = 0;
    bool written = write_all(fd, text);
    int error_number = written ? 0 : (errno != 0 ? errno : EIO);
    // Linux releases the descriptor even when close fails, so it is never retried; a full
    // disk on a network filesystem may show only here.
    if (::close(fd) != 0 && error_number == 0) error_number = errno != 0 ? errno : EIO;
    if (error_number != 0 && regular) (void)::unlink(path.c_str());
    return error_number;
}

ChecksumList parse_checksum_text(std::string_view text)
{
    if (text.empty()) return unreadable("it holds no line");
    ChecksumList list;
    list.state = ChecksumFileState::listed;
    std::string name;
    int line_no = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        ++line_no;
        const std::string where = "line " + std::to_string(line_no);

        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool escaped = !line.empty() && line.front() == '\\';
        if (escaped) line.remove_prefix(1);
        // Digits, two blanks and a name of at least one byte.
        if (line.size() < hex_digits + 3 || line[hex_digits] != ' ' || line[hex_digits + 1] != ' ')
            return unreadable(where + " is not a checksum line");
        std::optional<Sha256Digest> digest = sha256_from_hex(line.substr(0, hex_digits));
        if (!digest) return unreadable(where + " has no 64-digit checksum");
        std::string_view written_name = line.substr(hex_digits + 2);
        if (escaped) {
            if (!unescape(written_name, name)) return unreadable(where + " has a broken escape in its name");
        } else {
            name.assign(written_name);
        }
        // No file name holds a zero byte.
        if (name.find('\0') != std::string::npos) return unreadable(where + " has a zero byte in its name");
        if (!list.digests.emplace(name, *digest).second) return unreadable(where + " repeats a name");
    }
    return list;
}

ChecksumList read_checksum_file(const std::string& path)
{
    ReadDescriptor file;
    do {
        file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) {
        if (errno == ENOENT) return ChecksumList {};
        return unreadable(error_text(errno));
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return unreadable(error_text(errno));
    if (!S_ISREG(status.st_mode)) return unreadable("it is not a regular file");
    if (status.st_size > static_cast<off_t>(max_checksum_file_bytes)) return unreadable("it is too large");

    // Read to the end, not to the size taken above: the file may have changed since.
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > max_checksum_file_bytes) return unreadable("it is too large");
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return unreadable(error_text(errno));
    }
    return parse_checksum_text(text);
}

}  // namespace zarp
