// The Cauchy coefficients of the recovery pieces, from ISA-L.
#include "recovery/code_matrix.h"

#include <isa-l/erasure_code.h>

#include "recovery/group_layout.h"

namespace zarp {

std::vector<unsigned char> parity_matrix(int recovery_count)
{
    const int rows = 256;
    const int columns = group_capacity(recovery_count);
    std::vector<unsigned char> matrix(static_cast<std::size_t>(rows * columns));
    gf_gen_cauchy1_matrix(matrix.data(), rows, columns);
    // The first `columns` rows are the identity: the data pieces themselves.
    return std::vector<unsigned char>(matrix.begin() + columns * columns, matrix.end());
}

}  // namespace zarp
