// What the signals that end a run do: the cleanups they run, in one place for the program.
#pragma once

#include <csignal>
#include <string_view>

namespace zarp {

// A cleanup run from the signal handler before the signal takes its default action. It may
// call only async-signal-safe functions (write, tcsetattr, unlink). Cleanups run in the
// reverse order of their registration; registering one twice runs it once.
using SignalCleanup = void (*)();
void add_signal_cleanup(SignalCleanup cleanup);

// Installs the handler for the signals that end a process and that a user or another
// program sends (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGXCPU, SIGPOLL, SIGPWR): it runs the cleanups, then restores the default action
// and raises the signal again, so the parent sees 128 + n. A signal that was ignored when
// the program started (nohup, a shell's background job) stays ignored. While the handler
// runs the other handled signals wait, and so does SIGTTOU: the terminal's restore from a
// background process group goes through instead of stopping the run. SIGPIPE and SIGXFSZ are
// ignored: a write to a reader that went away or past a size limit fails instead, and the
// run reports it. Call it once, before the display starts (curses leaves handlers that are
// already set alone).
void install_signal_policy();

// The line the handler writes on standard error once the cleanups have run: what a run
// stopped now leaves behind ("zarp: stopped: mybackup.1 to mybackup.11 written, no record:
// the package is incomplete."). Copied, at most 1023 bytes; an empty line says nothing.
// Called from the main thread only, at the moments the answer changes.
void set_stop_line(std::string_view line);

// In place of the stop line: a function that composes it into `out` (at most `room` bytes,
// a line end included) once the cleanups have run, for a line that only they can know (the
// pieces a cut's settling left). It runs in the signal handler: async-signal-safe only.
using StopLineSource = std::size_t (*)(char* out, std::size_t room);
void set_stop_line_source(StopLineSource source);

// Once the work is done, a signal at the closing screens ends the run as those screens
// would have: with `stderr_text` and `stdout_text` written (the outcome) and `status`,
// after the cleanups. Copied, at most 64 KiB each; called once, from the main thread.
void finish_on_signal(std::string_view stderr_text, std::string_view stdout_text, int status);

// The signals the handler takes: blocked around a step that a cleanup must see whole
// (a temporary file created and its name recorded).
sigset_t handled_signals();

// Holds the handled signals in the calling thread while it lives, around a step that a
// cleanup must see whole or that the handler waits for: on the thread the handler runs on,
// the handler would otherwise wait for the very step it interrupted. A worker thread, which
// no signal reaches, makes no call.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    bool held_ = false;
    sigset_t before_ {};
};

// Called by a thread that runs with every signal blocked, at its start.
void mark_thread_without_signals();

// Blocks every signal in the calling thread; a thread started afterwards inherits the
// mask. Workers call it (or are started under it) so that the process's signals reach only
// the main thread, whose handler restores the terminal. Returns the mask before.
sigset_t block_all_signals_in_this_thread();
void restore_signal_mask(const sigset_t& mask);

}  // namespace zarp
