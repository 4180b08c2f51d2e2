// Link and file ownership rules for sticky, world-writable folders, and a path walk that
// follows links under them.
#include "os/shared_folder.h"

#include <cerrno>
#include <deque>
#include <unistd.h>

#include "os/file_info.h"

namespace zarp {

namespace {

// As the kernel counts: more links than this in one lookup is ELOOP.
constexpr int max_links_followed = 40;

std::string joined(const std::string& prefix, const std::string& name)
{
    std::string path = prefix;
    // Nothing is added after an empty prefix, so a relative path stays relative, nor after "/", so
    // the root does not give "//name".
    if (!path.empty() && path != "/") path += '/';
    path += name;
    return path;
}

// The parts of `path` between slashes, empty ones (from "//") left out.
void push_parts_front(const std::string& path, std::deque<std::string>& parts)
{
    // Collected apart and inserted in one go, so the new parts keep their order ahead of those
    // already waiting. "/a//b/" yields "a" and "b": the leading slash is lost here, so callers
    // must note it themselves.
    std::deque<std::string> found;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) found.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

std::string with_rest(std::string prefix, const std::deque<std::string>& rest)
{
    for (const std::string& part : rest) prefix = joined(prefix, part);
    return prefix;
}

}  // namespace

bool is_shared_folder(const struct stat& folder)
{
    // Both bits must be set: mode 1777 counts, while 0777 and 1755 do not.
    return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

bool belongs_to_another_user(const struct stat& name, const struct stat& folder, uid_t user)
{
    return is_shared_folder(folder) && name.st_uid != user && name.st_uid != folder.st_uid;
}

bool may_follow_link(const struct stat& link, const struct stat& folder, uid_t user)
{
    return !S_ISLNK(link.st_mode) || !belongs_to_another_user(link, folder, user);
}

bool may_write_existing(const struct stat& file, const struct stat& folder, uid_t user)
{
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode)) return true;
    return !belongs_to_another_user(file, folder, user);
}

bool may_remove(const struct stat& name, const struct stat& folder, uid_t user)
{
    // Without the sticky bit this always says yes; the folder's write permission is not looked at
    // here. Unlike the two rules above, root is exempt.
    return (folder.st_mode & S_ISVTX) == 0 || user == 0 || name.st_uid == user || folder.st_uid == user;
}

SharedFolderCheck resolve_links(const std::string& path, std::string& resolved)
{
    SharedFolderCheck check;
    if (path.empty()) {
        // As the kernel has it: the empty name is no file.
        check.error = ENOENT;
        resolved.clear();
        return check;
    }
    // The effective user is read once, so one walk judges each link for the same user.
    const uid_t user = ::geteuid();
    std::deque<std::string> parts;
    push_parts_front(path, parts);
    std::string prefix;
    if (path.starts_with('/')) prefix.assign(1, '/');
    int links = 0;
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        if (part == ".") continue;
        // The prefix holds no link, so going up from it is taking its last name away.
        if (part == "..") {
            const std::size_t slash = prefix.rfind('/');
            const std::string last = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
            // At the start of a relative path, or after a "..", there is no name to take away, so
            // another ".." is kept: "../.." stays as it is, while "a/.." becomes empty. At "/" it
            // stays at "/".
            if (prefix.empty() || last == "..") prefix = joined(prefix, "..");
            else if (slash == std::string::npos) prefix.clear();
            else if (slash == 0) prefix.assign(1, '/');
            else prefix.resize(slash);
            continue;
        }
        const std::string name = joined(prefix, part);
        struct stat status {};
        if (::lstat(name.c_str(), &status) != 0) {
            // A missing name, or one below something that is no folder, is no error here: the
            // check passes and the remaining parts are appended unexamined, "." and ".." included.
            if (errno != ENOENT && errno != ENOTDIR) {
                check.error = errno;
                check.name = name;
            }
            resolved = with_rest(name, parts);
            return check;
        }
        if (!S_ISLNK(status.st_mode)) {
            prefix = name;
            continue;
        }
        struct stat folder {};
        // The prefix is still the folder holding the link, since `name` is not taken into it; an
        // empty prefix means the current folder.
        if (::stat(prefix.empty() ? "." : prefix.c_str(), &folder) != 0) {
            check.error = errno;
            check.name = name;
            resolved = name;
            return check;
        }
        if (!may_follow_link(status, folder, user)) {
            check.rule = SharedFolderRule::another_users_link;
            check.name = name;
            resolved = name;
            return check;
        }
        // Counted across the whole path: the 40th link is followed and the 41st gives ELOOP, which
        // also ends a loop of links.
        if (++links > max_links_followed) {
            check.error = ELOOP;
            check.name = name;
            resolved = name;
            return check;
        }
        // One byte more than the reported size, so that a filled buffer shows a cut-off target:
        // for size 5 the buffer is 6, and a length of 6 is refused. A link reporting size 0 gets
        // 4096 bytes.
        std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 4095) + 1, '\0');
        const ssize_t length = ::readlink(name.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            // Empty, or grown since the lstat: neither is a link the kernel would follow.
            check.error = length < 0 ? errno : ENOENT;
            check.name = name;
            resolved = name;
            return check;
        }
        target.resize(static_cast<std::size_t>(length));
        // A relative target goes on from the link's own folder, so the prefix is left alone. With
        // "/tmp/l/x" and `l` pointing to "../srv/d", the parts become "..", "srv", "d", "x" and
        // the walk ends at "/srv/d/x".
        if (target.starts_with('/')) prefix.assign(1, '/');
        push_parts_front(target, parts);
    }
    // A path such as "a/.." cancels out to nothing, which would be no valid name; "." is the same
    // folder.
    if (prefix.empty()) prefix.assign(1, '.');
    resolved = prefix;
    return check;
}

SharedFolderCheck check_existing_for_writing(const std::string& path)
{
    SharedFolderCheck check;
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
        // Only ENOENT passes here; ENOTDIR, which the walk above lets through, is reported as an
        // error.
        if (errno != ENOENT) {
            check.error = errno;
            check.name = path;
        }
        return check;
    }
    struct stat folder {};
    if (::stat(folder_part(path).c_str(), &folder) != 0) {
        check.error = errno;
        check.name = path;
        return check;
    }
    if (!may_write_existing(file, folder, ::geteuid())) {
        check.rule = SharedFolderRule::another_users_file;
        check.name = path;
    }
    return check;
}

}  // namespace zarp
