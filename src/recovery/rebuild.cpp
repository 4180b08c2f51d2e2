// Rebuilding a group's lost data pieces: the surviving pieces' bytes and as many recovery
// pieces as pieces are lost, through the inverse of the code's part that mixes the lost
// pieces into those recovery pieces, with ISA-L.
#include "recovery/rebuild.h"

#include <algorithm>
#include <cstring>
#include <isa-l/erasure_code.h>
#include <memory>

#include "recovery/code_matrix.h"
#include "recovery/crc32.h"
#include "recovery/positioned_io.h"
#include "recovery/vector_state.h"

namespace zarp {

namespace {

// Rebuilds lost data pieces in two stages. The first sorts the group's files into present, lost
// and usable, checks the parity CRCs of the recovery pieces it needs, and turns the inverted
// coefficients into ISA-L tables held in a plan. The second walks a byte range stripe by stripe:
// it reads the sources, multiplies them by the tables and hands the results to the output
// callback. The order of the sources (present pieces, then used recovery pieces) must be the same
// in the rows, the plan and the read buffers.
constexpr std::size_t page = 4096;
constexpr std::size_t max_stripe = 1u << 20;
constexpr std::size_t check_block = 1u << 20;

// The index must match the slot the caller put the piece in, because it picks the row of
// coefficients. Equal parity lengths let one range of offsets serve every piece used.
bool belongs_to(const RecoveryHeader& piece, const RecoveryHeader& group, int index)
{
    return same_package(piece, group) && piece.group == group.group && piece.index == index &&
           piece.parity_length == group.parity_length;
}

// Whether the recovery piece's parity bytes have the CRC its header gives.
bool parity_sound(const RecoveryInput& piece, std::vector<unsigned char>& block)
{
    // The CRC is carried from block to block, so the result does not depend on the block size. A
    // read that fails or ends early counts as damage, just as a wrong CRC does.
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < piece.header.parity_length;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), piece.header.parity_length - at));
        const PositionedResult got = pread_full(piece.fd, {block.data(), count}, recovery_header_size + at);
        if (!got.ok() || got.done != count) return false;
        crc = crc32_of({block.data(), count}, crc);
        at += count;
    }
    return crc == piece.header.parity_crc;
}

// The rows that give the lost pieces from the sources: the present data pieces in order,
// then the recovery pieces used. With C the code's coefficients, recovery piece r holds
// sum_j C[r][j] d_j; moving the present pieces to the left leaves, for the used rows R and
// the lost columns L, the square system C[R][L] d_L = p_R + sum_{j present} C[R][j] d_j.
// C[R][L] is part of a Cauchy matrix and so invertible: d_L = C[R][L]^-1 (that sum).
// False only if the inversion failed, which a Cauchy matrix never makes it do.
bool decode_rows(int recovery_count, const std::vector<int>& lost, const std::vector<int>& present,
                 const std::vector<int>& used, std::vector<unsigned char>& rows)
{
    const std::vector<unsigned char> code = parity_matrix(recovery_count);
    const std::size_t columns = static_cast<std::size_t>(group_capacity(recovery_count));
    const auto c = [&](int r, int j) { return code[static_cast<std::size_t>(r) * columns + static_cast<std::size_t>(j)]; };
    const std::size_t n = lost.size();
    std::vector<unsigned char> mixed(n * n), inverse(n * n);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) mixed[a * n + b] = c(used[a] - 1, lost[b]);
    // The inversion works in place on mixed, which is not read again after this.
    if (gf_invert_matrix(mixed.data(), inverse.data(), static_cast<int>(n)) != 0) return false;

    const std::size_t sources = present.size() + n;
    rows.assign(n * sources, 0);
    for (std::size_t l = 0; l < n; ++l) {
        for (std::size_t s = 0; s < present.size(); ++s) {
            unsigned char sum = 0;
            // Addition in this field is XOR, so a term moved across the equation keeps its sign.
            // Each present piece's coefficient is the inverse's row l times that piece's column in
            // the used rows.
            for (std::size_t a = 0; a < n; ++a) sum ^= gf_mul(inverse[l * n + a], c(used[a] - 1, present[s]));
            rows[l * sources + s] = sum;
        }
        // The recovery pieces' columns are the inverse itself. With pieces 0 and 2 present, 1 lost
        // and recovery piece 2 used, the only row is inv x C[1][0], inv x C[1][2], inv.
        for (std::size_t a = 0; a < n; ++a) rows[l * sources + present.size() + a] = inverse[l * n + a];
    }
    return true;
}

}  // namespace

