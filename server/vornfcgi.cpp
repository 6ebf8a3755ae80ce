// vornfcgi: the FastCGI responder that stands in for the web server in front
// of the extension.
//
//     vornfcgi --extension FILE --socket PATH [--acceptors N]
//              [--user NAME [--group NAME]] [--socket-owner NAME]
//              [--socket-group NAME] [--socket-mode MODE]
//
// The socket is made first, as the process was started; then it becomes
// --user (with --group, else the user's own group, and the user's other
// groups), and only then loads the extension: no page, library or registry
// read runs with the rights it started with. Started as root, it refuses to
// run without --user (--user root runs the pages as root, asked for in so
// many words). A unix socket is given to --socket-owner and --socket-group
// (with --user: that user and group) and made mode --socket-mode (octal;
// with --user 0660, else as the umask leaves it).
//
// A listening socket handed over as systemd hands it (descriptor 3,
// LISTEN_FDS=1 and LISTEN_PID this process) is served in place of --socket,
// which then only names it; such a socket outlives the process. Readiness is
// told to systemd (READY=1 on $NOTIFY_SOCKET) once the socket is served.
//
// SIGHUP reloads: the program at the path it was started by (a new one, after
// an upgrade) is started again on the same socket; once it serves, this one
// takes no more connections, hands its kept connections on to it as each
// comes idle, lets its running pages end and ends, while requests that come
// meanwhile wait in the socket's queue for the new one, which reads the
// registry again and loads the extension afresh. Should the
// new one not start, this one serves on. SIGINT or SIGTERM stop: the running
// pages end first; a socket of its own is removed, one handed to it is left
// to the next process, with the requests waiting in its queue. SIGUSR1,
// SIGUSR2 and SIGPIPE are ignored.
#include <arpa/inet.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/base/ProductVersion.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"
#include "server/RequestBody.h"
#include "server/Responder.h"

extern char** environ;

namespace {

int Usage() {
    std::fprintf(stderr, "usage: vornfcgi --extension FILE --socket PATH [--acceptors N] [--user NAME [--group NAME]]\n"
                         "                [--socket-owner NAME] [--socket-group NAME] [--socket-mode MODE]\n"
                         "       (--socket may be left out where a listening socket is handed over)\n");
    return 2;
}

struct Options {
    const char* extensionPath = nullptr;
    const char* socketPath = nullptr;
    int acceptors = 32;
    const char* user = nullptr;
    const char* group = nullptr;
    const char* socketOwner = nullptr;
    const char* socketGroup = nullptr;
    const char* socketMode = nullptr;
};

bool ParseOptions(int argc, char** argv, bool handed, Options* options) {
    struct Named {
        const char* name;
        const char** value;
    } const texts[] = {{"--extension", &options->extensionPath}, {"--socket", &options->socketPath},
                       {"--user", &options->user},                {"--group", &options->group},
                       {"--socket-owner", &options->socketOwner}, {"--socket-group", &options->socketGroup},
                       {"--socket-mode", &options->socketMode}};
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const char* value = argv[i + 1];
        bool known = false;
        for (const Named& option : texts) {
            if (std::strcmp(argv[i], option.name) != 0) continue;
            *option.value = value;
            known = true;
        }
        if (std::strcmp(argv[i], "--acceptors") == 0) {
            options->acceptors = std::atoi(value);
            if (options->acceptors < 1 || options->acceptors > 4096) return false;
            known = true;
        }
        if (!known) return false;
    }
    return options->extensionPath && (options->socketPath || handed) && (!options->group || options->user);
}

// Who the pages run as and whom the socket is given to, resolved before
// anything is made; -1 where the process's own stays.
struct Identities {
    uid_t user = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    std::string userName;
    uid_t socketOwner = static_cast<uid_t>(-1);
    gid_t socketGroup = static_cast<gid_t>(-1);
    mode_t socketMode = 0;
    bool modeGiven = false;
};

bool FindUser(const char* name, uid_t* uid, gid_t* gid, std::string* canonical) {
    if (passwd* entry = getpwnam(name)) {
        *uid = entry->pw_uid;
        if (gid) *gid = entry->pw_gid;
        if (canonical) *canonical = entry->pw_name;
        return true;
    }
    std::fprintf(stderr, "vornfcgi: no user %s\n", name);
    return false;
}

bool FindGroup(const char* name, gid_t* gid) {
    if (group* entry = getgrnam(name)) {
        *gid = entry->gr_gid;
        return true;
    }
    std::fprintf(stderr, "vornfcgi: no group %s\n", name);
    return false;
}

