#include "platform/Files.h"

#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Time.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <deque>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <pthread.h>
#include <csetjmp>
#include <csignal>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vorn::platform {

namespace {

// Files held open by counting handles of this process, by (device, inode).
// Opening, closing, renaming, deleting and copying over a file all happen
// under its mutex, so a rename can never slip between another thread's
// open() and the moment that open is recorded.
struct OpenFileTable {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, int> counts;

    bool Holds(uint64_t device, uint64_t inode) const { return counts.count({device, inode}) != 0; }
    void Add(uint64_t device, uint64_t inode) { ++counts[{device, inode}]; }
    void Remove(uint64_t device, uint64_t inode) {
        auto it = counts.find({device, inode});
        if (it != counts.end() && --it->second <= 0) counts.erase(it);
    }
};

OpenFileTable& Table() {
    // Never destroyed: handles in static objects may close after exit() began.
    static OpenFileTable* table = new OpenFileTable;
    return *table;
}

std::atomic<bool> gForceNoReplaceFallback{false};

bool Fail(int error) {
    SetLastError(error);
    return false;
}

bool FailErrno() { return Fail(errno); }

std::nullptr_t FailNull(int error) {
    SetLastError(error);
    return nullptr;
}

int AccessFlags(int mode) {
    const bool read = (mode & kOpenRead) != 0;
    const bool write = (mode & kOpenWrite) != 0;
    if (read && write) return O_RDWR;
    return write ? O_WRONLY : O_RDONLY;
}

// ---- Fences

std::atomic<bool> gForceFenceWalk{false};
std::atomic<bool> gNoOpenat2{false};
std::atomic<test_hooks::FenceHook> gFenceHook{nullptr};

constexpr int kMostLinks = 40; // as the kernel's own walk

// Whether path is root or lies below it, both resolved.
bool WithinResolved(const std::string& root, const std::string& path) {
    if (root == "/") return path[0] == '/';
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

void SplitInto(std::deque<std::string>& names, const char* text, size_t length) {
    std::deque<std::string> front;
    for (size_t at = 0; at < length;) {
        size_t end = at;
        while (end < length && text[end] != '/') ++end;
        if (end > at) front.emplace_back(text + at, end - at);
        at = end + 1;
    }
    names.insert(names.begin(), front.begin(), front.end());
}

// The walk where openat2 is missing, or refused a link it cannot judge (an
// absolute one, which may lead back inside): one name at a time, each opened
// without following a link; a link's text is read and walked in its place,
// ".." goes back to a folder already held and never above the root, and an
// absolute link must name a place inside the root as resolved.
int WalkBeneath(int root, const std::string& rootText, const char* rest, int flags, mode_t mode) {
    std::vector<int> held;
    auto top = [&] { return held.empty() ? root : held.back(); };
    auto release = [&](int error) {
        for (int fd : held) close(fd);
        held.clear();
        errno = error;
        return -1;
    };
    std::deque<std::string> names;
    SplitInto(names, rest, std::strlen(rest));
    std::string resolvedRoot;
    for (int links = 0;;) {
        while (!names.empty() && (names.front() == "." || (names.front() == ".." && !held.empty()))) {
            if (names.front() == "..") {
                close(held.back());
                held.pop_back();
            }
            names.pop_front();
        }
        if (names.empty()) {
            const int fd = openat(top(), ".", flags, mode);
            const int error = errno;
            release(error);
            return fd;
        }
        if (names.front() == "..") return release(EXDEV);
        const std::string name = std::move(names.front());
        names.pop_front();
        const bool last = names.empty();
        int fd = last ? openat(top(), name.c_str(), flags | O_NOFOLLOW, mode)
                      : openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && last && (flags & O_PATH)) {
            // O_PATH opens the link itself rather than refusing it.
            struct stat st{};
            if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
                close(fd);
                fd = -1;
                errno = ELOOP;
            }
        }
        if (fd >= 0) {
            if (last) {
                release(0);
                return fd;
            }
            held.push_back(fd);
            continue;
        }
        const int error = errno;
        if (error != ELOOP && error != ENOTDIR) return release(error);
        char target[4096];
        const ssize_t n = readlinkat(top(), name.c_str(), target, sizeof target);
        if (n < 0) return release(error); // no link: the open's own failure
        if (n == static_cast<ssize_t>(sizeof target)) return release(ENAMETOOLONG);
        if (++links > kMostLinks) return release(ELOOP);
        if (target[0] == '/') {
            if (resolvedRoot.empty()) {
                char* resolved = realpath(rootText.c_str(), nullptr);
                if (!resolved) return release(EXDEV);
                resolvedRoot = resolved;
                std::free(resolved);
            }
            const std::string absolute(target, static_cast<size_t>(n));
            if (!WithinResolved(resolvedRoot, absolute)) return release(EXDEV);
            for (int fd : held) close(fd);
            held.clear();
            const size_t skip = resolvedRoot == "/" ? 0 : resolvedRoot.size();
            SplitInto(names, absolute.c_str() + skip, absolute.size() - skip);
        } else {
            SplitInto(names, target, static_cast<size_t>(n));
        }
    }
}