// Splits the budget evenly over one buffer for each source and each output, rounded down to whole
// pages. With 1 MiB, 10 sources and 2 lost, the share of 87381 becomes 86016. The lower clamp of
// one page can exceed a tiny budget, but keeps the stripe from being zero.
std::size_t rebuild_stripe_bytes(int sources, int lost, std::size_t budget)
{
    const std::size_t share = budget / static_cast<std::size_t>(std::max(1, sources + lost));
    return std::clamp(share / page * page, page, max_stripe);
}

// Fills the plan that rebuild_range reads; it is usable only when the outcome is rebuilt. A wrong
// shape returns before the plan is touched, with the outcome at its default.
RebuildResult prepare_rebuild(const RecoveryHeader& group, std::span<const int> data_files,
                              std::span<const RecoveryInput> recovery, RebuildPlan& plan)
{
    RebuildResult result;
    const int n_recovery = group.recovery_count;
    if (!valid_recovery_count(n_recovery) || group.group_pieces < 1 ||
        data_files.size() != static_cast<std::size_t>(group.group_pieces) ||
        recovery.size() != static_cast<std::size_t>(n_recovery))
        return result;

    plan = RebuildPlan {};
    plan.group = group;
    plan.data_files.assign(data_files.begin(), data_files.end());
    // A negative descriptor marks a lost piece. The plan keeps indexes in the group, while the
    // result reports numbers counted from first_piece: index 2 with first_piece 11 is piece 13.
    for (std::size_t j = 0; j < data_files.size(); ++j) {
        (data_files[j] < 0 ? plan.lost : plan.present).push_back(static_cast<int>(j));
        if (data_files[j] < 0) result.lost_pieces.push_back(group.first_piece + static_cast<int>(j));
    }
    std::vector<int> candidates;
    for (int r = 1; r <= n_recovery; ++r) {
        const RecoveryInput& piece = recovery[static_cast<std::size_t>(r - 1)];
        (piece.fd >= 0 && belongs_to(piece.header, group, r) ? candidates : result.lost_recovery).push_back(r);
    }
    if (plan.lost.empty()) {
        result.outcome = RebuildOutcome::nothing_lost;
        return result;
    }

    if (candidates.size() < plan.lost.size()) {
        result.outcome = RebuildOutcome::too_many_lost;
        return result;
    }
    // Only as many recovery pieces are checked as are needed.
    std::vector<unsigned char> block(static_cast<std::size_t>(std::min<std::uint64_t>(check_block, group.parity_length)));
    // With two pieces lost and candidates 1, 2 and 3, of which 2 is damaged, this uses 1 and 3.
    // Candidates after the last one needed are not read and appear in no list.
    for (std::size_t i = 0; i < candidates.size() && result.used_recovery.size() < plan.lost.size(); ++i) {
        const int r = candidates[i];
        if (parity_sound(recovery[static_cast<std::size_t>(r - 1)], block)) {
            result.used_recovery.push_back(r);
        } else {
            result.damaged_recovery.push_back(r);
            result.lost_recovery.push_back(r);
        }
    }
    // Damaged pieces were appended after the absent ones, so 3 absent and 1 damaged would stand as
    // 3, 1.
    std::sort(result.lost_recovery.begin(), result.lost_recovery.end());
    block = {};
    if (result.used_recovery.size() < plan.lost.size()) {
        result.outcome = RebuildOutcome::too_many_lost;
        return result;
    }
    // Indexes and descriptors are pushed in step, in the order decode_rows gives its last columns.
    for (int r : result.used_recovery) {
        plan.used_recovery.push_back(r);
        plan.recovery_files.push_back(recovery[static_cast<std::size_t>(r - 1)].fd);
    }

    std::vector<unsigned char> rows;
    if (!decode_rows(n_recovery, plan.lost, plan.present, result.used_recovery, rows)) return result;
    const int sources = static_cast<int>(plan.present.size() + plan.lost.size());
    const int outputs = static_cast<int>(plan.lost.size());
    // ISA-L expands each coefficient to 32 bytes, so 3 sources and 1 output take 96.
    plan.tables.resize(static_cast<std::size_t>(32 * sources * outputs));
    ec_init_tables(sources, outputs, rows.data(), plan.tables.data());
    result.outcome = RebuildOutcome::rebuilt;
    return result;
}

