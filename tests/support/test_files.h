// Files for tests: a temporary folder that removes itself, and whole-file reads and writes.
#pragma once

#include <string>
#include <vector>

namespace zarp_test {

class TempFolder {
public:
    // A fresh folder (mode 0700) under $TMPDIR, or /tmp when that is unset or empty.
    TempFolder();
    // A fresh folder (mode 0700) under `base`.
    explicit TempFolder(const std::string& base);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using Bytes = std::vector<unsigned char>;

// n bytes of a repeatable pattern that differs from piece to piece (no two 1024-byte
// blocks of a file alike), so that a misplaced block shows.
Bytes pattern_bytes(std::size_t n, unsigned seed = 1);
void write_file(const std::string& path, const Bytes& bytes);
void write_text_file(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::string& path);

}  // namespace zarp_test
