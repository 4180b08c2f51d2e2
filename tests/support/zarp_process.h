// The built binary as a process the test can stop, inspect and resume while it works, for
// faults that must strike at a chosen moment of a run (a file changed under the reader).
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/run_zarp.h"
#include "support/test_files.h"

namespace zarp_test {

class ZarpProcess {
public:
    // Starts zarp with `args` in `folder`, no input, and its standard output and error in
    // `out_file` and `out_file`.err (keep those outside the folder the run works on).
    // `ignored_signal`, when given, is ignored from the start, as nohup does for SIGHUP.
    ZarpProcess(const std::vector<std::string>& args, const std::string& folder, std::string out_file,
                int ignored_signal = 0)
        : out_file_(std::move(out_file))
    {
        pid_ = ::fork();
        if (pid_ != 0) return;
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open((out_file_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::chdir(folder.c_str()) != 0) _exit(126);
        // A run ended by SIGQUIT must not leave a core file in the folder under test.
        rlimit no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        if (ignored_signal != 0) std::signal(ignored_signal, SIG_IGN);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::string binary = zarp_binary();
        std::vector<std::string> copies = args;
        std::vector<char*> argv {binary.data()};
        for (auto& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        _exit(127);
    }
    ~ZarpProcess()
    {
        // A test that failed half-way must not leave a stopped process behind.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ZarpProcess(const ZarpProcess&) = delete;
    ZarpProcess& operator=(const ZarpProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Stops the process and waits until it has stopped; false when it had already ended.
    bool stop()
    {
        if (::kill(pid_, SIGSTOP) != 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
        if (WIFSTOPPED(status)) return true;
        reaped_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    void resume() { ::kill(pid_, SIGCONT); }

    // Whether the process has ended (it is reaped then), without waiting.
    bool ended()
    {
        if (reaped_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        reaped_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // The exit status (128 + signal for a signal) once the process has ended.
    int wait()
    {
        if (!reaped_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_status_;
    }

    // The process's read or write offset in the file it has open under `path` (as the
    // kernel reports it in fdinfo); nothing when it has no such file open.
    std::optional<long long> offset_in(const std::string& path) const
    {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::path wanted = fs::canonical(path, error);
        if (error) return std::nullopt;
        const std::string proc = "/proc/" + std::to_string(pid_);
        for (const auto& entry : fs::directory_iterator(proc + "/fd", error)) {
            fs::path target = fs::read_symlink(entry.path(), error);
            if (error || target != wanted) continue;
            std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
            std::string key;
            long long value = 0;
            while (info >> key >> value)
                if (key == "pos:") return value;
        }
        return std::nullopt;
    }

    // What the run wrote to standard output, as run_zarp would have given it.
    ZarpRun result() const
    {
        ZarpRun run;
        run.status = exit_status_;
        std::ifstream out(out_file_, std::ios::binary);
        std::stringstream text;
        text << out.rdbuf();
        run.out = text.str();
        return run;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
    std::string out_file_;
};

// Polls `condition` every millisecond; false after `seconds`, so a broken run cannot hang
// a test.
template <typename Condition>
bool wait_until(Condition condition, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zarp_test
