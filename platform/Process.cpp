#include "platform/Process.h"

#include "platform/Errors.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace vorn::platform {

namespace {

// The process's and a thread's ids never change while they run, so each is
// asked for once; a forked child (its only thread) forgets what it
// inherited.
std::atomic<int64_t> gProcessId{0};
thread_local int64_t tThreadId = 0;

void ForgetIds() {
    gProcessId.store(0, std::memory_order_relaxed);
    tThreadId = 0;
}

void ForgetIdsOnFork() {
    static const bool forgets = pthread_atfork(nullptr, nullptr, &ForgetIds) == 0;
    (void)forgets;
}

} // namespace

int64_t ProcessId() {
    int64_t pid = gProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        ForgetIdsOnFork();
        pid = static_cast<int64_t>(getpid());
        gProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int64_t ThreadId() {
    if (tThreadId == 0) {
        ForgetIdsOnFork();
        tThreadId = static_cast<int64_t>(gettid());
    }
    return tThreadId;
}

bool ProcessAlive(int64_t pid) {
    // kill() with 0 or a negative id would address a whole process group.
    if (pid <= 0 || pid > INT_MAX) return false;
    if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

bool HostName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        SetLastError(EINVAL);
        return false;
    }
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        SetLastError(errno);
        buffer[0] = '\0';
        return false;
    }
    const size_t length = strnlen(name, sizeof name - 1);
    const size_t copied = length < size ? length : size - 1;
    memcpy(buffer, name, copied);
    buffer[copied] = '\0';
    return true;
}

} // namespace vorn::platform
