// The Reed-Solomon code's coefficients, shared by the encoder and the rebuild.
#pragma once

#include <vector>

namespace zarp {

// The bytes of recovery piece r (0 to N - 1, its index less one) are, at each offset, the
// sum over the group's data pieces j (their index, 0 to 255 - N) of c(r, j) times that
// piece's byte there (0 past the end of the short last piece), where
//     c(r, j) = 1 / ((256 - N + r) XOR j)
// in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D); sum is XOR. This is
// the lower part of ISA-L's Cauchy matrix (gf_gen_cauchy1_matrix) for 256 rows and 256 - N
// columns. Any square part of it can be inverted, so any N pieces of a group, data or
// recovery, can be rebuilt from the others. The coefficients do not depend on how many
// data pieces the group really holds: a short group is a full one whose missing pieces
// are zeros.
// N rows of 256 - N columns, row after row; N must be valid (group_layout.h).
std::vector<unsigned char> parity_matrix(int recovery_count);

}  // namespace zarp
