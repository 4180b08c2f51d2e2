// What a join is expected to copy, for its overall progress: taken before the join from the
// package's record and the sizes of its first and last pieces.
#pragma once

#include <cstdint>
#include <string>

namespace zarp {

struct ExpectedJoin {
    std::int64_t bytes = -1;  // -1: not known
    int pieces = 0;           // 0: not known
};

// The record's number of pieces (when it is 1 to 999), and the bytes of that many pieces
// as the cut made them: every one of `first_piece_bytes` but the last, whose size is looked
// up. Nothing known without a readable record; no bytes when the last piece is missing. The
// join is checked against the record only after it, whatever this found.
ExpectedJoin expected_join(const std::string& base, std::int64_t first_piece_bytes);

}  // namespace zarp