// A unix socket is a path; "host:port" or ":port" is TCP.
bool IsUnixSocket(const char* path) { return std::strchr(path, ':') == nullptr; }

bool Resolve(const Options& options, Identities* ids) {
    if (options.user) {
        if (!FindUser(options.user, &ids->user, &ids->group, &ids->userName)) return false;
        if (options.group && !FindGroup(options.group, &ids->group)) return false;
        ids->socketOwner = ids->user;
        ids->socketGroup = ids->group;
        ids->socketMode = 0660;
        ids->modeGiven = true;
    } else if (geteuid() == 0) {
        std::fprintf(stderr, "vornfcgi: started as root, it will not run pages as root: give --user NAME "
                             "(--user root runs them as root)\n");
        return false;
    }
    if (options.socketOwner && !FindUser(options.socketOwner, &ids->socketOwner, nullptr, nullptr)) return false;
    if (options.socketGroup && !FindGroup(options.socketGroup, &ids->socketGroup)) return false;
    if (options.socketMode) {
        char* end = nullptr;
        unsigned long mode = std::strtoul(options.socketMode, &end, 8);
        if (!options.socketMode[0] || *end || mode > 0777) {
            std::fprintf(stderr, "vornfcgi: --socket-mode %s: not an octal mode\n", options.socketMode);
            return false;
        }
        ids->socketMode = static_cast<mode_t>(mode);
        ids->modeGiven = true;
    }
    if ((options.socketOwner || options.socketGroup || options.socketMode) && options.socketPath &&
        !IsUnixSocket(options.socketPath)) {
        std::fprintf(stderr, "vornfcgi: --socket-owner, --socket-group and --socket-mode need a unix socket\n");
        return false;
    }
    return true;
}

// Made private to this process, then given away: no other user can reach
// it between its making and its mode.
int OpenSocket(const char* path, const Identities& ids) {
    bool unixSocket = IsUnixSocket(path);
    if (unixSocket) unlink(path);
    mode_t umasked = umask(0177);
    int listenSocket = FCGX_OpenSocket(path, 1024);
    umask(umasked);
    if (listenSocket < 0) {
        std::fprintf(stderr, "vornfcgi: cannot listen on %s\n", path);
        return -1;
    }
    if (!unixSocket) return listenSocket;
    mode_t mode = ids.modeGiven ? ids.socketMode : (0777 & ~umasked);
    if ((ids.socketOwner != static_cast<uid_t>(-1) || ids.socketGroup != static_cast<gid_t>(-1)) &&
        chown(path, ids.socketOwner, ids.socketGroup) != 0) {
        std::fprintf(stderr, "vornfcgi: cannot give %s to its owner and group: %s\n", path, std::strerror(errno));
    } else if (chmod(path, mode) == 0) {
        return listenSocket;
    } else {
        std::fprintf(stderr, "vornfcgi: cannot set the mode of %s: %s\n", path, std::strerror(errno));
    }
    close(listenSocket);
    unlink(path);
    return -1;
}

// Becomes the pages' user for good: groups first, while it still may.
bool DropPrivileges(const Identities& ids) {
    if (ids.user == static_cast<uid_t>(-1)) return true;
    if (getuid() == ids.user && geteuid() == ids.user && getgid() == ids.group && getegid() == ids.group)
        return true;
    if (initgroups(ids.userName.c_str(), ids.group) != 0 || setgid(ids.group) != 0 || setuid(ids.user) != 0) {
        std::fprintf(stderr, "vornfcgi: cannot become user %s: %s\n", ids.userName.c_str(), std::strerror(errno));
        return false;
    }
    if (ids.user != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        std::fprintf(stderr, "vornfcgi: could take root back after becoming %s\n", ids.userName.c_str());
        return false;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The leak check reads the threads through ptrace, which a process that
    // changed its user refuses until it is made dumpable again.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
    return true;
}

// What the pages will see of the registry, said once as the responder
// starts, as the pages' user reads it: a missing or unreadable file, each
// line that is not read.
void CheckRegistry() {
    const char* path = vorn::platform::RegistryFilePath();
    struct stat info {};
    if (stat(path, &info) != 0 && errno == ENOENT) {
        std::fprintf(stderr, "vornfcgi: the registry file %s does not exist: every page will answer "
                             "\"Configuration Error: vornroot is not defined\"\n", path);
        return;
    }
    std::vector<vorn::platform::RegistryProblem> problems;
    if (!vorn::platform::RegistryCheck(problems)) {
        std::fprintf(stderr, "vornfcgi: cannot read the registry file %s: %s\n", path,
                     std::strerror(vorn::platform::LastError()));
        return;
    }
    for (const vorn::platform::RegistryProblem& problem : problems)
        std::fprintf(stderr, "vornfcgi: %s line %lld is not read: %s\n", path,
                     static_cast<long long>(problem.line), problem.reason);
}

// Each acceptor holds a descriptor, beside those the requests open: as
// many as the open-file limit allows, raised as far as it may be.
int RaiseFileLimit(int acceptors) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return acceptors;
    rlim_t wanted = static_cast<rlim_t>(acceptors) + 1024;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    uint64_t limit = files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(files.rlim_cur);
    int32_t allowed = vorn::server::Responder::AcceptorsWithin(acceptors, limit);
    if (allowed < acceptors)
        std::fprintf(stderr, "vornfcgi: %d acceptors asked for, %d taken: the open-file limit is %llu\n",
                     acceptors, allowed, static_cast<unsigned long long>(limit));
    return allowed;
}

