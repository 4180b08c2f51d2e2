// What the signals that end a run do: the cleanups they run, in one place for the program.
#pragma once

#include <csignal>

namespace zarp {

// A cleanup run from the signal handler before the signal takes its default action. It may
// call only async-signal-safe functions (write, tcsetattr, unlink). Cleanups run in the
// reverse order of their registration; registering one twice runs it once.
using SignalCleanup = void (*)();
void add_signal_cleanup(SignalCleanup cleanup);

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT: it runs the cleanups, then
// restores the default action and raises the signal again, so the parent sees 128 + n. A
// signal that was ignored when the program started (nohup, a shell's background job) stays
// ignored. While the handler runs the other handled signals wait. SIGPIPE and SIGXFSZ are
// ignored: a write to a reader that went away or past a size limit fails instead, and the
// run reports it. Call it once, before the display starts (curses leaves handlers that are
// already set alone).
void install_signal_policy();

// The signals the handler takes: blocked around a step that a cleanup must see whole
// (a temporary file created and its name recorded).
sigset_t handled_signals();

// Blocks every signal in the calling thread; a thread started afterwards inherits the
// mask. Workers call it (or are started under it) so that the process's signals reach only
// the main thread, whose handler restores the terminal. Returns the mask before.
sigset_t block_all_signals_in_this_thread();
void restore_signal_mask(const sigset_t& mask);

}  // namespace zarp
