// Running the built zarp binary without a terminal and reading its plain screens.
#pragma once

#include <string>
#include <vector>

namespace zarp_test {

struct ZarpRun {
    int status = -1;        // exit status, or 128 + signal when a signal ended it
    std::string out;        // standard output: plain screens and the goodbye line
    std::string err;        // standard error
    // The screens written at each wait for a key, each as its 25 rows.
    std::vector<std::vector<std::string>> screens() const;
};

struct RunOptions {
    std::string keys;            // standard input; empty means /dev/null-like end of input
    std::string folder;          // working directory; empty keeps the test's
    long file_size_limit = -1;   // RLIMIT_FSIZE in bytes (SIGXFSZ ignored); -1 for none
    // RLIMIT_NPROC, set after the switch to `as_user`: at or below the user's own count of
    // processes and threads, no thread can start (root is not bound by it). -1 for none.
    long process_limit = -1;
    // Run under this uid, as gid the same number and with no supplementary groups (needs
    // root); -1 keeps the test's. Such a run starts a copy of the binary that the user can
    // reach (see run_zarp.cpp), so the build folder may lie where that user cannot go.
    int as_user = -1;
    int timeout_seconds = 0;     // kill the run (SIGKILL, status 137) after this; 0 waits
    // Standard input instead of the keys' pipe (a socket, a folder, a file): the run gets
    // its own copy, the test keeps and closes this one. -1 gives the keys.
    int stdin_fd = -1;
};

// Runs the binary with `args`; throws std::runtime_error when the run cannot be set up (no
// pipe, no fork, no folder `options.as_user` can reach for the binary's copy).
ZarpRun run_zarp(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `script` with bash -c, the binary's path as $1 (so `"$1" f - pk 64`), for what only
// a shell gives: process substitution, pipelines. The options are those of run_zarp; the
// status is the script's, and the timeout kills bash alone, so scripts end with
// `exec "$1" ...` where a hung run must not outlive its deadline.
ZarpRun run_zarp_in_bash(const std::string& script, const RunOptions& options = {});

// Whether strace can trace a child here (it is installed, and ptrace is allowed).
bool strace_can_run();

// Runs zarp with `zarp_args` (shell words) under strace with `strace_options` (the calls,
// the paths, an injected delay that holds the run at one call), and the shell commands
// `meanwhile` one second after the start, while the delay holds it; then waits for the run.
// LeakSanitizer cannot work under ptrace: an ASan build's leak check is off for the run.
ZarpRun run_zarp_traced_meanwhile(const std::string& strace_options, const std::string& zarp_args,
                                  const std::string& meanwhile, RunOptions options);

std::string zarp_binary();

}  // namespace zarp_test
