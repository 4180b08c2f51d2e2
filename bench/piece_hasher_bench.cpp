// Measures what hashing the pieces costs the copy loop, for choosing the PieceHasher's shape:
//
//   piece_hasher_bench feed BYTES PIECE_K [shape]      1024-byte adds from memory, no files
//   piece_hasher_bench copy SOURCE PIECE_K [shape]     a cut of SOURCE through zarp's streams
//                                                      into pieces in the current folder
//   shape: -w WORKERS -c CHUNK_KIB -n CHUNKS (default: the program's), or --inline to hash
//   in the loop itself, or --none for the loop alone
//
// Prints the loop's time to the last end_piece, the time until wait() returns, the main
// thread's CPU time, the whole process's CPU time and its peak resident set; then checks
// every digest against a one-shot SHA-256 of the same bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "check/piece_hasher.h"
#include "check/sha256.h"
#include "run/package_names.h"
#include "run/run_state.h"
#include "os/stream.h"

using namespace zarp;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

static double cpu_seconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static long minor_faults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

static long main_waits()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

static long peak_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

enum class Kind { hasher, in_loop, none };

// The three ways a loop can treat its blocks: hand them to a PieceHasher, hash them itself,
// or nothing.
struct Hashing {
    Kind kind;
    std::optional<PieceHasher> hasher;
    std::optional<Sha256> own;
    std::vector<Sha256Digest> own_digests;

    void begin(int piece_no)
    {
        if (kind == Kind::hasher) hasher->begin_piece(piece_no);
        if (kind == Kind::in_loop) own.emplace();
    }
    void add(std::span<const unsigned char> bytes)
    {
        if (kind == Kind::hasher) hasher->add(bytes);
        if (kind == Kind::in_loop) own->update(bytes);
    }
    void end()
    {
        if (kind == Kind::hasher) hasher->end_piece();
        if (kind == Kind::in_loop) own_digests.push_back(own->finish());
    }
    std::optional<Sha256Digest> digest(int piece_no) const
    {
        if (kind == Kind::hasher) return hasher->digest(piece_no);
        if (kind == Kind::in_loop) return own_digests[static_cast<std::size_t>(piece_no - 1)];
        return std::nullopt;
    }
};

