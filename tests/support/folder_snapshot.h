// Everything in a folder tree, name by name and byte by byte, to show exactly what a run
// changed on disk.
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/test_files.h"

namespace zarp_test {

// Relative path -> contents; a folder is its path with a trailing '/', a named pipe with a
// trailing '|', both without contents.
using Snapshot = std::map<std::string, Bytes>;

inline Snapshot take_snapshot(const std::string& root)
{
    Snapshot files;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), root).string();
        if (it->is_directory() && !it->is_symlink()) files[name + "/"] = {};
        else if (it->is_fifo()) files[name + "|"] = {};
        else files[name] = read_file(it->path().string());
    }
    return files;
}

// "" when the two agree; otherwise one line per name that is missing, extra or different
// (with both sizes), so a failure says which file went wrong without dumping bytes.
inline std::string snapshot_difference(const Snapshot& expected, const Snapshot& actual)
{
    std::ostringstream out;
    for (const auto& [name, bytes] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) out << "missing: " << name << "\n";
        else if (found->second != bytes)
            out << "changed: " << name << " (" << bytes.size() << " bytes expected, " << found->second.size()
                << " found)\n";
    }
    for (const auto& [name, bytes] : actual)
        if (!expected.contains(name)) out << "extra: " << name << " (" << bytes.size() << " bytes)\n";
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
