// Measures the recovery pieces' costs, for choosing the parity's storage and its locks:
//
//   recovery_bench encode [options]    the parity of a source fed from memory in spans, as
//                                      a cut's workers would give it, into recovery pieces
//                                      in the current folder
//   recovery_bench sha [options]       the SHA-256 of the same bytes, spans and threads
//   recovery_bench rebuild [options]   cuts the source into pieces and recovery pieces in
//                                      the current folder, then rebuilds -l of the pieces
//   options: -n N (2)  -k piece size in K (32767)  -s source MiB (1024)  -t threads (1)
//            -m memory|files (the program's choice)  -l lost pieces (N)  -b span KiB (1024)
//
// Threads deal the pieces out, thread t taking pieces t, t + T, ... as the cut's workers
// take one piece each. Prints the wall time, the process's CPU time, MB/s of source bytes
// and the peak resident set above what it was before the work (the source's pattern is
// 64 MiB, used over and over). The rebuild checks its bytes against the pieces' files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "check/sha256.h"
#include "recovery/group_layout.h"
#include "recovery/parity.h"
#include "recovery/rebuild.h"
#include "recovery/recovery_header.h"

using namespace zarp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string mode;
    int recovery_count = 2;
    std::uint64_t piece_size = 32767ull * 1024;
    std::uint64_t source_size = 1ull << 30;
    int threads = 1;
    int storage = -1;  // -1: default_parity_storage
    int lost = -1;     // -1: N
    std::size_t span = 1u << 20;
};

double cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Bytes of the source at `offset`, from a 64 MiB pattern used over and over.
const std::vector<unsigned char>& pattern()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(64u << 20);
        std::uint32_t x = 2463534242u;
        for (unsigned char& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<unsigned char>(x);
        }
        return b;
    }();
    return bytes;
}

std::span<const unsigned char> source_span(std::uint64_t offset, std::size_t count)
{
    const std::vector<unsigned char>& p = pattern();
    const std::size_t at = static_cast<std::size_t>(offset % (p.size() - count));
    return {p.data() + at, count};
}

void report(const char* what, const Options& o, Clock::time_point start, double cpu_start, long kib_before)
{
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-8s N=%d piece=%lluK source=%llu MiB threads=%d: %.3f s wall, %.3f s CPU, %.0f MB/s, peak RSS +%.1f MiB\n",
                what, o.recovery_count, static_cast<unsigned long long>(o.piece_size / 1024),
                static_cast<unsigned long long>(o.source_size >> 20), o.threads, wall, cpu_seconds() - cpu_start,
                static_cast<double>(o.source_size) / wall / 1e6, static_cast<double>(peak_kib() - kib_before) / 1024.0);
}

// Calls work(piece_no, offset, span) for every span of every piece, the pieces dealt out
// to o.threads threads.
template <typename Work>
void feed(const Options& o, Work work)
{
    const GroupLayout layout {o.recovery_count, o.piece_size, o.source_size};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            for (int p = 1 + t; p <= layout.data_pieces(); p += o.threads) {
                const std::uint64_t length = data_piece_length(o.piece_size, o.source_size, p);
                for (std::uint64_t at = 0; at < length; at += o.span) {
                    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(o.span, length - at));
                    work(p, at, source_span(static_cast<std::uint64_t>(p - 1) * o.piece_size + at, count));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// Every group's recovery pieces, in the current folder, from the fed source.
bool encode(const Options& o)
{
    const GroupLayout layout {o.recovery_count, o.piece_size, o.source_size};
    const ParityStorage storage = o.storage < 0 ? default_parity_storage(o.recovery_count, o.piece_size)
                                                : static_cast<ParityStorage>(o.storage);
    std::vector<std::vector<int>> files(static_cast<std::size_t>(layout.group_count()));
    std::vector<std::unique_ptr<GroupParity>> groups;
    for (int g = 1; g <= layout.group_count(); ++g) {
        for (int r = 1; r <= o.recovery_count; ++r) {
            const std::string name = recovery_piece_name("bench", o.recovery_count, g, r);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) {
                std::perror(name.c_str());
                return false;
            }
            files[static_cast<std::size_t>(g - 1)].push_back(fd);
        }
        groups.push_back(std::make_unique<GroupParity>(o.recovery_count, o.piece_size, g, files[static_cast<std::size_t>(g - 1)], storage));
    }
    bool ok = true;
    feed(o, [&](int piece_no, std::uint64_t offset, std::span<const unsigned char> bytes) {
        GroupParity& group = *groups[static_cast<std::size_t>(group_of_piece(o.recovery_count, piece_no) - 1)];
        if (!group.add(index_in_group(o.recovery_count, piece_no), offset, bytes)) ok = false;
    });
    const auto finish_start = Clock::now();
    for (auto& group : groups) ok = group->finish(o.source_size, 1) && ok;
    std::printf("finish: %.3f s\n", std::chrono::duration<double>(Clock::now() - finish_start).count());
    for (const auto& group_files : files)
        for (int fd : group_files) ok = ::close(fd) == 0 && ok;
    std::printf("parity in %s\n", storage == ParityStorage::memory ? "memory" : "files");
    return ok;
}

bool write_pieces(const Options& o)
{
    const GroupLayout layout {o.recovery_count, o.piece_size, o.source_size};
    for (int p = 1; p <= layout.data_pieces(); ++p) {
        const std::string name = "bench." + std::to_string(p);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const std::uint64_t length = data_piece_length(o.piece_size, o.source_size, p);
        for (std::uint64_t at = 0; at < length; at += o.span) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(o.span, length - at));
            const auto bytes = source_span(static_cast<std::uint64_t>(p - 1) * o.piece_size + at, count);
            if (::write(fd, bytes.data(), count) != static_cast<ssize_t>(count)) return false;
        }
        if (::close(fd) != 0) return false;
    }
    return true;
}