static void report(const char* what, double loop_s, double waited_s, double main_cpu, double all_cpu,
                   int workers)
{
    std::printf("%-8s loop %.3f s  digests at %.3f s  main thread CPU %.3f s  process CPU %.3f s"
                "  workers %d  peak %.1f MiB  faults %ld  main waits %ld\n",
                what, loop_s, waited_s, main_cpu, all_cpu, workers, static_cast<double>(peak_kib()) / 1024, minor_faults(), main_waits());
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s feed BYTES PIECE_K [shape] | copy SOURCE PIECE_K [shape]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string what = argv[2];
    const std::int64_t piece_bytes = std::atoll(argv[3]) * 1024;
    HasherShape shape = default_hasher_shape();
    Kind kind = Kind::hasher;
    bool check = true;
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--inline") kind = Kind::in_loop;
        else if (option == "--none") kind = Kind::none;
        else if (option == "--no-check") check = false;
        else if (option == "-w" && i + 1 < argc) shape.workers = std::atoi(argv[++i]);
        else if (option == "-c" && i + 1 < argc) shape.chunk_bytes = std::size_t(std::atoll(argv[++i])) << 10;
        else if (option == "-n" && i + 1 < argc) shape.chunk_count = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    Hashing hashing {kind, {}, {}, {}};
    if (kind == Kind::hasher) hashing.hasher.emplace(shape);
    const char* label = kind == Kind::hasher ? "hasher" : kind == Kind::in_loop ? "in-loop" : "none";

    std::vector<Sha256Digest> expected;
    int pieces = 0;
    double cpu_before = 0;
    double main_cpu_before = 0;
    Clock::time_point start;
    double loop_s = 0;

    if (mode == "feed") {
        // A 1 MiB source of random bytes, read block by block into run.block as read_block
        // does, then handed on as the loops will.
        const std::int64_t total = std::atoll(what.c_str());
        std::vector<unsigned char> source(std::size_t{1} << 20);
        std::mt19937_64 random(12);
        for (auto& byte : source) byte = static_cast<unsigned char>(random());
        cpu_before = cpu_seconds(RUSAGE_SELF);
        main_cpu_before = cpu_seconds(RUSAGE_THREAD);
        start = Clock::now();
        std::int64_t done = 0;
        while (done < total) {
            ++pieces;
            hashing.begin(pieces);
            std::int64_t in_piece = 0;
            while (in_piece < piece_bytes && done < total) {
                std::size_t at = static_cast<std::size_t>(done) & (source.size() - 1);
                std::memcpy(run.block.data(), source.data() + at, block_size);
                asm volatile("" ::: "memory");
                hashing.add(run.block);
                in_piece += block_size;
                done += block_size;
            }
            hashing.end();
        }
        loop_s = seconds_since(start);
    } else if (mode == "copy") {
        // The cut's loop without its screen: read_block and write_block through the streams.
        Stream in;
        if (!in.open_read(what)) {
            std::perror(what.c_str());
            return 1;
        }
        cpu_before = cpu_seconds(RUSAGE_SELF);
        main_cpu_before = cpu_seconds(RUSAGE_THREAD);
        start = Clock::now();
        Stream out;
        bool more = true;
        while (more) {
            ++pieces;
            if (!out.create_write(compose_piece_name("bench", pieces))) return 1;
            hashing.begin(pieces);
            std::int64_t in_piece = 0;
            while (in_piece < piece_bytes) {
                if (!read_block(in)) return 1;
                if (run.block_len == 0) break;
                if (!write_block(out)) return 1;
                hashing.add(std::span<const unsigned char>(run.block.data(), run.block_len));
                in_piece += static_cast<std::int64_t>(run.block_len);
                if (in.eof()) break;
            }
            hashing.end();
            if (!out.close()) return 1;
            more = !in.eof();
        }
        loop_s = seconds_since(start);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const double main_cpu = cpu_seconds(RUSAGE_THREAD) - main_cpu_before;
    if (hashing.hasher) hashing.hasher->wait();
    const double waited_s = seconds_since(start);
    const double all_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    report(label, loop_s, waited_s, main_cpu, all_cpu, hashing.hasher ? hashing.hasher->workers_running() : 0);

    if (!check) return 0;
    if (mode == "feed" && kind != Kind::none) {
        const std::int64_t total = std::atoll(what.c_str());
        std::vector<unsigned char> source(std::size_t{1} << 20);
        std::mt19937_64 random(12);
        for (auto& byte : source) byte = static_cast<unsigned char>(random());
    // The one-shot digests of the fed pieces, outside the timing.
        std::int64_t at_piece = 0;
        for (int p = 1; p <= pieces; ++p) {
            Sha256 whole;
            for (std::int64_t b = 0; b < piece_bytes && at_piece < total; b += block_size, at_piece += block_size)
            whole.update(std::span<const unsigned char>(
                source.data() + (static_cast<std::size_t>(at_piece) & (source.size() - 1)), block_size));
            expected.push_back(whole.finish());
        }
    }
    if (mode == "copy" && kind != Kind::none) {
        for (int p = 1; p <= pieces; ++p) {
            Stream piece;
            if (!piece.open_read(compose_piece_name("bench", p))) return 1;
            Sha256 whole;
            while (read_block(piece) && run.block_len > 0) {
                whole.update(std::span<const unsigned char>(run.block.data(), run.block_len));
                if (piece.eof()) break;
            }
            expected.push_back(whole.finish());
        }
    }
    if (kind != Kind::none) {
        for (int p = 1; p <= pieces; ++p)
            if (*hashing.digest(p) != expected[static_cast<std::size_t>(p - 1)]) {
                std::printf("DIGEST OF PIECE %d DIFFERS\n", p);
                return 1;
            }
        std::printf("         %d digests equal the one-shot SHA-256\n", pieces);
    }
    return 0;
}