int OpenBeneath(int root, const std::string& rootText, const char* rest, int flags, mode_t mode) {
    bool filtered = false;
    if (!gForceFenceWalk.load(std::memory_order_relaxed) && !gNoOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd;
        do {
            fd = syscall(SYS_openat2, root, *rest ? rest : ".", &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return static_cast<int>(fd);
        // Where a system-call filter answers EPERM for a call it does not
        // know, a walk that then succeeds tells the two apart.
        filtered = errno == EPERM;
        if (errno == ENOSYS) {
            gNoOpenat2.store(true);
        } else if (errno != EXDEV && errno != EAGAIN && !filtered) {
            return -1;
        }
    }
    int fd;
    do {
        fd = WalkBeneath(root, rootText, rest, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (filtered && fd >= 0) gNoOpenat2.store(true);
    return fd;
}

// The folder of a fenced path, opened: its descriptor, or AT_FDCWD for a
// path without a fence.
class FenceFolder {
public:
    FenceFolder() = default;
    FenceFolder(const FenceFolder&) = delete;
    FenceFolder& operator=(const FenceFolder&) = delete;
    ~FenceFolder() {
        if (owned_) close(fd_);
        if (hooked_) hooked_(text_.c_str(), nullptr);
    }
    // False with errno set.
    bool Open(const FencedPath& path) {
        if (path.Path() == nullptr) {
            errno = EINVAL;
            return false;
        }
        if (path.Fence() == 0) {
            rest_ = path.Path();
            return true;
        }
        const size_t length = std::strlen(path.Path());
        if (path.Fence() > length) {
            errno = EINVAL;
            return false;
        }
        text_.assign(path.Path(), path.Fence());
        rest_ = path.Path() + path.Fence();
        while (*rest_ == '/') ++rest_;
        hooked_ = gFenceHook.load();
        if (hooked_) hooked_(text_.c_str(), rest_);
        if (path.Folder() >= 0) {
            fd_ = path.Folder();
            return true;
        }
        do {
            fd_ = open(text_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        owned_ = fd_ >= 0;
        return owned_;
    }
    bool Fenced() const { return fd_ >= 0; }
    int Descriptor() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
    const std::string& Text() const { return text_; }
    const char* Rest() const { return rest_; }

private:
    int fd_ = -1;
    bool owned_ = false;
    std::string text_;
    const char* rest_ = "";
    test_hooks::FenceHook hooked_ = nullptr;
};

int OpenRetrying(const FencedPath& path, int flags, mode_t mode) {
    FenceFolder folder;
    if (!folder.Open(path)) return -1;
    if (folder.Fenced()) return OpenBeneath(folder.Descriptor(), folder.Text(), folder.Rest(), flags, mode);
    int fd;
    do {
        fd = open(path.Path(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A name and the folder it lies in, for the calls that act on the name
// itself (unlink, rename, link, a status that does not follow a link): the
// folder of a fenced path is opened beneath its fence, so the name is the
// one in that very folder.
class NameAt {
public:
    NameAt() = default;
    NameAt(const NameAt&) = delete;
    NameAt& operator=(const NameAt&) = delete;
    ~NameAt() {
        if (owned_ >= 0) close(owned_);
    }
    bool Find(const FencedPath& path) {
        FenceFolder folder;
        if (!folder.Open(path)) return false;
        if (!folder.Fenced()) {
            name_ = path.Path();
            return true;
        }
        std::string rest(folder.Rest());
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        const size_t slash = rest.rfind('/');
        name_ = slash == std::string::npos ? rest : rest.substr(slash + 1);
        if (name_.empty() || name_ == "." || name_ == "..") {
            errno = EINVAL; // the fence's folder itself, or a name a walk would have to judge
            return false;
        }
        const std::string parent = slash == std::string::npos ? std::string(".") : rest.substr(0, slash);
        owned_ = OpenBeneath(folder.Descriptor(), folder.Text(), parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        return owned_ >= 0;
    }
    int Folder() const { return owned_ >= 0 ? owned_ : AT_FDCWD; }
    const char* Name() const { return name_.c_str(); }
    // Another name in the same folder.
    std::string Beside(const char* suffix) const { return name_ + suffix; }

private:
    int owned_ = -1;
    std::string name_;
};

// The status of a path, following links (beneath a fence).
bool StatFenced(const FencedPath& path, struct stat& st) {
    if (path.Fence() == 0) return path.Path() != nullptr ? stat(path.Path(), &st) == 0 : (errno = EINVAL, false);
    const int fd = OpenRetrying(path, O_PATH | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool done = fstat(fd, &st) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return done;
}

bool StatName(const NameAt& at, struct stat& st) {
    return fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens without blocking (a FIFO must not stall every other open of the
// process while the table is locked), then makes the descriptor blocking.
// A regular file ignores the flag, so it keeps it and saves the two calls.
// The file's status goes to st when given.
int OpenDescriptor(const FencedPath& path, int flags, struct stat* st = nullptr) {
    const int fd = OpenRetrying(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat own{};
    if (!st) st = &own;
    int status = 0;
    if (fstat(fd, st) != 0 ||
        (!S_ISREG(st->st_mode) &&
         ((status = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0))) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void Fill(const struct stat& st, FileInfo& out) {
    out = FileInfo{};
    out.size = static_cast<int64_t>(st.st_size);
    out.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    out.modifiedNanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec);
    out.changedSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
    out.changedNanoseconds = static_cast<int32_t>(st.st_ctim.tv_nsec);
    out.mode = static_cast<uint32_t>(st.st_mode);
    out.isDirectory = S_ISDIR(st.st_mode);
    out.isRegular = S_ISREG(st.st_mode);
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.owner = static_cast<uint32_t>(st.st_uid);
    out.group = static_cast<uint32_t>(st.st_gid);
}

// Now as file times: the kernel's clock, or the installed wall clock.
void NowTimes(timespec times[2]) {
    if (WallClockOverridden()) {
        const TimeValue now = Now();
        times[0] = timespec{static_cast<time_t>(now.seconds), static_cast<long>(now.microseconds) * 1000L};
    } else {
        times[0] = timespec{0, UTIME_NOW};
    }
    times[1] = times[0];
}

int WithAppend(int mode) { return (mode & kOpenAppendWrites) ? O_APPEND : 0; }

bool ValidRange(int64_t offset, int64_t length) {
    return offset >= 0 && length >= 0 && length <= INT64_MAX - offset;
}

bool Overlap(int64_t aOffset, int64_t aLength, int64_t bOffset, int64_t bLength) {
    return aLength > 0 && bLength > 0 && aOffset < bOffset + bLength && bOffset < aOffset + aLength;
}

bool SetRange(int fd, short type, int64_t offset, int64_t length, bool wait) {
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = static_cast<off_t>(offset);
    request.l_len = static_cast<off_t>(length); // never 0 here: 0 would mean "to the end of the file"
    request.l_pid = 0;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void IgnoreWaitSignal(int) {}

// The signal that ends a bounded wait in the kernel's lock queue: a real-time
// one of its own, handled without SA_RESTART so that the wait returns EINTR.
int WaitSignal() {
    static const int number = [] {
        const int chosen = SIGRTMIN + 3;
        struct sigaction action{};
        action.sa_handler = IgnoreWaitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(chosen, &action, nullptr);
        return chosen;
    }();
    return number;
}

// SetRange's wait, ended after about milliseconds with ETIMEDOUT. The timer
// repeats every 2 ms after its first expiry, so that an expiry that comes
// before the wait has begun still ends it.
bool SetRangeWithin(int fd, short type, int64_t offset, int64_t length, int32_t milliseconds) {
    if (SetRange(fd, type, offset, length, false)) return true;
    if (errno != EACCES && errno != EAGAIN) return false;
    const int signal = WaitSignal();
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, &before);
    struct sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event._sigev_un._tid = static_cast<pid_t>(gettid());
    timer_t timer{};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        // No timer to spare: the slice is slept, and the range asked again.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        struct timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        if (SetRange(fd, type, offset, length, false)) return true;
        if (errno == EACCES || errno == EAGAIN) errno = ETIMEDOUT;
        return false;
    }
    struct itimerspec spec{};
    spec.it_value.tv_sec = milliseconds / 1000;
    spec.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L + 1;
    spec.it_interval.tv_nsec = 2000000L;
    timer_settime(timer, 0, &spec, nullptr);
    struct flock request{};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = static_cast<off_t>(offset);
    request.l_len = static_cast<off_t>(length);
    const bool granted = fcntl(fd, F_OFD_SETLKW, &request) == 0;
    const int error = errno;
    timer_delete(timer);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (granted) return true;
    errno = error == EINTR ? ETIMEDOUT : error;
    return false;
}

bool WriteAll(int fd, const char* data, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the bytes of one open file into another, from the start of each.
bool CopyBytes(int from, int to) {
    static constexpr size_t kChunk = 64 * 1024;
    std::string buffer(kChunk, '\0');
    for (;;) {
        const ssize_t n = read(from, buffer.data(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(n))) return false;
    }
}

// A name beside target, in its folder, that nothing uses yet, created empty
// and left open for writing in fd.
bool MakeSiblingName(const NameAt& target, std::string& name, int& fd) {
    for (unsigned counter = 0; counter < 1000; ++counter) {
        char suffix[96];
        snprintf(suffix, sizeof suffix, ".vornmove.%lld.%lld.%u", static_cast<long long>(ProcessId()),
                 static_cast<long long>(ThreadId()), counter);
        name = target.Beside(suffix);
        do {
            fd = openat(target.Folder(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return true;
        if (errno != EEXIST) return FailErrno();
    }
    return Fail(EEXIST);
}

// Whether the name itself (not what a symbolic link points to) is a file open
// in this process; false when the name does not exist. Table lock held.
bool NameIsOpen(OpenFileTable& table, const NameAt& at) {
    struct stat st{};
    return StatName(at, st) && table.Holds(st.st_dev, st.st_ino);
}

} // namespace

// ---------------------------------------------------------------- FileHandle

FileHandle::~FileHandle() { Close(); }

bool FileHandle::Fail(int error) {
    error_ = error;
    SetLastError(error);
    return false;
}

int64_t FileHandle::FailCount(int error) {
    Fail(error);
    return -1;
}

bool FileHandle::OpenWithFlags(FencedPath path, int flags, bool registerOpen) {
    if (fd_ >= 0) return Fail(EBUSY);
    if (path.Path() == nullptr) return Fail(EINVAL);
    OpenFileTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    struct stat st{};
    const int fd = OpenDescriptor(path, flags, &st);
    if (fd < 0) return Fail(errno);
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return Fail(EISDIR);
    }
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    registered_ = registerOpen;
    if (registered_) table.Add(device_, inode_);
    return true;
}

bool FileHandle::Open(FencedPath path, int mode) {
    int flags = AccessFlags(mode) | WithAppend(mode);
    if (mode & kOpenExclusive) {
        flags |= O_CREAT | O_EXCL;
    } else if (mode & kOpenTruncate) {
        flags |= O_CREAT | O_TRUNC;
    } else if (mode & (kOpenCreate | kOpenAppend)) {
        flags |= O_CREAT;
    }
    if (!OpenWithFlags(path, flags, (mode & kOpenShareDelete) == 0)) return false;
    if ((mode & kOpenAppend) && SeekToEnd() < 0) {
        const int error = error_;
        Close();
        return Fail(error);
    }
    return true;
}

bool FileHandle::Reopen(FencedPath path, int mode, int64_t position) {
    if (position < 0) return Fail(EINVAL);
    const int flags = AccessFlags(mode) | WithAppend(mode);
    if (!OpenWithFlags(path, flags, (mode & kOpenShareDelete) == 0)) return false;
    if (position != 0 && Seek(position) != position) {
        const int error = error_ != 0 ? error_ : EIO;
        Close();
        return Fail(error);
    }
    return true;
}

bool FileHandle::Close() {
    if (fd_ < 0) return true;
    held_.clear(); // closing the descriptor releases every lock it holds
    OpenFileTable& table = Table();
    int result;
    int error;
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        if (registered_) table.Remove(device_, inode_);
        result = close(fd_);
        error = errno;
    }
    fd_ = -1;
    registered_ = false;
    // The descriptor is gone even when close() reports an error.
    if (result != 0 && error != EINTR) return Fail(error);
    return true;
}

int64_t FileHandle::Read(void* buffer, int64_t count) {
    if (fd_ < 0) return FailCount(EBADF);
    if (count < 0 || (buffer == nullptr && count > 0)) return FailCount(EINVAL);
    char* out = static_cast<char*>(buffer);
    int64_t total = 0;
    while (total < count) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(count - total, INT64_C(1) << 30));
        const ssize_t n = read(fd_, out + total, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += n;
    }
    return total;
}

int64_t FileHandle::Write(const void* buffer, int64_t count) {
    if (fd_ < 0) return FailCount(EBADF);
    if (count < 0 || (buffer == nullptr && count > 0)) return FailCount(EINVAL);
    const char* in = static_cast<const char*>(buffer);
    int64_t total = 0;
    while (total < count) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(count - total, INT64_C(1) << 30));
        const ssize_t n = write(fd_, in + total, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return total > 0 ? total : -1;
        }
        if (n == 0) {
            Fail(EIO);
            return total > 0 ? total : -1;
        }
        total += n;
    }
    return total;
}

int64_t FileHandle::ReadAt(int64_t offset, void* buffer, int64_t count) {
    if (fd_ < 0) return FailCount(EBADF);
    if (offset < 0 || count < 0 || (buffer == nullptr && count > 0)) return FailCount(EINVAL);
    char* out = static_cast<char*>(buffer);
    int64_t total = 0;
    while (total < count) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(count - total, INT64_C(1) << 30));
        const ssize_t n = pread(fd_, out + total, want, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += n;
    }
    return total;
}

int64_t FileHandle::WriteAt(int64_t offset, const void* buffer, int64_t count) {
    if (fd_ < 0) return FailCount(EBADF);
    if (offset < 0 || count < 0 || (buffer == nullptr && count > 0)) return FailCount(EINVAL);
    const char* in = static_cast<const char*>(buffer);
    int64_t total = 0;
    while (total < count) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(count - total, INT64_C(1) << 30));
        const ssize_t n = pwrite(fd_, in + total, want, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return total > 0 ? total : -1;
        }
        if (n == 0) {
            Fail(EIO);
            return total > 0 ? total : -1;
        }
        total += n;
    }
    return total;
}

int64_t FileHandle::Seek(int64_t offset) {
    if (fd_ < 0) return FailCount(EBADF);
    if (offset < 0) return FailCount(EINVAL);
    const off_t at = lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return FailCount(errno);
    return static_cast<int64_t>(at);
}

int64_t FileHandle::SeekToEnd() {
    if (fd_ < 0) return FailCount(EBADF);
    const off_t at = lseek(fd_, 0, SEEK_END);
    if (at < 0) return FailCount(errno);
    return static_cast<int64_t>(at);
}

int64_t FileHandle::Tell() {
    if (fd_ < 0) return FailCount(EBADF);
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return FailCount(errno);
    return static_cast<int64_t>(at);
}

int64_t FileHandle::Length() {
    FileInfo info;
    return Stat(info) ? info.size : -1;
}

bool FileHandle::Stat(FileInfo& out) {
    if (fd_ < 0) return Fail(EBADF);
    struct stat st{};
    if (fstat(fd_, &st) != 0) return Fail(errno);
    Fill(st, out);
    return true;
}

bool SameOrigin(const FileOrigin& a, const FileOrigin& b) {
    return a.device == b.device && a.inode == b.inode &&
           (!a.generated || !b.generated || a.generation == b.generation);
}

bool FileHandle::Origin(FileOrigin& out) {
    if (fd_ < 0) return Fail(EBADF);
    out = FileOrigin{};
    // Device and inode as the open found them.
    out.device = device_;
    out.inode = inode_;
    // A file system that cannot tell (ENOTTY) leaves it unknown.
    int generation = 0;
    if (ioctl(fd_, FS_IOC_GETVERSION, &generation) == 0) {
        out.generation = static_cast<uint32_t>(generation);
        out.generated = true;
    }
    return true;
}

bool FileHandle::TouchTimes() {
    if (fd_ < 0) return Fail(EBADF);
    timespec times[2];
    NowTimes(times);
    return futimens(fd_, times) == 0 ? true : Fail(errno);
}

bool FileHandle::SetLength(int64_t length) {
    if (fd_ < 0) return Fail(EBADF);
    if (length < 0) return Fail(EINVAL);
    while (ftruncate(fd_, static_cast<off_t>(length)) != 0)
        if (errno != EINTR) return Fail(errno);
    return true;
}

bool FileHandle::Sync() {
    if (fd_ < 0) return Fail(EBADF);
    // fdatasync keeps the length too: only times may stay behind.
    while (fdatasync(fd_) != 0)
        if (errno != EINTR) return Fail(errno);
    return true;
}

bool FileHandle::TakeLock(int64_t offset, int64_t length, bool exclusive, int32_t wait) {
    if (fd_ < 0) return Fail(EBADF);
    if (!ValidRange(offset, length)) return Fail(EINVAL);
    for (const Range& range : held_) {
        if ((exclusive || range.exclusive) && Overlap(offset, length, range.offset, range.length)) {
            return Fail(EDEADLK);
        }
    }
    // A new range never overlaps one of ours of the other kind (checked
    // above), so the kernel never converts a range we already hold.
    const short type = exclusive ? F_WRLCK : F_RDLCK;
    if (length > 0 && !(wait > 0 ? SetRangeWithin(fd_, type, offset, length, wait)
                                 : SetRange(fd_, type, offset, length, wait < 0))) {
        const int error = errno;
        const bool conflict = wait >= 0 && (error == EACCES || error == EAGAIN || error == ETIMEDOUT);
        return Fail(conflict ? EAGAIN : error);
    }
    held_.push_back(Range{offset, length, exclusive});
    return true;
}

bool FileHandle::TryLock(int64_t offset, int64_t length, bool exclusive) {
    return TakeLock(offset, length, exclusive, 0);
}

bool FileHandle::Lock(int64_t offset, int64_t length, bool exclusive) {
    return TakeLock(offset, length, exclusive, -1);
}

bool FileHandle::LockWithin(int64_t offset, int64_t length, bool exclusive, int32_t milliseconds) {
    return TakeLock(offset, length, exclusive, milliseconds > 0 ? milliseconds : 1);
}

bool FileHandle::Unlock(int64_t offset, int64_t length) {
    if (!ValidRange(offset, length)) return Fail(EINVAL);
    auto it = std::find_if(held_.begin(), held_.end(),
                           [&](const Range& r) { return r.offset == offset && r.length == length; });
    if (it == held_.end()) return Fail(ENOLCK);
    const Range removed = *it;
    const size_t index = static_cast<size_t>(it - held_.begin());
    held_.erase(it);
    if (removed.length == 0 || fd_ < 0) return true;
    // A range the system keeps locked stays on the list.
    auto release = [&](int64_t from, int64_t to) {
        if (SetRange(fd_, F_UNLCK, from, to - from, false)) return true;
        const int error = errno;
        held_.insert(held_.begin() + static_cast<std::ptrdiff_t>(index), removed);
        return Fail(error);
    };
    const int64_t end = removed.offset + removed.length;
    // Mostly nothing else overlaps it: no lists to make.
    if (std::none_of(held_.begin(), held_.end(), [&](const Range& range) {
            return Overlap(removed.offset, removed.length, range.offset, range.length);
        }))
        return release(removed.offset, end);

    // Only the bytes no other held range covers are given back. Whatever
    // still overlaps the removed range is shared (an exclusive range overlaps
    // nothing of ours), so those bytes keep the read lock they already have.
    std::vector<std::pair<int64_t, int64_t>> covered;
    for (const Range& range : held_) {
        if (Overlap(removed.offset, removed.length, range.offset, range.length)) {
            covered.emplace_back(range.offset, range.offset + range.length);
        }
    }
    std::sort(covered.begin(), covered.end());
    int64_t cursor = removed.offset;
    std::vector<std::pair<int64_t, int64_t>> gaps;
    for (const auto& [from, to] : covered) {
        const int64_t start = std::max(from, removed.offset);
        if (start > cursor) gaps.emplace_back(cursor, start);
        cursor = std::max(cursor, std::min(to, end));
    }
    if (cursor < end) gaps.emplace_back(cursor, end);
    for (const auto& [from, to] : gaps)
        if (!release(from, to)) return false;
    return true;
}

// ------------------------------------------------------------------- Mapping

Mapping::~Mapping() { Unmap(); }

void Mapping::Unmap() {
    if (base_ != nullptr) munmap(base_, baseLength_);
    base_ = nullptr;
    baseLength_ = 0;
    data_ = nullptr;
    length_ = 0;
}

const void* Mapping::Map(FileHandle& file, int64_t offset, int64_t length) {
    Unmap();
    if (!file.IsOpen()) return FailNull(EBADF);
    if (offset < 0 || length <= 0) return FailNull(EINVAL);
    const int64_t size = file.Length();
    if (size < 0) return nullptr;
    if (offset > size || length > size - offset) return FailNull(EINVAL);
    const long page = sysconf(_SC_PAGESIZE);
    const int64_t pageSize = page > 0 ? static_cast<int64_t>(page) : 4096;
    const int64_t aligned = offset - offset % pageSize;
    const int64_t lead = offset - aligned;
    const size_t total = static_cast<size_t>(length + lead);
    void* base = mmap(nullptr, total, PROT_READ, MAP_SHARED, file.Descriptor(), static_cast<off_t>(aligned));
    if (base == MAP_FAILED) return FailNull(errno);
    base_ = base;
    baseLength_ = total;
    data_ = static_cast<const char*>(base) + lead;
    length_ = length;
    return data_;
}

bool SharesOnePageCache(FileHandle& file) {
    struct statfs info {};
    if (!file.IsOpen() || fstatfs(file.Descriptor(), &info) != 0) return false;
    switch (static_cast<uint64_t>(info.f_type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
        return true;
    default:
        return false;
    }
}

namespace {

// The copy under way on this thread: a bus error inside it ends the copy
// instead of the process.
thread_local sigjmp_buf* copyUnderWay = nullptr;
struct sigaction busErrorBefore {};
std::atomic<bool> guardInstalled{false};

void OnBusError(int signal, siginfo_t* info, void* context) {
    if (copyUnderWay != nullptr) siglongjmp(*copyUnderWay, 1);
    // Not a copy of ours: whatever was set before deals with it.
    if (busErrorBefore.sa_flags & SA_SIGINFO) {
        if (busErrorBefore.sa_sigaction != nullptr) busErrorBefore.sa_sigaction(signal, info, context);
        return;
    }
    if (busErrorBefore.sa_handler != SIG_DFL && busErrorBefore.sa_handler != SIG_IGN) {
        busErrorBefore.sa_handler(signal);
        return;
    }
    // The faulting access runs again and ends the process as it would have.
    std::signal(SIGBUS, SIG_DFL);
}

// Whether the file still reaches past the byte at last, asked after the copy
// that ended there: bytes cut off read as zeros to the end of their page and
// fault beyond it, so a byte other than zero after it, or a page after it
// that can be touched, shows that the file goes on. Only a copy whose own
// last byte is zero looks further: at the next page of the view, else at the
// byte *seen found last time, else along the bytes after it (a view ending
// in this page, such as a header's read again and again in a view made while
// the file was small), keeping the byte found in *seen. Bytes cut off and
// written again meanwhile are the file's at the time of the question.
bool FileGoesOnAt(const char* last, const char* end, const char** seen) {
    static const uintptr_t page = [] {
        long size = sysconf(_SC_PAGESIZE);
        return static_cast<uintptr_t>(size > 0 ? size : 4096);
    }();
    if (*static_cast<const volatile char*>(last) != 0) return true;
    const auto* next = reinterpret_cast<const char*>((reinterpret_cast<uintptr_t>(last) | (page - 1)) + 1);
    if (next < end) {
        (void)*static_cast<const volatile char*>(next); // past the file: a bus error
        return true;
    }
    if (seen != nullptr && *seen > last && *seen < end && *static_cast<const volatile char*>(*seen) != 0)
        return true;
    using Word = uint64_t __attribute__((may_alias));
    const char* at = last + 1;
    for (; at < end && reinterpret_cast<uintptr_t>(at) % sizeof(Word) != 0; ++at)
        if (*static_cast<const volatile char*>(at) != 0) break;
    if (at < end && *static_cast<const volatile char*>(at) == 0) {
        for (; end - at >= static_cast<ptrdiff_t>(sizeof(Word)); at += sizeof(Word))
            if (*reinterpret_cast<const volatile Word*>(at) != 0) break;
        while (at < end && *static_cast<const volatile char*>(at) == 0) ++at;
    }
    if (at >= end) return false;
    if (seen != nullptr) *seen = at;
    return true;
}

int GuardedCopy(void* to, const void* from, size_t count, const void* end, const char** seen) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        copyUnderWay = nullptr;
        // A handler put in front of ours may have blocked the signal for its
        // run; left so, the next one on this thread or its new threads would
        // end the process.
        sigset_t busError;
        sigemptyset(&busError);
        sigaddset(&busError, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &busError, nullptr);
        return 0;
    }
    copyUnderWay = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, count);
    bool whole = FileGoesOnAt(static_cast<const char*>(from) + count - 1, static_cast<const char*>(end), seen);
    // The copy and the question must be done before the guard goes.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copyUnderWay = nullptr;
    return whole ? 1 : 0;
}

using GuardedCopyFunction = int (*)(void*, const void*, size_t, const void*, const char**);
std::atomic<GuardedCopyFunction> guardFound{nullptr};

// The copy of the guard the process has: this code's own, or the program's,
// whose handler and whose jumps it is (a library carries a copy of this code
// whose handler was never installed).
GuardedCopyFunction Guard() {
    GuardedCopyFunction guard = guardFound.load(std::memory_order_acquire);
    if (guard != nullptr) return guard;
    auto entry = reinterpret_cast<GuardedCopyFunction (*)()>(dlsym(RTLD_DEFAULT, "VornBusErrorGuard"));
    guard = entry != nullptr ? entry() : nullptr;
    if (guard != nullptr) guardFound.store(guard, std::memory_order_release);
    return guard;
}

} // namespace

void InstallBusErrorGuard() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        // The jump out of the handler restores no mask: the signal stays
        // unblocked while it runs.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &busErrorBefore);
        guardInstalled.store(true, std::memory_order_release);
        guardFound.store(&GuardedCopy, std::memory_order_release);
    });
}

bool BusErrorGuarded() { return Guard() != nullptr; }

bool CopyFromMapping(void* to, const void* from, size_t count, const void* end, const char** seen) {
    if (static_cast<const char*>(end) < static_cast<const char*>(from) ||
        count > static_cast<size_t>(static_cast<const char*>(end) - static_cast<const char*>(from)))
        return false;
    GuardedCopyFunction guard = Guard();
    if (guard == nullptr) return false;
    return count == 0 || guard(to, from, count, end, seen) != 0;
}

} // namespace vorn::platform

// How libraries find the program's guard: exported by the programs that
// install it (the executables name it to the linker), hidden in libraries.
extern "C" __attribute__((visibility("default"))) vorn::platform::GuardedCopyFunction VornBusErrorGuard() {
    using namespace vorn::platform;
    return guardInstalled.load(std::memory_order_acquire) ? &GuardedCopy : nullptr;
}

namespace vorn::platform {

// ----------------------------------------------------------- DirectoryReader

DirectoryReader::~DirectoryReader() { Close(); }

bool DirectoryReader::Open(FencedPath path) {
    Close();
    failed_ = false;
    if (path.Path() == nullptr) return Fail(EINVAL);
    const int fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        const int error = errno;
        if (fd >= 0) close(fd);
        errno = error;
        failed_ = true;
        return FailErrno();
    }
    dir_ = dir;
    return true;
}

const char* DirectoryReader::Next() {
    if (dir_ == nullptr) return nullptr;
    errno = 0;
    const dirent* entry = readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
        if (errno != 0) {
            failed_ = true;
            FailErrno();
        }
        return nullptr;
    }
    return entry->d_name;
}

void DirectoryReader::Close() {
    if (dir_ != nullptr) closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
}

// ------------------------------------------------------------- path queries

bool StatPath(FencedPath path, FileInfo& out) {
    struct stat st{};
    if (!StatFenced(path, st)) return FailErrno();
    Fill(st, out);
    return true;
}

namespace {

struct SharedStat {
    FileInfo info;
    int error = 0;
    std::chrono::steady_clock::time_point taken;
    uint64_t generation = 0;
};

// The folders watched for changes; a generation that moves on with every
// change noticed.
struct StatShare {
    std::mutex mutex;
    // -2: not started; -1: watching is not available. Set once, under the
    // lock; read without it.
    std::atomic<int> notify{-2};
    // Set while a thread reads notices and counts them: one that finds none
    // waiting then waits for that count, else goes on without the lock.
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> generation{1};
    std::unordered_set<std::string> watched;
};

constexpr size_t kMostWatched = 1024;
constexpr size_t kMostShared = 4096;
constexpr uint32_t kWatchedChanges = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                                     IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

StatShare& TheStatShare() {
    static StatShare* share = new StatShare; // lives as long as the process
    return *share;
}

// Paths are looked up as they are given, without a string made of them.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

// Each thread keeps the results it took (no lock to read them); a result
// counts while its generation is the current one. Questions that follow
// links and those that do not are kept apart.
using SharedResults = std::unordered_map<std::string, SharedStat, PathHash, std::equal_to<>>;
thread_local SharedResults tResults;
thread_local SharedResults tLinkResults;
thread_local int tBatch = 0;
// The batch's moment: its questions are asked as of its begin.
thread_local std::chrono::steady_clock::time_point tBatchBegan;

// Starts watching when not yet tried; false when it cannot be had. Under
// the share's lock.
bool Watching(StatShare& share) {
    if (share.notify.load(std::memory_order_relaxed) == -2) {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        share.notify.store(fd < 0 ? -1 : fd, std::memory_order_release);
    }
    return share.notify.load(std::memory_order_relaxed) >= 0;
}

// Reads the change notices that arrived; any of them moves the generation
// on. A watch the kernel dropped (its folder went) is set again on the next
// question. Under the share's lock, with counting set (see Refresh).
void TakeNotices(StatShare& share) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(share.notify.load(std::memory_order_relaxed), buffer, sizeof buffer);
        if (n <= 0) return;
        share.generation.fetch_add(1, std::memory_order_acq_rel);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if (event.mask & (IN_IGNORED | IN_Q_OVERFLOW)) share.watched.clear();
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

// Every request asks, nearly always to find nothing: that is learnt without
// the lock. A thread that read notices has counted them before it clears
// counting, and its read came before the look that found none, so a look
// that finds none while nobody counts knows every notice before it counted.
void Refresh(StatShare& share) {
    int fd = share.notify.load(std::memory_order_acquire);
    if (fd >= 0) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0 && !share.counting.load(std::memory_order_seq_cst))
            return;
    }
    std::lock_guard<std::mutex> lock(share.mutex);
    if (!Watching(share)) return;
    share.counting.store(true, std::memory_order_seq_cst);
    TakeNotices(share);
    share.counting.store(false, std::memory_order_seq_cst);
}

std::atomic<bool> gStatSharing{true};

} // namespace

void SetStatSharing(bool on) {
    gStatSharing.store(on, std::memory_order_relaxed);
}

void BeginSharedStatBatch() {
    if (gStatSharing.load(std::memory_order_relaxed)) Refresh(TheStatShare());
    if (tBatch++ == 0) tBatchBegan = std::chrono::steady_clock::now();
}

void EndSharedStatBatch() {
    if (tBatch > 0) --tBatch;
}

namespace {

bool AskUnshared(const char* path, bool follow, FileInfo& out) {
    if (follow) return StatPath(path, out);
    struct stat st{};
    if (path == nullptr) return Fail(EINVAL);
    if (lstat(path, &st) != 0) return FailErrno();
    Fill(st, out);
    return true;
}

bool AskShared(const char* path, bool follow, FileInfo& out) {
    if (path == nullptr || path[0] != '/' || !gStatSharing.load(std::memory_order_relaxed))
        return AskUnshared(path, follow, out);
    StatShare& share = TheStatShare();
    if (tBatch == 0) Refresh(share);
    SharedResults& results = follow ? tResults : tLinkResults;
    std::string_view asked(path);
    auto now = tBatch > 0 ? tBatchBegan : std::chrono::steady_clock::now();
    uint64_t generation = share.generation.load(std::memory_order_acquire);
    auto found = results.find(asked);
    if (found != results.end() && found->second.generation == generation &&
        now - found->second.taken < std::chrono::milliseconds(kStatShareMilliseconds)) {
        if (found->second.error != 0) return Fail(found->second.error);
        out = found->second.info;
        return true;
    }
    std::string key(asked);
    {
        // Watched before the question is asked, so no change after it goes unseen.
        std::lock_guard<std::mutex> lock(share.mutex);
        if (!Watching(share)) return AskUnshared(path, follow, out);
        std::string folder = key.substr(0, std::max<size_t>(key.rfind('/'), 1));
        if (!share.watched.count(folder)) {
            if (share.watched.size() >= kMostWatched ||
                inotify_add_watch(share.notify.load(std::memory_order_relaxed), folder.c_str(), kWatchedChanges) < 0)
                return AskUnshared(path, follow, out);
            share.watched.insert(folder);
        }
        generation = share.generation.load(std::memory_order_acquire);
    }
    SharedStat result;
    result.taken = now;
    result.generation = generation; // a change noticed meanwhile makes it stale
    bool ok = AskUnshared(path, follow, result.info);
    result.error = ok ? 0 : LastError();
    if (results.size() >= kMostShared) results.clear();
    results[key] = result;
    if (!ok) return Fail(result.error);
    out = result.info;
    return true;
}

} // namespace

bool StatPathShared(const char* path, FileInfo& out) { return AskShared(path, true, out); }

bool IsSymbolicLinkShared(const char* path, bool& link) {
    link = false;
    FileInfo info;
    if (!AskShared(path, false, info)) return false;
    link = S_ISLNK(info.mode);
    return true;
}

bool PathExists(FencedPath path, bool& exists) {
    exists = false;
    if (path.Path() == nullptr) return Fail(EINVAL);
    struct stat st{};
    if (StatFenced(path, st)) {
        exists = true;
        return true;
    }
    if (IsNotFound(errno)) return true;
    return FailErrno();
}

bool IsSymbolicLink(const char* path, bool& link) {
    link = false;
    if (path == nullptr) return Fail(EINVAL);
    struct stat st{};
    if (lstat(path, &st) != 0) return FailErrno();
    link = S_ISLNK(st.st_mode);
    return true;
}

bool ResolvedPath(const char* path, std::string& out) {
    if (path == nullptr) return Fail(EINVAL);
    char* resolved = realpath(path, nullptr);
    if (!resolved) return FailErrno();
    out = resolved;
    std::free(resolved);
    return true;
}

bool PathSize(FencedPath path, int64_t& size) {
    FileInfo info;
    if (!StatPath(path, info)) return false;
    size = info.size;
    return true;
}

bool PathModifiedTime(FencedPath path, int64_t& seconds) {
    FileInfo info;
    if (!StatPath(path, info)) return false;
    seconds = info.modifiedSeconds;
    return true;
}

bool PathIsDirectory(FencedPath path, bool& isDirectory) {
    FileInfo info;
    if (!StatPath(path, info)) return false;
    isDirectory = info.isDirectory;
    return true;
}

bool PathMode(FencedPath path, int& mode) {
    FileInfo info;
    if (!StatPath(path, info)) return false;
    mode = static_cast<int>(info.mode & 07777);
    return true;
}

// -------------------------------------------------------------- path changes

namespace {

// Sets a path's times, following a link (beneath a fence); false with errno.
bool SetTimes(const FencedPath& path, const timespec times[2]) {
    if (path.Fence() == 0) return utimensat(AT_FDCWD, path.Path(), times, 0) == 0;
    NameAt at;
    struct stat st{};
    if (!at.Find(path)) return false;
    if (!StatName(at, st) || !S_ISLNK(st.st_mode)) return utimensat(at.Folder(), at.Name(), times, AT_SYMLINK_NOFOLLOW) == 0;
    // A link: the file it leads to beneath the fence, through a descriptor.
    const int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return false;
    const bool set = futimens(fd, times) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return set;
}

} // namespace

bool TouchPath(FencedPath path) {
    if (path.Path() == nullptr) return Fail(EINVAL);
    timespec times[2];
    NowTimes(times);
    if (SetTimes(path, times)) return true;
    if (errno != ENOENT) return FailErrno();
    const int fd = OpenDescriptor(path, O_WRONLY | O_CREAT);
    if (fd < 0) return FailErrno();
    const bool stamped = futimens(fd, times) == 0;
    const int error = errno;
    close(fd);
    return stamped ? true : Fail(error);
}

bool SetModifiedTime(FencedPath path, int64_t seconds, int32_t nanoseconds) {
    if (path.Path() == nullptr || nanoseconds < 0 || nanoseconds > 999999999) return Fail(EINVAL);
    const timespec times[2] = {timespec{0, UTIME_OMIT}, timespec{static_cast<time_t>(seconds), nanoseconds}};
    return SetTimes(path, times) ? true : FailErrno();
}

bool ChangeMode(FencedPath path, int mode) {
    if (path.Path() == nullptr) return Fail(EINVAL);
    if (path.Fence() == 0) return chmod(path.Path(), static_cast<mode_t>(mode & 07777)) == 0 ? true : FailErrno();
    // Through a descriptor opened beneath the fence (fchmod takes no O_PATH one).
    int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0 && errno == EACCES) fd = OpenRetrying(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return FailErrno();
    const bool changed = fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
    const int error = errno;
    close(fd);
    return changed ? true : Fail(error);
}

bool MakeDirectory(FencedPath path) {
    NameAt at;
    if (!at.Find(path)) return FailErrno();
    return mkdirat(at.Folder(), at.Name(), 0777) == 0 ? true : FailErrno();
}

bool RemoveDirectory(FencedPath path) {
    NameAt at;
    if (!at.Find(path)) return FailErrno();
    return unlinkat(at.Folder(), at.Name(), AT_REMOVEDIR) == 0 ? true : FailErrno();
}

bool MakeSymbolicLink(const char* target, const char* linkPath) {
    if (target == nullptr || linkPath == nullptr) return Fail(EINVAL);
    return symlink(target, linkPath) == 0 ? true : FailErrno();
}

bool DeleteFile(FencedPath path) {
    NameAt at;
    if (!at.Find(path)) return FailErrno();
    OpenFileTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (NameIsOpen(table, at)) return Fail(EACCES);
    return unlinkat(at.Folder(), at.Name(), 0) == 0 ? true : FailErrno();
}

namespace {

// Copies an open file's bytes, permission bits and times over the file
// target opens (a descriptor, or -1 with errno). The target is emptied only
// after it is known to be neither the source nor a file open here, and it is
// recorded as open while it is written.
template <typename OpenTarget>
bool CopyOpened(int source, const struct stat& sourceStat, OpenTarget openTarget) {
    OpenFileTable& table = Table();
    int target;
    struct stat targetStat{};
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        target = openTarget(targetStat);
        int error = 0;
        if (target < 0) {
            error = errno;
        } else if (targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino) {
            error = EINVAL;
        } else if (table.Holds(targetStat.st_dev, targetStat.st_ino)) {
            error = EACCES;
        } else if (ftruncate(target, 0) != 0) {
            error = errno;
        }
        if (error != 0) {
            if (target >= 0) close(target);
            return Fail(error);
        }
        table.Add(targetStat.st_dev, targetStat.st_ino);
    }

    bool copied = CopyBytes(source, target);
    int error = copied ? 0 : errno;
    if (copied) {
        // Permission bits and times follow the source; a target owned by
        // someone else may refuse them, which does not undo the copy.
        (void)fchmod(target, sourceStat.st_mode & 07777);
        const timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
        (void)futimens(target, times);
    }
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        table.Remove(targetStat.st_dev, targetStat.st_ino);
        if (close(target) != 0 && copied && errno != EINTR) {
            copied = false;
            error = errno;
        }
    }
    return copied ? true : Fail(error);
}

