// fork/exec of the binary with pipes for its three standard streams.
#include "support/run_zarp.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarp_test {

std::string zarp_binary() { return ZARP_BINARY; }

std::vector<std::vector<std::string>> ZarpRun::screens() const
{
    std::vector<std::vector<std::string>> result;
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line == "\f") {
            result.push_back(rows);
            rows.clear();
        } else {
            rows.push_back(line);
        }
    }
    return result;
}

static void child(const std::vector<std::string>& args, const RunOptions& options, int in_fd,
                  int out_fd, int err_fd)
{
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) _exit(126);
    if (options.file_size_limit >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit {static_cast<rlim_t>(options.file_size_limit),
                      static_cast<rlim_t>(options.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.as_user >= 0) {
        if (setgid(static_cast<gid_t>(options.as_user)) != 0 ||
            setuid(static_cast<uid_t>(options.as_user)) != 0)
            _exit(126);
    }
    std::vector<char*> argv;
    std::string binary = zarp_binary();
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

ZarpRun run_zarp(const std::vector<std::string>& args, const RunOptions& options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        child(args, options, in_pipe[0], out_pipe[1], err_pipe[1]);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // The keys are few: they fit the pipe, and closing it gives the end of input.
    signal(SIGPIPE, SIG_IGN);
    if (!options.keys.empty()) {
        ssize_t ignored = write(in_pipe[1], options.keys.data(), options.keys.size());
        (void)ignored;
    }
    close(in_pipe[1]);

    ZarpRun result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // A run that must end at once (a named pipe it must not wait on) is killed at its
    // deadline, so a test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool killed = false;
    while (open_count > 0) {
        int wait_ms = -1;
        if (options.timeout_seconds > 0 && !killed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = static_cast<int>(left.count()) + 1;
            }
        }
        if (poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status)) result.status = 128 + WTERMSIG(wait_status);
    return result;
}

}  // namespace zarp_test
