// Composing, writing and reading the checksum file.
#include "check/checksum_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/error_text.h"
#include "os/fresh_file.h"
#include "os/signals.h"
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

// A call on the file that failed: its text, and its errno for the caller to tell the
// system's trouble from the file's.
ChecksumList unreadable_for(int error_number)
{
    ChecksumList list = unreadable(error_text(error_number));
    list.error_number = error_number;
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

namespace {

// The checksum file this run created and has not kept, for the signal handler, which reads
// only these: it removes the name while the name still stands for that file (not one put in
// its place since). Set with the ending signals held, `unkept_armed` last.
char unkept_path[PATH_MAX];
dev_t unkept_device = 0;
ino_t unkept_inode = 0;
volatile sig_atomic_t unkept_armed = 0;

// Only async-signal-safe calls: lstat and unlink.
void remove_unkept_from_signal()
{
    if (!unkept_armed) return;
    struct stat named {};
    if (::lstat(unkept_path, &named) == 0 && named.st_dev == unkept_device && named.st_ino == unkept_inode)
        (void)::unlink(unkept_path);
}

// 0, or the errno value of the fstat that failed; a path too long for the buffer (which the
// create would have refused already) is ENAMETOOLONG.
int arm_removal(int fd, const std::string& path)
{
    if (path.size() >= sizeof unkept_path) return ENAMETOOLONG;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return errno;
    std::memcpy(unkept_path, path.c_str(), path.size() + 1);
    unkept_device = opened.st_dev;
    unkept_inode = opened.st_ino;
    add_signal_cleanup(remove_unkept_from_signal);
    unkept_armed = 1;
    return 0;
}

}  // namespace

int write_checksum_file(const std::string& path, std::string_view text)
{
    FreshFile file;
    {
        // A signal between the create and the arming would leave the file, empty.
        const EndingSignalsHeld held;
        file = remove_then_create_fresh(path);
        if (!file.ok()) return file.error;
        if (const int error = arm_removal(file.fd, path); error != 0) {
            (void)::unlink(path.c_str());
            (void)::close(file.fd);
            return error;
        }
    }
    const int fd = file.fd;
    errno = 0;
    bool written = write_all(fd, text);
    int error_number = written ? 0 : (errno != 0 ? errno : EIO);
    // Linux releases the descriptor even when close fails, so it is never retried; a full
    // disk on a network filesystem may show only here.
    if (::close(fd) != 0 && error_number == 0) error_number = errno != 0 ? errno : EIO;
    if (error_number != 0) {
        // Removed before the handler forgets it: a signal in between finds no file.
        (void)::unlink(path.c_str());
        unkept_armed = 0;
    }
    return error_number;
}

void keep_checksum_file() { unkept_armed = 0; }

void drop_checksum_file()
{
    // A signal meanwhile finds the name gone, or not this file.
    remove_unkept_from_signal();
    unkept_armed = 0;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line's name and digest, or why the line is not a checksum line (nullptr when it is).
// `line` has neither its line feed nor a carriage return before it.
const char* read_checksum_line(std::string_view line, std::string& name, Sha256Digest& digest)
{
    std::size_t at = 0;
    while (at < line.size() && is_blank(line[at])) ++at;
    const bool escaped = at < line.size() && line[at] == '\\';
    if (escaped) ++at;
    std::string_view rest = line.substr(at);

    std::string_view hex;
    std::string_view written_name;
    constexpr std::string_view tag = "SHA256";
    if (rest.starts_with(tag)) {
        // SHA256 (name) = HASH, or SHA256(name)= HASH: the name runs to the last ')'.
        std::size_t open = tag.size();
        if (open < rest.size() && rest[open] == ' ') ++open;
        if (open >= rest.size() || rest[open] != '(') return "not a checksum line";
        const std::size_t close = rest.rfind(')');
        if (close == std::string_view::npos || close <= open) return "not a checksum line";
        written_name = rest.substr(open + 1, close - open - 1);
        std::size_t equals = close + 1;
        while (equals < rest.size() && is_blank(rest[equals])) ++equals;
        if (equals >= rest.size() || rest[equals] != '=') return "not a checksum line";
        std::size_t digits = equals + 1;
        while (digits < rest.size() && is_blank(rest[digits])) ++digits;
        hex = rest.substr(digits);
        if (hex.size() != hex_digits) return "no 64-digit checksum";
    } else {
        // HASH, a blank or tab, a blank or the binary marker '*', the name.
        std::size_t digits = 0;
        while (digits < rest.size() && hex_digit_value(rest[digits]) >= 0) ++digits;
        if (digits == 0) return "not a checksum line";
        if (digits != hex_digits) return "no 64-digit checksum";
        hex = rest.substr(0, hex_digits);
        if (rest.size() == hex_digits || !is_blank(rest[hex_digits])) return "not a checksum line";
        if (rest.size() == hex_digits + 1) return "no file name";
        const char marker = rest[hex_digits + 1];
        if (marker != ' ' && marker != '*') return "a single blank after the checksum";
        written_name = rest.substr(hex_digits + 2);
    }
    std::optional<Sha256Digest> parsed = sha256_from_hex(hex);
    if (!parsed) return "no 64-digit checksum";
    digest = *parsed;
    if (escaped) {
        if (!unescape(written_name, name)) return "a broken escape in its name";
    } else {
        name.assign(written_name);
    }
    // No file name holds a zero byte.
    if (name.find('\0') != std::string::npos) return "a zero byte in its name";
    // ./name is name in the folder the checksum file is read in.
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty()) return "no file name";
    return nullptr;
}

ChecksumList refused_line(int line_no, const char* reason)
{
    ChecksumList list = unreadable(reason);
    list.line = line_no;
    return list;
}

}  // namespace

ChecksumList parse_checksum_text(std::string_view text)
{
    ChecksumList list;
    list.state = ChecksumFileState::listed;
    std::string name;
    Sha256Digest digest {};
    int line_no = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        ++line_no;
        if (line.starts_with('#')) continue;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (const char* reason = read_checksum_line(line, name, digest)) return refused_line(line_no, reason);
        auto [listed, added] = list.digests.emplace(name, digest);
        if (!added && listed->second != digest) return refused_line(line_no, "another checksum for a name listed before");
    }
    if (list.digests.empty()) return unreadable("it holds no checksum line");
    return list;
}

std::string describe_checksum_refusal(const std::string& file_name, const ChecksumList& list)
{
    if (list.line > 0) return file_name + ", line " + std::to_string(list.line) + ": " + list.reason;
    return file_name + ": " + list.reason;
}

ChecksumList read_checksum_file(const std::string& path)
{
    ReadDescriptor file;
    do {
        file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) {
        if (errno == ENOENT) return ChecksumList {};
        return unreadable_for(errno);
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return unreadable_for(errno);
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
        return unreadable_for(errno);
    }
    return parse_checksum_text(text);
}

}  // namespace zarp