// Request bodies and answers past memory wait in the temporary folder: one
// the pages' user cannot write turns every upload away, said at start.
void CheckTemporaryFolder() {
    int fd = vorn::server::MakeTemporaryFile();
    if (fd >= 0) {
        close(fd);
        return;
    }
    int error = errno;
    passwd* self = getpwuid(geteuid());
    std::string user = self ? self->pw_name : std::to_string(geteuid());
    std::fprintf(stderr, "vornfcgi: cannot write temporary files in %s as user %s: %s; uploads and large answers "
                         "will answer 503 (set TMPDIR to a folder that user may write)\n",
                 vorn::server::TemporaryFolder(), user.c_str(), std::strerror(error));
}

// What systemd asks of the process that serves: readiness and its changes,
// one datagram on $NOTIFY_SOCKET (a path, or an abstract name after '@').
std::string gNotifySocket;

void Notify(const std::string& state) {
    const std::string& path = gNotifySocket;
    sockaddr_un address{};
    if (path.size() < 2 || path.size() >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@') address.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
    close(fd);
}

// The successor's readiness goes to the process that started it, through
// the socket VORN_READY_FD names, instead of systemd: that one tells
// systemd who serves now, then hands its kept connections on through the
// same socket as they come idle.
constexpr const char* kReadyVariable = "VORN_READY_FD";
constexpr int kHandedSocket = 3; // where systemd puts the first socket it hands over
constexpr int kHandedReady = 4;
int gStarter = -1; // the socket to the process that started this one

void TellReady() {
    if (gStarter < 0) return Notify("READY=1");
    char ready = 'R';
    while (write(gStarter, &ready, 1) < 0 && errno == EINTR) {
    }
}

// The socket to serve: the one handed over (systemd's way), else one made at
// --socket. handed: it outlives the process, which neither made nor removes it.
struct Listener {
    int fd = -1;
    bool handed = false;
    std::string name;
};

// 1: a socket was handed over (as descriptor 3), 0: none, -1: the handing
// is wrong (said). The variables go: nothing the pages start sees them.
int TakeHandedSocket(Listener* listener) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    bool ours = pid && count && std::strtoll(pid, nullptr, 10) == static_cast<long long>(getpid());
    int fds = ours ? std::atoi(count) : 0;
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
    if (const char* ready = std::getenv(kReadyVariable)) {
        if (ours) gStarter = std::atoi(ready);
        unsetenv(kReadyVariable);
    }
    if (gStarter >= 0) fcntl(gStarter, F_SETFD, FD_CLOEXEC);
    if (!ours) return 0;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (fds != 1 || getsockopt(kHandedSocket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
        std::fprintf(stderr, "vornfcgi: what was handed over (LISTEN_FDS=%d) is not one listening socket at "
                             "descriptor 3\n", fds);
        return -1;
    }
    fcntl(kHandedSocket, F_SETFD, FD_CLOEXEC);
    listener->fd = kHandedSocket;
    listener->handed = true;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char text[INET6_ADDRSTRLEN + 8] = "";
    if (getsockname(kHandedSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        if (address.ss_family == AF_UNIX) {
            auto* local = reinterpret_cast<sockaddr_un*>(&address);
            listener->name = length > offsetof(sockaddr_un, sun_path) && local->sun_path[0] ? local->sun_path : "";
        } else if (address.ss_family == AF_INET) {
            auto* ip = reinterpret_cast<sockaddr_in*>(&address);
            inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text);
            listener->name = std::string(text) + ":" + std::to_string(ntohs(ip->sin_port));
        }
    }
    if (listener->name.empty()) listener->name = "the socket handed over";
    return 1;
}

// How the process was started, to start it again on a reload: the program
// by the path it was started by (so an upgrade's new file is the one run),
// its arguments, and what it took from its environment.
struct Successor {
    std::string program;
    std::vector<std::string> arguments;
    std::string tunables; // GLIBC_TUNABLES, read as it started
};

Successor Remember(int argc, char** argv) {
    Successor successor;
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        program = "/proc/self/exe";
        char resolved[4096];
        ssize_t n = readlink(program.c_str(), resolved, sizeof resolved - 1);
        if (n > 0) program.assign(resolved, static_cast<size_t>(n));
    } else if (program[0] != '/') {
        char here[4096];
        if (getcwd(here, sizeof here)) program = std::string(here) + "/" + program;
    }
    successor.program = program;
    for (int i = 0; i < argc; ++i) successor.arguments.emplace_back(argv[i]);
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) successor.tunables = tunables;
    return successor;
}

