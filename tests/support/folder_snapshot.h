// Everything in a folder tree, name by name and byte by byte, to show exactly what a run
// changed on disk: contents, hard link counts, and symbolic links as links.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "support/test_files.h"

namespace zarp_test {

// One name of the tree, with its owner and permission bits. A file holds its contents and
// its link count; a symbolic link holds
// its target (never followed, so a dangling one is recorded too); folders, named pipes and
// other special files hold nothing.
struct SnapshotEntry {
    enum class Kind { file, folder, fifo, link, other };
    Kind kind = Kind::file;
    Bytes bytes;
    unsigned long links = 1;
    // Owner and permission bits as found on disk; an entry a test builds by hand (a file a
    // run is to write) leaves them open, and they are compared only where both are known.
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    std::optional<mode_t> mode;

    SnapshotEntry() = default;
    // A file of one link holding `contents`: what a test expects a run to have written. Not
    // explicit, so that `expected[name] = bytes` reads as it means.
    SnapshotEntry(Bytes contents) : bytes(std::move(contents)) {}
    bool operator==(const SnapshotEntry&) const = default;
};

// Relative path -> entry; a folder is its path with a trailing '/', a named pipe with a
// trailing '|', a symbolic link with a trailing '@', any other special file with a
// trailing '?', so that a file replaced by another kind of name shows as missing and extra.
using Snapshot = std::map<std::string, SnapshotEntry>;

inline Snapshot take_snapshot(const std::string& root)
{
    Snapshot files;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: fs::relative would follow a symbolic link and name it by its target.
        std::string name = it->path().lexically_relative(root).string();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone while listed
        SnapshotEntry entry;
        entry.owner = st.st_uid;
        entry.group = st.st_gid;
        if (!S_ISLNK(st.st_mode)) entry.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            entry.kind = SnapshotEntry::Kind::link;
            const std::string target = fs::read_symlink(it->path()).string();
            entry.bytes.assign(target.begin(), target.end());
            name += "@";
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = SnapshotEntry::Kind::folder;
            name += "/";
        } else if (S_ISFIFO(st.st_mode)) {
            entry.kind = SnapshotEntry::Kind::fifo;
            name += "|";
        } else if (S_ISREG(st.st_mode)) {
            entry.bytes = read_file(it->path().string());
            entry.links = static_cast<unsigned long>(st.st_nlink);
        } else {
            entry.kind = SnapshotEntry::Kind::other;
            name += "?";
        }
        files[name] = entry;
    }
    return files;
}

// "" when the two agree; otherwise one line per name that is missing, extra or different
// (with both sizes or link counts), so a failure says which file went wrong without
// dumping bytes.
inline std::string snapshot_difference(const Snapshot& expected, const Snapshot& actual)
{
    std::ostringstream out;
    for (const auto& [name, entry] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) {
            out << "missing: " << name << "\n";
        } else if (found->second.bytes != entry.bytes) {
            out << "changed: " << name << " (" << entry.bytes.size() << " bytes expected, " << found->second.bytes.size()
                << " found)\n";
        } else if (found->second.links != entry.links) {
            out << "changed: " << name << " (" << entry.links << " links expected, " << found->second.links
                << " found)\n";
        } else if (entry.owner && found->second.owner && (*entry.owner != *found->second.owner ||
                                                           *entry.group != *found->second.group)) {
            out << "changed: " << name << " (owner " << *entry.owner << ":" << *entry.group << " expected, "
                << *found->second.owner << ":" << *found->second.group << " found)\n";
        } else if (entry.mode && found->second.mode && *entry.mode != *found->second.mode) {
            out << "changed: " << name << " (mode " << std::oct << *entry.mode << " expected, " << *found->second.mode
                << std::dec << " found)\n";
        }
    }
    for (const auto& [name, entry] : actual)
        if (!expected.contains(name)) out << "extra: " << name << " (" << entry.bytes.size() << " bytes)\n";
    return out.str();
}

// Bytes [from, from + count) of `bytes`, cut at its end.
inline Bytes slice_of(const Bytes& bytes, std::size_t from, std::size_t count)
{
    if (from >= bytes.size()) return {};
    std::size_t end = std::min(bytes.size(), from + count);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace zarp_test