// Each call has its own buffers and reads at explicit offsets, so calls for different ranges share
// only the constant plan and the descriptors. An empty range of a prepared plan gives rebuilt
// without calling output.
RebuildResult rebuild_range(const RebuildPlan& plan, std::uint64_t from, std::uint64_t to, std::size_t budget,
                            const RebuildOutput& output)
{
    RebuildResult result;
    const RecoveryHeader& group = plan.group;
    const std::vector<int>& lost = plan.lost;
    const std::vector<int>& present = plan.present;
    to = std::min(to, group.parity_length);
    const int sources = static_cast<int>(present.size() + lost.size());
    const int outputs = static_cast<int>(lost.size());
    if (outputs == 0 || plan.tables.empty()) return result;

    // No longer than the range: a group of small pieces takes small buffers.
    const std::size_t stripe = static_cast<std::size_t>(std::min<std::uint64_t>(
        rebuild_stripe_bytes(sources, outputs, budget), std::max<std::uint64_t>(to > from ? to - from : 0, 1)));
    const std::size_t buffers = static_cast<std::size_t>(sources + outputs);
    const auto memory = std::make_unique_for_overwrite<unsigned char[]>(stripe * buffers);
    std::vector<unsigned char*> in(static_cast<std::size_t>(sources)), out(static_cast<std::size_t>(outputs));
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = memory.get() + stripe * i;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = memory.get() + stripe * (in.size() + i);

    const auto piece_length = [&](int index) {
        return data_piece_length(group.piece_size, group.source_size, group.first_piece + index);
    };
    // One of the two numbers is 0 and the other names the piece that failed. An error_number of 0
    // means that the file ended too soon.
    const auto read_failed = [&](int piece_no, int recovery_index, const PositionedResult& got) {
        result.outcome = RebuildOutcome::read_failed;
        result.failed_piece = piece_no;
        result.failed_recovery = recovery_index;
        result.error_number = got.error;
        return result;
    };
    for (std::uint64_t offset = from; offset < to; offset += stripe) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(stripe, to - offset));
        for (std::size_t s = 0; s < present.size(); ++s) {
            const std::uint64_t whole = piece_length(present[s]);
            // A piece of 10000 bytes at offset 8192 with length 4096 gives 1808 bytes to read and
            // 2288 zeros. The zeros are needed because the parity counted them, and the buffer
            // still holds the previous stripe or nothing defined. Past the piece's end nothing is
            // read, and the test avoids a wrapped subtraction.
            const std::size_t wanted = offset >= whole ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(length, whole - offset));
            const PositionedResult got = pread_full(plan.data_files[static_cast<std::size_t>(present[s])], {in[s], wanted}, offset);
            if (!got.ok() || got.done != wanted) return read_failed(group.first_piece + present[s], 0, got);
            std::memset(in[s] + wanted, 0, length - wanted);
        }
        // Parity runs the full parity_length in each recovery piece, so here a short read is a
        // failure and nothing is padded.
        for (std::size_t a = 0; a < lost.size(); ++a) {
            const PositionedResult got = pread_full(plan.recovery_files[a], {in[present.size() + a], length}, recovery_header_size + offset);
            if (!got.ok() || got.done != length) return read_failed(0, plan.used_recovery[a], got);
        }
        // The cast only suits ISA-L's signature, which takes the tables as non-const. The length
        // fits an int, as a stripe is at most 1 MiB.
        ec_encode_data(static_cast<int>(length), sources, outputs, const_cast<unsigned char*>(plan.tables.data()), in.data(), out.data());
        clear_upper_vector_state();
        // Output gets only bytes inside the piece's real length, at rising offsets for each piece.
        // The span points into a buffer the next stripe overwrites, so the callback must be done
        // with it when it returns. If it returns false, stripes already handed over stay with the
        // caller.
        for (std::size_t l = 0; l < lost.size(); ++l) {
            const std::uint64_t whole = piece_length(lost[l]);
            if (offset >= whole) continue;
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, whole - offset));
            if (!output(group.first_piece + lost[l], offset, {out[l], count})) {
                result.outcome = RebuildOutcome::output_failed;
                return result;
            }
        }
    }
    result.outcome = RebuildOutcome::rebuilt;
    return result;
}

RebuildResult rebuild_group(const RecoveryHeader& group, std::span<const int> data_files,
                            std::span<const RecoveryInput> recovery, const RebuildOutput& output)
{
    RebuildPlan plan;
    RebuildResult result = prepare_rebuild(group, data_files, recovery, plan);
    if (result.outcome != RebuildOutcome::rebuilt) return result;
    const RebuildResult range = rebuild_range(plan, 0, group.parity_length, rebuild_budget, output);
    // Copied field by field because the range's result has no piece lists; returning it whole
    // would lose those prepare_rebuild gathered.
    result.outcome = range.outcome;
    result.failed_piece = range.failed_piece;
    result.failed_recovery = range.failed_recovery;
    result.error_number = range.error_number;
    return result;
}

}  // namespace zarp
