// A real terminal for end-to-end tests: a detached tmux session of 80 x 25 on a private
// server socket, whose pane runs one command and can be read back as text.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/zarp_process.h"

namespace zarp_test {

// Runs `argv` (no shell) and returns its standard output; `status` gets its exit status.
// A command that leaves a daemon behind (tmux new-session starts the server) must not be
// read from: the daemon inherits the pipe and the end of its output would never come.
inline std::string run_command(const std::vector<std::string>& argv, int* status = nullptr, bool read_output = true)
{
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(read_output ? out[1] : null, 1);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<std::string> copies = argv;
        std::vector<char*> args;
        for (auto& arg : copies) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        else if (got < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(out[0]);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr) *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return text;
}

class TmuxSession {
public:
    // True when a tmux binary can be run here.
    static bool available()
    {
        int status = -1;
        run_command({"tmux", "-V"}, &status);
        return status == 0;
    }

    // Starts `command` (argv, run without a shell) in `folder`, in a UTF-8 locale. The pane
    // stays after the command ends, so its last state can still be read.
    TmuxSession(const std::vector<std::string>& command, const std::string& folder)
        : socket_("zarp-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()))
    {
        std::vector<std::string> argv = tmux({"new-session", "-d", "-x", "80", "-y", "25", "-c", folder,
                                              "-e", "LANG=C.UTF-8", "-e", "LC_ALL=C.UTF-8"});
        argv.insert(argv.end(), command.begin(), command.end());
        int status = -1;
        run_command(argv, &status, false);
        started_ = status == 0;
        if (started_) run_command(tmux({"set-option", "-g", "remain-on-exit", "on"}));
    }
    // The server leaves its socket file behind when it ends.
    ~TmuxSession()
    {
        std::string socket_path = format("#{socket_path}");
        run_command(tmux({"kill-server"}));
        if (!socket_path.empty()) ::unlink(socket_path.c_str());
    }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }

    // The pane's 25 rows as UTF-8, trailing blanks removed by tmux.
    std::string screen() { return run_command(tmux({"capture-pane", "-p", "-t", "0"})); }

    // A tmux format about the pane ("#{alternate_on}", "#{cursor_flag}", "#{pane_pid}").
    std::string format(const std::string& text)
    {
        std::string value = run_command(tmux({"display-message", "-p", "-t", "0", text}));
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    // Keys as tmux names them ("C-c", "Enter") or literal text.
    void send_keys(const std::string& keys) { run_command(tmux({"send-keys", "-t", "0", keys})); }

    // Waits until the pane shows `text`; false after `seconds`.
    bool wait_for_text(const std::string& text, int seconds = 20)
    {
        return wait_until([&] { return screen().find(text) != std::string::npos; }, seconds);
    }

private:
    static int next_id()
    {
        static int id = 0;
        return ++id;
    }
    std::vector<std::string> tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
        return args;
    }

    std::string socket_;
    bool started_ = false;
};

}  // namespace zarp_test
