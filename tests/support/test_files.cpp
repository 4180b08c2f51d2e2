// Test files on the real filesystem.
#include "support/test_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace zarp_test {

// An empty TMPDIR is treated as unset, since the template would otherwise become
// "/zarp-test-XXXXXX", right under the root.
static std::string temp_base()
{
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

TempFolder::TempFolder() : TempFolder(temp_base()) {}

TempFolder::TempFolder(const std::string& base)
{
    std::string pattern = base + "/zarp-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and the terminator
    // has to be added by hand.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // Tests may leave folders without write or search permission behind them.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    // The iterator enters a subfolder only when it advances, so rights added in the body come in
    // time for the descent.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
        if (entry.is_directory(ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// A xorshift generator whose low byte is kept at each step: the same seed gives the same bytes,
// and a shorter run is a prefix of a longer one. With seed 0 the state goes from 2463534242 to
// 723471715, so the first byte is 99 (0x63).
Bytes pattern_bytes(std::size_t n, unsigned seed)
{
    Bytes bytes(n);
    std::uint32_t state = 2463534242u ^ (seed * 2654435761u);
    for (std::size_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<unsigned char>(state);
    }
    return bytes;
}

// Replaces what the file held; empty `bytes` leave a file of length 0.
void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) throw std::runtime_error("cannot write " + path);
}

void write_text_file(const std::string& path, const std::string& text)
{
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Each char converts to unsigned char, so a byte 0xFF arrives as 255.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path)
{
    // lstat does not follow links, so a dangling link still counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> folder_names(const std::string& path)
{
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zarp_test