// Rebuilds the first o.lost pieces of group 1 and compares them with their files.
bool rebuild(const Options& o, Clock::time_point& start, double& cpu_start, long& kib_before)
{
    const GroupLayout layout {o.recovery_count, o.piece_size, o.source_size};
    const int lost = o.lost < 0 ? o.recovery_count : o.lost;
    std::vector<int> data;
    for (int i = 0; i < layout.pieces_in_group(1); ++i)
        data.push_back(i < lost ? -1 : ::open(("bench." + std::to_string(i + 1)).c_str(), O_RDONLY));
    std::vector<RecoveryInput> recovery;
    for (int r = 1; r <= o.recovery_count; ++r) {
        RecoveryInput input;
        input.fd = ::open(recovery_piece_name("bench", o.recovery_count, 1, r).c_str(), O_RDONLY);
        const HeaderDecoding decoded = read_recovery_header(input.fd);
        if (decoded.problem != HeaderProblem::none) return false;
        input.header = decoded.header;
        recovery.push_back(input);
    }
    std::vector<int> originals;
    for (int i = 0; i < lost; ++i) originals.push_back(::open(("bench." + std::to_string(i + 1)).c_str(), O_RDONLY));
    std::vector<unsigned char> original(GroupParity::files_stripe_bytes);
    bool same = true;
    start = Clock::now();
    cpu_start = cpu_seconds();
    kib_before = peak_kib();
    const RebuildResult result = rebuild_group(recovery[0].header, data, recovery,
                                               [&](int piece_no, std::uint64_t offset, std::span<const unsigned char> bytes) {
        if (original.size() < bytes.size()) original.resize(bytes.size());
        const ssize_t got = ::pread(originals[static_cast<std::size_t>(piece_no - 1)], original.data(), bytes.size(), static_cast<off_t>(offset));
        same = same && got == static_cast<ssize_t>(bytes.size()) && std::memcmp(original.data(), bytes.data(), bytes.size()) == 0;
        return true;
    });
    std::printf("rebuilt %d pieces: outcome %d, %s\n", lost, static_cast<int>(result.outcome), same ? "the same bytes" : "BYTES DIFFER");
    for (int fd : data) if (fd >= 0) (void)::close(fd);
    for (const RecoveryInput& input : recovery) (void)::close(input.fd);
    for (int fd : originals) (void)::close(fd);
    return result.outcome == RebuildOutcome::rebuilt && same;
}

void remove_files(const Options& o)
{
    const GroupLayout layout {o.recovery_count, o.piece_size, o.source_size};
    for (int p = 1; p <= layout.data_pieces(); ++p) (void)::unlink(("bench." + std::to_string(p)).c_str());
    for (int g = 1; g <= layout.group_count(); ++g)
        for (int r = 1; r <= o.recovery_count; ++r) (void)::unlink(recovery_piece_name("bench", o.recovery_count, g, r).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (argc < 2) {
        std::fprintf(stderr, "usage: recovery_bench encode|sha|rebuild [-n N] [-k K] [-s MiB] [-t threads] [-m memory|files] [-l lost] [-b KiB]\n");
        return 2;
    }
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "-n") o.recovery_count = std::atoi(value);
        else if (flag == "-k") o.piece_size = std::strtoull(value, nullptr, 10) * 1024;
        else if (flag == "-s") o.source_size = std::strtoull(value, nullptr, 10) << 20;
        else if (flag == "-t") o.threads = std::atoi(value);
        else if (flag == "-m") o.storage = std::string(value) == "memory" ? 0 : 1;
        else if (flag == "-l") o.lost = std::atoi(value);
        else if (flag == "-b") o.span = std::strtoull(value, nullptr, 10) * 1024;
    }
    (void)pattern();
    long kib_before = peak_kib();
    auto start = Clock::now();
    double cpu_start = cpu_seconds();
    bool ok = true;
    if (o.mode == "sha") {
        const GroupLayout layout {o.recovery_count, o.piece_size, o.source_size};
        std::vector<Sha256> hashers(static_cast<std::size_t>(layout.data_pieces()));
        feed(o, [&](int piece_no, std::uint64_t, std::span<const unsigned char> bytes) { hashers[static_cast<std::size_t>(piece_no - 1)].update(bytes); });
        for (Sha256& hasher : hashers) (void)hasher.finish();
        report("sha256", o, start, cpu_start, kib_before);
    } else if (o.mode == "encode") {
        ok = encode(o);
        report("encode", o, start, cpu_start, kib_before);
        remove_files(o);
    } else if (o.mode == "rebuild") {
        ok = write_pieces(o) && encode(o);
        ok = ok && rebuild(o, start, cpu_start, kib_before);
        report("rebuild", o, start, cpu_start, kib_before);
        remove_files(o);
    } else {
        std::fprintf(stderr, "recovery_bench: unknown mode %s\n", o.mode.c_str());
        return 2;
    }
    return ok ? 0 : 1;
}
