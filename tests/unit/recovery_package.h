// A package with recovery pieces cut in a temporary folder for the recovery tests: the
// data pieces written from a patterned source, the recovery pieces made group by group by
// GroupParity from the pieces' bytes in spans, as a cut's workers would give them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "recovery/group_layout.h"
#include "recovery/parity.h"
#include "support/test_files.h"

namespace zarp_test {

// Reference arithmetic in GF(2^8) with the polynomial 0x11D, written out by hand so that
// the tests check the code against the manual page's formula, not ISA-L against itself.
inline unsigned char gf_times(unsigned char a, unsigned char b)
{
    unsigned product = 0, factor = a;
    for (unsigned rest = b; rest != 0; rest >>= 1) {
        if (rest & 1) product ^= factor;
        factor <<= 1;
        if (factor & 0x100) factor ^= 0x11D;
    }
    return static_cast<unsigned char>(product);
}

inline unsigned char gf_inverse(unsigned char a)
{
    for (unsigned b = 1; b < 256; ++b)
        if (gf_times(a, static_cast<unsigned char>(b)) == 1) return static_cast<unsigned char>(b);
    return 0;
}

// Recovery piece r's (1 to N) parity as the manual page defines it, from the group's data
// pieces' bytes (index 0 first), as long as the longest of them.
inline Bytes reference_parity(int recovery_count, int r, const std::vector<Bytes>& pieces)
{
    std::size_t length = 0;
    for (const Bytes& piece : pieces) length = std::max(length, piece.size());
    Bytes parity(length, 0);
    for (std::size_t j = 0; j < pieces.size(); ++j) {
        const unsigned char c = gf_inverse(static_cast<unsigned char>((256 - recovery_count + r - 1) ^ static_cast<int>(j)));
        unsigned char times_c[256];
        for (unsigned b = 0; b < 256; ++b) times_c[b] = gf_times(c, static_cast<unsigned char>(b));
        for (std::size_t at = 0; at < pieces[j].size(); ++at) parity[at] ^= times_c[pieces[j][at]];
    }
    return parity;
}

class RecoveryPackage {
public:
    static constexpr std::uint64_t stamp = 0x5EED5EED12345678ull;

    RecoveryPackage(int recovery_count, std::uint64_t piece_size, std::size_t source_size, unsigned seed = 7)
        : layout {recovery_count, piece_size, source_size}, source(pattern_bytes(source_size, seed))
    {
    }

    std::string data_path(int piece_no) const { return folder / ("p." + std::to_string(piece_no)); }
    std::string recovery_path(int group, int index) const
    {
        return zarp::recovery_piece_name(folder.path() + "/p", layout.recovery_count, group, index);
    }
    Bytes piece(int piece_no) const
    {
        const std::uint64_t length = zarp::data_piece_length(layout.piece_size, layout.source_size, piece_no);
        const auto start = source.begin() + static_cast<std::ptrdiff_t>((piece_no - 1) * layout.piece_size);
        return Bytes(start, start + static_cast<std::ptrdiff_t>(length));
    }
    std::vector<Bytes> group_pieces(int group) const
    {
        std::vector<Bytes> pieces;
        const int first = zarp::first_piece_of_group(layout.recovery_count, group);
        for (int i = 0; i < layout.pieces_in_group(group); ++i) pieces.push_back(piece(first + i));
        return pieces;
    }

    // Writes every data piece and every group's recovery pieces, adding each piece's
    // bytes in spans of `span` bytes. Fails the test on any failure.
    void cut(zarp::ParityStorage storage, std::size_t span = 4096)
    {
        for (int p = 1; p <= layout.data_pieces(); ++p) write_file(data_path(p), piece(p));
        for (int g = 1; g <= layout.group_count(); ++g) {
            std::vector<int> files;
            for (int r = 1; r <= layout.recovery_count; ++r) {
                files.push_back(::open(recovery_path(g, r).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
                ASSERT_GE(files.back(), 0) << recovery_path(g, r);
            }
            zarp::GroupParity parity(layout.recovery_count, layout.piece_size, g, files, storage);
            const int first = zarp::first_piece_of_group(layout.recovery_count, g);
            for (int i = 0; i < layout.pieces_in_group(g); ++i) {
                const Bytes bytes = piece(first + i);
                for (std::size_t at = 0; at < bytes.size(); at += span) {
                    const std::size_t count = std::min(span, bytes.size() - at);
                    ASSERT_TRUE(parity.add(i, at, {bytes.data() + at, count}));
                }
            }
            ASSERT_TRUE(parity.finish(layout.source_size, stamp)) << "kind " << static_cast<int>(parity.failure().kind);
            for (int fd : files) ASSERT_EQ(::close(fd), 0);
        }
    }

    TempFolder folder;
    zarp::GroupLayout layout;
    Bytes source;
};

}  // namespace zarp_test
