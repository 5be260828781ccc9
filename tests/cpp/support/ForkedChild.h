#pragma once

#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace TervalonTest {

/// Starts a child process by fork() that runs `work` and exits with 0 when it answers true;
/// a hang ends the child with SIGALRM after 30 s. For finishedInChild().
inline pid_t forkChild(const std::function<bool()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        _exit(work() ? 0 : 1);
    }
    return child;
}

/// Whether the child of forkChild() exited with 0 (not by a signal, and not by a hang).
inline bool finishedInChild(pid_t child) {
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool finishesInAChild(const std::function<bool()>& work) { return finishedInChild(forkChild(work)); }

}  // namespace TervalonTest
