// GNU sha256sum run in a folder, as a user would run it beside a package: what it writes
// for a list of files, and whether `sha256sum -c` accepts a checksum file there.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zarp_test {

struct ToolRun {
    int status = -1;  // exit status; -1 when it did not exit by itself
    std::string out;  // standard output (standard error is dropped)
};

// Runs `argv` (no shell) in `folder` with no input.
inline ToolRun run_tool_in(const std::string& folder, const std::vector<std::string>& argv)
{
    ToolRun run;
    int out[2];
    if (::pipe(out) != 0) return run;
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        ::close(out[0]);
        ::close(out[1]);
        if (::chdir(folder.c_str()) != 0) _exit(126);
        std::vector<std::string> copies = argv;
        std::vector<char*> args;
        for (auto& arg : copies) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got > 0) run.out.append(buffer, static_cast<std::size_t>(got));
        else if (got < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(out[0]);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return run;
}

inline bool have_sha256sum()
{
    return run_tool_in("/", {"sha256sum", "--version"}).status == 0;
}

// What sha256sum writes for `names` (files in `folder`, in that order).
inline std::string sha256sum_of(const std::string& folder, const std::vector<std::string>& names)
{
    std::vector<std::string> argv {"sha256sum", "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    return run_tool_in(folder, argv).out;
}

}  // namespace zarp_test
