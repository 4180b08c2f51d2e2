// Parts of a test run as another user: root forks a child that becomes `nobody` (or any
// uid, passwd entry or not) and reports back through its exit status.
#pragma once

#include <cerrno>
#include <grp.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarp_test {

inline constexpr int nobody_uid = 65534;
// A third user beside the test's and nobody: a uid no passwd entry needs, for files that
// belong to neither of the two.
inline constexpr int third_uid = 65533;

// What a child that could not become the user ends with; tests skip on it.
inline constexpr int could_not_switch = 125;

inline bool can_switch_user() { return ::geteuid() == 0; }

// Runs `work` (returning an exit status, 0 to 124) in a child that has become `uid`, with
// gid the same number and no supplementary groups, and returns the child's exit status:
// 128 + signal when a signal ended it, could_not_switch when it could not become the user,
// -1 when it could not be forked.
template <class Work>
int run_as_user(int uid, Work work)
{
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
            ::setuid(static_cast<uid_t>(uid)) != 0)
            ::_exit(could_not_switch);
        ::_exit(work());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives `path` (a link itself, not what it names) to `uid`, group the same number.
inline bool give_to(const std::string& path, int uid)
{
    return ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) == 0;
}

}  // namespace zarp_test
