// fork/exec of the binary with pipes for its three standard streams, as the test's user or
// as another one.
#include "support/run_zarp.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_files.h"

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

// Drops root for `uid`: groups first, while there is still the right to change them.
static bool become_user(int uid)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(uid)) == 0 &&
           ::setuid(static_cast<uid_t>(uid)) == 0;
}

// A child that cannot start zarp says why on its standard error (the test shows it) and ends
// with `status`: 126 for the set-up, 127 for the exec, as a shell would.
[[noreturn]] static void child_fails(const char* what, const std::string& path, int status)
{
    std::string line = std::string("run_zarp: ") + what + " " + path + ": " + std::strerror(errno) + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    _exit(status);
}

// Whether `uid` may enter `folder`: asked of a child that has become that user, so every
// folder on the way, its owner, groups and ACLs count as the kernel counts them.
static bool user_can_enter(int uid, const std::string& folder)
{
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(become_user(uid) && ::access(folder.c_str(), X_OK) == 0 ? 0 : 1);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// The binary where `uid` can run it. The build folder often lies where an unprivileged user
// cannot go (a clone in a home of mode 0700, or in a mktemp folder), and its exec would end
// in 127 before zarp ran at all. So a run as another user starts a copy, in a folder of mode
// 0755 under the first of $TMPDIR and /tmp that the user can enter; the copy goes with the run.
class BinaryForUser {
public:
    explicit BinaryForUser(int uid) : folder_(reachable_base(uid))
    {
        if (::chmod(folder_.path().c_str(), 0755) != 0)
            throw std::runtime_error("cannot open " + folder_.path() + " to other users");
        std::error_code error;
        std::filesystem::copy_file(zarp_binary(), path_, error);
        if (!error) std::filesystem::permissions(path_, std::filesystem::perms(0755), error);
        if (error) throw std::runtime_error("cannot copy " + zarp_binary() + " to " + path_ + ": " + error.message());
    }
    const std::string& path() const { return path_; }

private:
    static std::string reachable_base(int uid)
    {
        const char* tmpdir = std::getenv("TMPDIR");
        for (std::string base : {std::string(tmpdir != nullptr ? tmpdir : ""), std::string("/tmp")})
            if (!base.empty() && user_can_enter(uid, base)) return base;
        throw std::runtime_error("user " + std::to_string(uid) + " can enter neither $TMPDIR nor /tmp");
    }

    TempFolder folder_;
    const std::string path_ = folder_ / "zarp";
};

static void child(const std::string& binary, const std::vector<std::string>& args, const RunOptions& options,
                  int in_fd, int out_fd, int err_fd)
{
    dup2(options.stdin_fd >= 0 ? options.stdin_fd : in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The folder is entered as the test's user: the other user then works in it through its
    // relative names, as someone who was handed that folder would.
    if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) child_fails("cannot enter", options.folder, 126);
    if (options.file_size_limit >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit {static_cast<rlim_t>(options.file_size_limit),
                      static_cast<rlim_t>(options.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.as_user >= 0 && !become_user(options.as_user))
        child_fails("cannot become user", std::to_string(options.as_user), 126);
    if (options.process_limit >= 0) {
        rlimit limit {static_cast<rlim_t>(options.process_limit), static_cast<rlim_t>(options.process_limit)};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) child_fails("cannot limit the processes of", binary, 126);
        // LeakSanitizer checks at exit from a thread of its own, which cannot start either:
        // a sanitizer build of zarp would end in its fatal error instead of its status.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options_text = std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                                         "detect_leaks=0";
        setenv("ASAN_OPTIONS", options_text.c_str(), 1);
    }
    std::vector<char*> argv;
    std::string name = binary;
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    child_fails("cannot run", binary, 127);
}

// Runs `binary` (a path) with `args` after its name, the run's streams in pipes.
static ZarpRun run_program(const std::string& binary, const std::vector<std::string>& args, const RunOptions& options)
{
    if (options.stdin_fd >= 0 && !options.keys.empty())
        throw std::runtime_error("keys and a standard input of its own: one or the other");
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        child(binary, args, options, in_pipe[0], out_pipe[1], err_pipe[1]);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // The keys, or (for a cut of standard input) the data, go in as the run takes them,
    // beside its output: a run that stops reading cannot hold the test past its deadline.
    // Closing the pipe gives the end of input; a run that ends first ends the writing.
    signal(SIGPIPE, SIG_IGN);
    std::size_t keys_given = 0;
    int key_fd = in_pipe[1];
    if (options.keys.empty()) {
        close(key_fd);
        key_fd = -1;
    } else {
        fcntl(key_fd, F_SETFL, fcntl(key_fd, F_GETFL) | O_NONBLOCK);
    }

    ZarpRun result;
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {key_fd, POLLOUT, 0}};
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
        if (poll(fds, 3, wait_ms) < 0) {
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
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            ssize_t put = write(fds[2].fd, options.keys.data() + keys_given, options.keys.size() - keys_given);
            if (put > 0) keys_given += static_cast<std::size_t>(put);
            if (keys_given == options.keys.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0) close(fds[2].fd);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status)) result.status = 128 + WTERMSIG(wait_status);
    return result;
}

ZarpRun run_zarp(const std::vector<std::string>& args, const RunOptions& options)
{
    std::optional<BinaryForUser> copy;
    if (options.as_user >= 0) copy.emplace(options.as_user);
    return run_program(copy ? copy->path() : zarp_binary(), args, options);
}

ZarpRun run_zarp_in_bash(const std::string& script, const RunOptions& options)
{
    std::optional<BinaryForUser> copy;
    if (options.as_user >= 0) copy.emplace(options.as_user);
    return run_program("/usr/bin/env", {"bash", "-c", script, "bash", copy ? copy->path() : zarp_binary()}, options);
}

bool strace_can_run() { return run_zarp_in_bash("exec strace -o /dev/null true").status == 0; }

ZarpRun run_zarp_traced_meanwhile(const std::string& strace_options, const std::string& zarp_args,
                                  const std::string& meanwhile, RunOptions options)
{
    const std::string script = "export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; exec strace -o /dev/null " +
                               strace_options + " \"$1\" " + zarp_args + " & sleep 1; " + meanwhile + "; wait $!";
    if (options.timeout_seconds == 0) options.timeout_seconds = 60;
    return run_zarp_in_bash(script, options);
}

}  // namespace zarp_test