// Opens the source of a copy: a file, not a directory.
int OpenCopySource(const FencedPath& from, struct stat& sourceStat) {
    const int source = OpenDescriptor(from, O_RDONLY, &sourceStat);
    if (source >= 0 && S_ISDIR(sourceStat.st_mode)) {
        close(source);
        errno = EISDIR;
        return -1;
    }
    return source;
}

} // namespace

bool CopyFile(FencedPath from, FencedPath to) {
    if (from.Path() == nullptr || to.Path() == nullptr) return Fail(EINVAL);
    struct stat sourceStat{};
    const int source = OpenCopySource(from, sourceStat);
    if (source < 0) return FailErrno();
    const bool copied =
        CopyOpened(source, sourceStat, [&](struct stat& st) { return OpenDescriptor(to, O_WRONLY | O_CREAT, &st); });
    const int error = LastError();
    close(source);
    return copied ? true : Fail(error);
}

bool RenameFile(FencedPath from, FencedPath to) {
    NameAt source, target;
    if (!source.Find(from) || !target.Find(to)) return FailErrno();
    OpenFileTable& table = Table();
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        if (NameIsOpen(table, source) || NameIsOpen(table, target)) return Fail(EACCES);
        if (renameat(source.Folder(), source.Name(), target.Folder(), target.Name()) == 0) return true;
        if (errno != EXDEV) return FailErrno();
    }

    // Another file system: copy beside the target, so the target is still
    // replaced in one step, then remove the source.
    struct stat sourceStat{};
    if (!StatName(source, sourceStat)) return FailErrno();
    if (!S_ISREG(sourceStat.st_mode)) return Fail(EXDEV);
    std::string sibling;
    int made = -1;
    if (!MakeSiblingName(target, sibling, made)) return false;
    close(made);
    const int input = openat(source.Folder(), source.Name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    const bool copied = input >= 0 && CopyOpened(input, sourceStat, [&](struct stat& st) {
        const int fd = openat(target.Folder(), sibling.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 && fstat(fd, &st) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    });
    if (!copied) {
        const int error = input < 0 ? errno : LastError();
        if (input >= 0) close(input);
        unlinkat(target.Folder(), sibling.c_str(), 0);
        return Fail(error);
    }
    close(input);
    std::lock_guard<std::mutex> guard(table.mutex);
    int error = 0;
    if (NameIsOpen(table, source) || NameIsOpen(table, target)) {
        error = EACCES;
    } else if (renameat(target.Folder(), sibling.c_str(), target.Folder(), target.Name()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlinkat(target.Folder(), sibling.c_str(), 0);
        return Fail(error);
    }
    return unlinkat(source.Folder(), source.Name(), 0) == 0 ? true : FailErrno();
}

bool RenameFileNoReplace(FencedPath from, FencedPath to) {
    NameAt source, target;
    if (!source.Find(from) || !target.Find(to)) return FailErrno();
    OpenFileTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (NameIsOpen(table, source)) return Fail(EACCES);
    if (!gForceNoReplaceFallback.load()) {
        if (renameat2(source.Folder(), source.Name(), target.Folder(), target.Name(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return FailErrno();
    }
    // Without the flag: link() refuses an existing name just as atomically.
    if (linkat(source.Folder(), source.Name(), target.Folder(), target.Name(), 0) != 0) return FailErrno();
    if (unlinkat(source.Folder(), source.Name(), 0) != 0) {
        const int error = errno;
        unlinkat(target.Folder(), target.Name(), 0);
        return Fail(error);
    }
    return true;
}

namespace {

// Whether a handle other than the caller's own holds the name open. Table
// lock held.
bool NameIsOpenToOthers(OpenFileTable& table, const NameAt& at, const FileHandle* const* own, size_t ownCount) {
    struct stat st{};
    if (!StatName(at, st)) return false;
    auto it = table.counts.find({st.st_dev, st.st_ino});
    if (it == table.counts.end()) return false;
    int others = it->second;
    for (size_t i = 0; i < ownCount; ++i)
        if (own[i] && own[i]->Counts(st.st_dev, st.st_ino)) --others;
    return others > 0;
}

bool ExchangeByRenamesAt(const NameAt& a, const NameAt& b) {
    struct stat st{};
    if (!StatName(a, st) || !StatName(b, st)) return FailErrno();
    const std::string aside = a.Beside((".~x" + std::to_string(getpid())).c_str());
    const int aDir = a.Folder(), bDir = b.Folder();
    if (renameat(aDir, a.Name(), aDir, aside.c_str()) != 0) return FailErrno();
    if (renameat(bDir, b.Name(), aDir, a.Name()) != 0) {
        const int error = errno;
        renameat(aDir, aside.c_str(), aDir, a.Name());
        return Fail(error);
    }
    if (renameat(aDir, aside.c_str(), bDir, b.Name()) != 0) {
        const int error = errno;
        if (renameat(aDir, a.Name(), bDir, b.Name()) == 0) renameat(aDir, aside.c_str(), aDir, a.Name());
        return Fail(error);
    }
    return true;
}

} // namespace

bool ExchangeFiles(FencedPath a, FencedPath b, const FileHandle* const* own, size_t ownCount) {
    NameAt first, second;
    if (!first.Find(a) || !second.Find(b)) return FailErrno();
    OpenFileTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (NameIsOpenToOthers(table, first, own, ownCount) || NameIsOpenToOthers(table, second, own, ownCount))
        return Fail(EACCES);
    if (renameat2(first.Folder(), first.Name(), second.Folder(), second.Name(), RENAME_EXCHANGE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return ExchangeByRenamesAt(first, second);
    return FailErrno();
}

bool ExchangeByRenames(FencedPath a, FencedPath b) {
    NameAt first, second;
    if (!first.Find(a) || !second.Find(b)) return FailErrno();
    return ExchangeByRenamesAt(first, second);
}

bool AppendRecord(const char* path, const void* bytes, size_t count) {
    if (path == nullptr || path[0] == '\0' || (bytes == nullptr && count > 0)) return Fail(EINVAL);
    const int fd = OpenRetrying(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return FailErrno();
    ssize_t written;
    do {
        written = write(fd, bytes, count);
    } while (written < 0 && errno == EINTR);
    const int error = written < 0 ? errno : ENOSPC;
    close(fd);
    if (written == static_cast<ssize_t>(count)) return true;
    return Fail(error);
}

bool RenameFileHeld(FencedPath from, FencedPath to, int fromHeld, int toHeld) {
    NameAt source, target;
    if (!source.Find(from) || !target.Find(to)) return FailErrno();
    OpenFileTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto others = [&](const NameAt& at, int held) {
        struct stat st{};
        if (!StatName(at, st)) return false;
        auto it = table.counts.find({st.st_dev, st.st_ino});
        return it != table.counts.end() && it->second > held;
    };
    if (others(source, fromHeld) || others(target, toHeld)) return Fail(EACCES);
    return renameat(source.Folder(), source.Name(), target.Folder(), target.Name()) == 0 ? true : FailErrno();
}

bool IsOpenInProcess(FencedPath path) {
    if (path.Path() == nullptr) return false;
    struct stat st{};
    if (!StatFenced(path, st)) return false;
    OpenFileTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    return table.Holds(st.st_dev, st.st_ino);
}

bool IsOutsideFence(int error) { return error == EXDEV; }

int OpenFolder(const char* path) {
    if (path == nullptr) return Fail(EINVAL), -1;
    int fd;
    do {
        fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) FailErrno();
    return fd;
}

void CloseFolder(int descriptor) {
    if (descriptor >= 0) close(descriptor);
}

namespace test_hooks {
void ForceNoReplaceFallback(bool force) { gForceNoReplaceFallback.store(force); }
void ForceFenceWalk(bool force) { gForceFenceWalk.store(force); }
void SetFenceHook(FenceHook hook) { gFenceHook.store(hook); }
} // namespace test_hooks

} // namespace vorn::platform
