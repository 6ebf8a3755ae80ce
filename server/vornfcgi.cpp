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
// Runs until SIGINT or SIGTERM, then stops the extension (running requests
// end first) and removes the socket.
#include <fcgiapp.h>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/base/ProductVersion.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "server/Responder.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: vornfcgi --extension FILE --socket PATH [--acceptors N] [--user NAME [--group NAME]]\n"
                         "                [--socket-owner NAME] [--socket-group NAME] [--socket-mode MODE]\n");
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

bool ParseOptions(int argc, char** argv, Options* options) {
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
    return options->extensionPath && options->socketPath && (!options->group || options->user);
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
    if ((options.socketOwner || options.socketGroup || options.socketMode) && !IsUnixSocket(options.socketPath)) {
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

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) return Usage();
    const char* extensionPath = options.extensionPath;
    const char* socketPath = options.socketPath;
    int acceptors = options.acceptors;
    Identities ids;
    if (!Resolve(options, &ids)) return 2;

    // Each acceptor holds a descriptor, beside those the requests open: as
    // many as the open-file limit allows, raised as far as it may be.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        rlim_t wanted = static_cast<rlim_t>(acceptors) + 1024;
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
            rlimit raised = files;
            raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
        }
        uint64_t limit = files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(files.rlim_cur);
        int32_t allowed = vorn::server::Responder::AcceptorsWithin(acceptors, limit);
        if (allowed < acceptors) {
            std::fprintf(stderr, "vornfcgi: %d acceptors asked for, %d taken: the open-file limit is %llu\n",
                         acceptors, allowed, static_cast<unsigned long long>(limit));
            acceptors = allowed;
        }
    }

    // A peer that went away fails the write instead of ending the process, and
    // the stop signals are taken by this thread alone: a blocked accept in
    // another thread would never see them.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
    int listenSocket = OpenSocket(socketPath, ids);
    if (listenSocket < 0) return 1;
    auto giveUp = [&] {
        close(listenSocket);
        if (IsUnixSocket(socketPath)) unlink(socketPath);
        return 1;
    };
    if (!DropPrivileges(ids)) return giveUp();
    CheckRegistry();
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
        vorn::server::Responder responder(&extension, listenSocket, acceptors);
        if (!responder.Start(&error)) {
            std::fprintf(stderr, "vornfcgi: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "vornfcgi: %s %s on %s\n", vorn::kProductName, vorn::kProductVersion, socketPath);
        int signalNumber = 0;
        while (sigwait(&stopSignals, &signalNumber) != 0) {
        }
        stopped = responder.Stop();
        close(listenSocket);
        unlink(socketPath);
        if (!stopped) {
            std::fprintf(stderr, "vornfcgi: a request did not end; the extension stays loaded\n");
            std::fflush(stderr);
            _exit(3);
        }
    }
    extension.Unload();
    return 0;
}
