// A group's recovery pieces written and hashed from their start while the cut is still
// folding their parity: each piece's writer and hasher follow the parity as it becomes final,
// so that the last data byte leaves only the last stretch of each piece to do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "check/sha256.h"
#include "os/worker_threads.h"
#include "recovery/parity.h"
#include "recovery/recovery_header.h"

namespace zarp {

class RecoveryStream {
public:
    // `parity` keeps its blocks in memory and gets each data piece's bytes in order from its
    // start (a regular source's cut); `files` are the group's recovery pieces, new and empty,
    // index 1 first; `headers` their final headers (version 2: no CRC of the parity in them);
    // `lengths` the group's data pieces' lengths, index 0 first. Starts a writer and a hasher
    // for each piece, which wait for the parity. All of them, or none: started() is false
    // when a thread could not start, and the caller completes the pieces at the end instead.
    RecoveryStream(GroupParity& parity, const std::vector<int>& files, std::vector<RecoveryHeader> headers,
                   std::vector<std::uint64_t> lengths);
    ~RecoveryStream();  // stop()
    RecoveryStream(const RecoveryStream&) = delete;
    RecoveryStream& operator=(const RecoveryStream&) = delete;

    bool started() const { return started_; }

    struct Result {
        int error = 0;         // the errno of the piece's write that failed, or ENOMEM
        int failed_index = 0;  // the lowest-numbered piece that failed, 1 to N
        std::vector<std::uint32_t> parity_crcs;  // index - 1
        std::vector<Sha256Digest> digests;       // of each whole piece, index - 1
    };
    // After every add() of the group has returned: waits for each piece to be written, its
    // parity's CRC after the parity and its header in front, and hashed.
    Result finish();
    // The threads end where they are (the cut failed or ends without the group): what they
    // wrote is the caller's to remove.
    void stop();

private:
    struct Piece {
        std::atomic<std::uint64_t> written {0};
        std::atomic<std::uint64_t> hashed {0};
        // The writer's end: 1 once the parity's CRC is set (and the piece written), 2 when
        // the writer failed or stopped; the hasher waits for it before the last 4 bytes.
        std::atomic<int> crc_state {0};
        std::uint32_t parity_crc = 0;
        int error = 0;  // the writer's, or the hasher's (ENOMEM)
        Sha256Digest digest {};
        bool hashed_whole = false;
        std::mutex release_lock;
        std::uint64_t released = 0;  // of the parity's memory, under release_lock
    };

    static void run(void* self, int task);
    void write_piece(int r);
    void hash_piece(int r);
    // How far the parity is final; waits for more when it is not past `done`. False once
    // stopped.
    bool wait_past(std::uint64_t done, std::uint64_t& through);
    void release_behind(int r);

    GroupParity& parity_;
    std::vector<int> files_;
    std::vector<RecoveryHeader> headers_;
    std::uint64_t parity_length_ = 0;
    std::unique_ptr<Piece[]> pieces_;
    std::atomic<bool> stopping_ {false};
    bool started_ = false;
    WorkerThreads threads_;
};

}  // namespace zarp