// Starts the successor on the listening socket; once it serves, systemd is
// told that it is the main process now. The socket to it that takes kept
// connections on, or -1 (said) when it did not come up: this one serves on.
int HandOver(const Successor& successor, int listenSocket) {
    Notify("RELOADING=1");
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        std::string entry = *variable;
        if (entry.rfind("LISTEN_", 0) != 0 && entry.rfind("NOTIFY_SOCKET=", 0) != 0 &&
            entry.rfind("GLIBC_TUNABLES=", 0) != 0 && entry.rfind(kReadyVariable, 0) != 0)
            environment.push_back(entry);
    }
    if (!gNotifySocket.empty()) environment.push_back("NOTIFY_SOCKET=" + gNotifySocket);
    if (!successor.tunables.empty()) environment.push_back("GLIBC_TUNABLES=" + successor.tunables);
    environment.push_back("LISTEN_FDS=1");
    environment.push_back(std::string(kReadyVariable) + "=" + std::to_string(kHandedReady));
    // The child writes its own pid here: after the fork only what is safe
    // in a copy of a threaded process may run.
    std::string pidEntry = "LISTEN_PID=" + std::string(20, '\0');
    std::vector<char*> envp, args;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(pidEntry.data());
    envp.push_back(nullptr);
    for (const std::string& argument : successor.arguments) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    int ready[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ready) != 0) {
        std::fprintf(stderr, "vornfcgi: the reload failed: %s; serving on\n", std::strerror(errno));
        Notify("READY=1");
        return -1;
    }
    // Above the descriptors the child moves them to.
    int socketCopy = fcntl(listenSocket, F_DUPFD_CLOEXEC, 10);
    int readyCopy = fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
    close(ready[1]);
    pid_t child = socketCopy >= 0 && readyCopy >= 0 ? fork() : -1;
    if (child == 0) {
        char* digits = pidEntry.data() + std::strlen("LISTEN_PID=");
        char reversed[20];
        int n = 0;
        for (unsigned long pid = static_cast<unsigned long>(getpid()); n == 0 || pid; pid /= 10)
            reversed[n++] = static_cast<char>('0' + pid % 10);
        for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(socketCopy, kHandedSocket) < 0 || dup2(readyCopy, kHandedReady) < 0) _exit(127);
        execve(successor.program.c_str(), args.data(), envp.data());
        _exit(127);
    }
    if (socketCopy >= 0) close(socketCopy);
    if (readyCopy >= 0) close(readyCopy);
    char told = 0;
    if (child > 0) {
        // Starting may take a while on a loaded machine: a minute at most.
        pollfd wait{ready[0], POLLIN, 0};
        if (poll(&wait, 1, 60000) > 0 && read(ready[0], &told, 1) != 1) told = 0;
    }
    if (told == 'R') {
        std::fprintf(stderr, "vornfcgi: reloaded: process %d serves now; this one ends once its pages have\n",
                     static_cast<int>(child));
        Notify("MAINPID=" + std::to_string(child) + "\nREADY=1");
        return ready[0];
    }
    close(ready[0]);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    std::fprintf(stderr, "vornfcgi: the reload failed: %s did not start; serving on\n", successor.program.c_str());
    Notify("READY=1");
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    Successor successor = Remember(argc, argv);
    if (const char* notify = std::getenv("NOTIFY_SOCKET")) gNotifySocket = notify;
    unsetenv("NOTIFY_SOCKET");
    Listener listener;
    int handed = TakeHandedSocket(&listener);
    if (handed < 0) return 2;
    Options options;
    if (!ParseOptions(argc, argv, handed == 1, &options)) return Usage();
    const char* extensionPath = options.extensionPath;
    int acceptors = options.acceptors;
    Identities ids;
    if (!Resolve(options, &ids)) return 2;
    acceptors = RaiseFileLimit(acceptors);

    // A peer that went away fails the write instead of ending the process,
    // and the signals it acts on are taken by this thread alone: a blocked
    // accept in another thread would never see them. Those it has no use for
    // end nothing.
    for (int ignored : {SIGPIPE, SIGUSR1, SIGUSR2}) signal(ignored, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    for (int taken : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, taken);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Every request builds and frees its tables: memory freed at the top of
    // the heap is kept for the next request instead of going back to the
    // system and faulting in again.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    // The C library read its tunables as the process started (serve.sh sizes
    // its per-thread cache there); scripts, and what they start, do not see them.
    unsetenv("GLIBC_TUNABLES");

    // The extension reads tables through views of their files, under this
    // process's guard: it is installed before the extension is loaded, and
    // outlives it.
    vorn::platform::InstallBusErrorGuard();
    if (FCGX_Init() != 0) {
        std::fprintf(stderr, "vornfcgi: the FastCGI library did not start\n");
        return 1;
    }
    if (!listener.handed) {
        listener.fd = OpenSocket(options.socketPath, ids);
        if (listener.fd < 0) return 1;
        listener.name = options.socketPath;
    } else if (options.socketPath) {
        listener.name = options.socketPath;
    }
    // A socket of its own is removed as it ends, unless a successor took it.
    std::string ownPath = !listener.handed && IsUnixSocket(options.socketPath) ? options.socketPath : "";
    auto giveUp = [&] {
        close(listener.fd);
        if (!ownPath.empty()) unlink(ownPath.c_str());
        return 1;
    };
    if (!DropPrivileges(ids)) return giveUp();
    CheckRegistry();
    CheckTemporaryFolder();
    vorn::server::Extension extension;
    std::string error;
    if (!extension.Load(extensionPath, &error)) {
        std::fprintf(stderr, "vornfcgi: %s\n", error.c_str());
        return giveUp();
    }
    vorn::platform::ISAPIVersionInfo version{};
    if (!extension.getVersion(&version)) {
        std::fprintf(stderr, "vornfcgi: the extension did not start\n");
        return giveUp();
    }
    bool stopped = false;
    {
        vorn::server::Responder responder(&extension, listener.fd, acceptors);
        if (!responder.Start(&error)) {
            std::fprintf(stderr, "vornfcgi: %s\n", error.c_str());
            return giveUp();
        }
        std::fprintf(stderr, "vornfcgi: %s %s on %s\n", vorn::kProductName, vorn::kProductVersion,
                     listener.name.c_str());
        std::fflush(stderr);
        TellReady();
        // The kept connections of the process that started this one, as it
        // hands them on.
        std::thread adopting;
        if (gStarter >= 0)
            adopting = std::thread([&responder] {
                for (int fd; (fd = vorn::platform::ReceiveDescriptor(gStarter)) >= 0;) responder.Adopt(fd);
            });
        int handOn = -1;
        for (;;) {
            int signalNumber = 0;
            if (sigwait(&signals, &signalNumber) != 0) continue;
            if (signalNumber != SIGHUP) break;
            if ((handOn = HandOver(successor, listener.fd)) >= 0) break;
        }
        bool handedOver = handOn >= 0;
        if (adopting.joinable()) {
            shutdown(gStarter, SHUT_RDWR);
            adopting.join();
            close(gStarter);
            gStarter = -1;
        }
        if (!handedOver) Notify("STOPPING=1");
        // A socket that goes on to another process keeps what waits in it.
        stopped = listener.handed || handedOver ? responder.Retire(handOn) : responder.Stop();
        if (handedOver) close(handOn);
        close(listener.fd);
        if (!handedOver && !ownPath.empty()) unlink(ownPath.c_str());
        if (!stopped) {
            std::fprintf(stderr, "vornfcgi: a request did not end; the extension stays loaded\n");
            std::fflush(stderr);
            _exit(3);
        }
    }
    extension.Unload();
    return 0;
}
