// libFuzzer target: any bytes as a package's checksum file. The reader either lists every
// line or refuses the whole text with a reason and the line it refused (none for the text as
// a whole); what it lists, written out again as the cut writes it, reads back to the same
// names and digests.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "check/checksum_file.h"

namespace {

void require(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const zarp::ChecksumList list = zarp::parse_checksum_text(text);
    require(list.state != zarp::ChecksumFileState::missing, "a text is never a missing file");
    if (list.state == zarp::ChecksumFileState::unreadable) {
        require(!list.reason.empty(), "an unreadable text comes with a reason");
        require(list.digests.empty(), "an unreadable text lists nothing");
        const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
        require(list.line >= 0 && list.line <= lines, "a refused line is one of the text's");
        require(list.line > 0 || list.reason.starts_with("it "), "a text refused as a whole says so");
        return 0;
    }
    require(!list.digests.empty(), "a listed text has a line");
    std::vector<zarp::ChecksumLine> lines;
    for (const auto& [name, digest] : list.digests) {
        require(!name.empty(), "every listed name has a byte");
        require(name.find('\0') == std::string::npos, "no listed name holds a zero byte");
        require(!name.starts_with("./"), "a listed name is the name in the folder, without ./");
        lines.push_back({name, digest});
    }
    const std::string again = zarp::compose_checksum_text(lines);
    const zarp::ChecksumList back = zarp::parse_checksum_text(again);
    require(back.state == zarp::ChecksumFileState::listed, "the lines written again read back");
    require(back.digests == list.digests, "the lines written again hold the same names and digests");
    require(zarp::compose_checksum_text(lines) == again, "writing is repeatable");
    return 0;
}
