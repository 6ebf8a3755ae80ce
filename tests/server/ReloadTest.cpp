// vornfcgi as an operator runs it: each signal with a page in flight, and a
// restart and a reload under load on a socket that outlives the process
// (handed over by systemd-socket-activate, as systemd hands it).
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/PlatformTestSupport.h"
#include "tests/server/ServerSupport.h"
#include "tests/tools/LoadedProgram.h"

extern char** environ;

namespace vorn::server::test {
namespace {

using platform::test::ReadText;
using platform::test::WriteText;

// A page that notes in the data folder that it runs, then runs a while.
const char kSlow[] = R"(.global i
.segment main entry
    pushc "running.txt"
    pushc "|"
    pushc "running"
    export
    storegi i, 0
again:
    incg i, 1
    cmpgi i, 15000000
    jmp_lt again
    pushc "slow and whole"
    out
.end
)";

// A file of /proc, read by system calls: its process may end meanwhile.
std::string ProcText(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// What a page wrote, from the records of its reply; "" when none came whole.
std::string PageText(const std::string& reply) {
    std::string out;
    for (size_t at = 0; at + 8 <= reply.size();) {
        size_t length = static_cast<unsigned char>(reply[at + 4]) << 8 | static_cast<unsigned char>(reply[at + 5]);
        if (reply[at + 1] == 6) out += reply.substr(at + 8, length);
        at += 8 + length + static_cast<unsigned char>(reply[at + 6]);
    }
    size_t body = out.find("\r\n\r\n");
    return body == std::string::npos ? "" : out.substr(body + 4);
}

bool Alive(pid_t pid) {
    std::string status = ProcText("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

// The pages, the data folder and the registry, where the pages' user
// (www-data, under root) reaches them whatever the caller's TMPDIR.
struct Site {
    Site() {
        chmod(base.c_str(), 0755);
        mkdir(root.c_str(), 0755);
        mkdir(data.c_str(), 0755);
        mkdir(temporary.c_str(), 0700);
        if (geteuid() == 0) {
            EXPECT_EQ(system(("chown www-data: '" + data + "' '" + temporary + "'").c_str()), 0);
        }
        for (auto [name, source] : {std::pair{"hello.vrc", ".segment main entry\n pushc \"Hello\"\n out\n.end\n"},
                                    std::pair{"slow.vrc", kSlow}}) {
            vorn::test::Bytes bytes = vorn::test::Assembled(source);
            WriteText(root + "/" + name, std::string(bytes.begin(), bytes.end()));
        }
        WriteText(registry, "[SOFTWARE\\Vorn\\Vorn Tevrona NT\\Configuration]\nvornroot = " + root +
                                "\ndatadir = " + data + "\n");
        // Where the responder tells its state, as systemd listens for it.
        notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        chmod(notifyPath.c_str(), 0666);
    }
    ~Site() {
        // Whatever still serves the site's socket after a failed check goes
        // with it (it would hold the test's output open).
        for (pid_t pid : Serving()) kill(pid, SIGKILL);
        close(notify);
        // A responder an assertion left running may still make its socket.
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    // What the responder told so far, one message after another.
    std::string Told() {
        char message[4096];
        for (ssize_t n; (n = recv(notify, message, sizeof message, 0)) > 0;)
            told += (told.empty() ? "" : "|") + std::string(message, static_cast<size_t>(n));
        return told;
    }

    // The page's output, or "" when no answer came.
    std::string Ask(const std::string& page, int milliseconds = 30000) const {
        int fd = Connect(socket, 0);
        if (fd < 0) return "";
        SendAll(fd, Request({{"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/" + page},
                             {"PATH_TRANSLATED", root + "/" + page}, {"SERVER_NAME", "reload"},
                             {"SERVER_PORT", "80"}, {"SERVER_PROTOCOL", "HTTP/1.1"}}));
        std::string reply = ReadAll(fd, milliseconds);
        close(fd);
        return PageText(reply);
    }

    // A request on a kept connection (the web server's way): the page's
    // output; *closed when the responder closed the connection.
    std::string AskKept(int fd, const std::string& page, bool* closed) const {
        *closed = false;
        if (!SendAll(fd, Begin(1, true) +
                             Record(4, Params({{"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/" + page},
                                               {"PATH_TRANSLATED", root + "/" + page}, {"SERVER_NAME", "reload"},
                                               {"SERVER_PORT", "80"}, {"SERVER_PROTOCOL", "HTTP/1.1"}})) +
                             Record(4, "") + Record(5, "")))
            return "";
        std::string reply;
        for (int i = 0; i < 12 && !*closed && PageText(reply).empty(); ++i) reply += ReplyOnKept(fd, closed);
        return PageText(reply);
    }

    // Starts the slow page on a thread of its own; returns once it runs.
    std::thread Slow(std::string* answer) const {
        unlink((data + "/running.txt").c_str());
        std::thread page([this, answer] { *answer = Ask("slow.vrc"); });
        for (int i = 0; i < 3000 && access((data + "/running.txt").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(access((data + "/running.txt").c_str(), F_OK), 0) << "the slow page did not start";
        return page;
    }

    // A shell command line starting the responder (exec'd: its pid is the
    // shell's) with the site's registry and temporary folder.
    std::string Command(const std::string& program, const std::string& prefix = "exec") const {
        return prefix + " '" + program + "' --extension '" VORN_BUILD_ROOT "/host/libVornVMIIS.so' --socket '" +
               socket + "'" + (geteuid() == 0 ? " --user www-data" : "") + " 2>>'" + log + "'";
    }

    pid_t Spawn(const std::vector<std::string>& argv) const {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env = {"VORN_REGISTRY=" + registry, "TMPDIR=" + temporary, "NOTIFY_SOCKET=" + notifyPath,
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        return posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) == 0 ? pid : -1;
    }

    // The processes serving this site's socket.
    std::vector<pid_t> Serving() const {
        std::vector<pid_t> found;
        DIR* proc = opendir("/proc");
        while (dirent* entry = proc ? readdir(proc) : nullptr) {
            pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::string line = ProcText("/proc/" + std::string(entry->d_name) + "/cmdline");
            if (line.find("vornfcgi") != std::string::npos && line.find(socket) != std::string::npos &&
                line.find("bash") == std::string::npos && Alive(pid))
                found.push_back(pid);
        }
        if (proc) closedir(proc);
        return found;
    }

    // Waits until exactly one other process than `old` serves, and the socket
    // takes connections (a process just started may not listen yet); its pid.
    pid_t AwaitServing(pid_t old = 0) const {
        for (int i = 0; i < 3000; ++i) {
            std::vector<pid_t> now = Serving();
            int probe = now.size() == 1 && now[0] != old ? Connect(socket, 0) : -1;
            if (probe >= 0) close(probe);
            if (probe >= 0) return now[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string base = [] {
        std::string pattern = "/tmp/vorn-reload-XXXXXX";
        return mkdtemp(pattern.data()) ? pattern : std::string();
    }();
    std::string root = base + "/www", data = base + "/data", temporary = base + "/tmp";
    std::string registry = base + "/registry.conf", socket = base + "/s.sock", log = base + "/log";
    std::string notifyPath = base + "/notify", told;
    int notify = -1;
};

int Ended(pid_t pid, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}


// Each signal an operator or a tool may send, with a page running: the page's
// answer comes whole every time; after it the responder serves on, has been
// replaced by a new process on the same socket, or has stopped.
TEST(Reload, EachSignalWithAPageInFlight) {
    enum class After { ServesOn, Replaced, Stopped };
    const struct {
        const char* what;
        int signal;
        bool programGone; // the program's file is removed before the signal
        After after;
        const char* said;
        std::string told; // to systemd, from start to stop (NEXT: the new process's pid)
    } rows[] = {
        {"HUP reloads", SIGHUP, false, After::Replaced, "this one ends once its pages have",
         "READY=1|RELOADING=1|MAINPID=NEXT\nREADY=1|STOPPING=1"},
        {"HUP without a program to start", SIGHUP, true, After::ServesOn, "vornfcgi: the reload failed: ",
         "READY=1|RELOADING=1|READY=1|STOPPING=1"},
        {"USR1", SIGUSR1, false, After::ServesOn, nullptr, "READY=1|STOPPING=1"},
        {"USR2", SIGUSR2, false, After::ServesOn, nullptr, "READY=1|STOPPING=1"},
        {"PIPE", SIGPIPE, false, After::ServesOn, nullptr, "READY=1|STOPPING=1"},
        {"TERM", SIGTERM, false, After::Stopped, nullptr, "READY=1|STOPPING=1"},
        {"INT", SIGINT, false, After::Stopped, nullptr, "READY=1|STOPPING=1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Site site;
        std::string program = VORN_BUILD_ROOT "/server/vornfcgi";
        if (row.programGone) {
            program = site.base + "/vornfcgi";
            std::filesystem::copy_file(VORN_BUILD_ROOT "/server/vornfcgi", program);
        }
        pid_t responder = site.Spawn({"bash", "-c", site.Command(program)});
        ASSERT_GT(responder, 0);
        ASSERT_EQ(site.AwaitServing(), responder) << ReadText(site.log);
        // Ready is told once it serves: a request right after is answered.
        for (int i = 0; i < 3000 && site.Told().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(site.Told(), "READY=1");
        ASSERT_EQ(site.Ask("hello.vrc"), "Hello") << ReadText(site.log);
        // The reload reads the registry again: a line the first start had
        // not is said by the new process.
        WriteText(site.registry, ReadText(site.registry) + "a line added for the reload\n");
        if (row.programGone) unlink(program.c_str());
        std::string answer;
        std::thread page = site.Slow(&answer);
        kill(responder, row.signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string later = row.after == After::Stopped ? "" : site.Ask("hello.vrc");
        page.join();
        EXPECT_EQ(answer, "slow and whole");
        EXPECT_EQ(later, row.after == After::Stopped ? "" : "Hello");
        std::string said = ReadText(site.log);
        std::string told = row.told;
        switch (row.after) {
        case After::ServesOn:
            EXPECT_TRUE(Alive(responder));
            EXPECT_EQ(site.Serving(), std::vector<pid_t>{responder});
            EXPECT_EQ(site.Ask("hello.vrc"), "Hello");
            kill(responder, SIGTERM);
            EXPECT_EQ(Ended(responder, 60), 0);
            break;
        case After::Replaced: {
            EXPECT_EQ(Ended(responder, 60), 0) << "the old one ends once its page has";
            pid_t next = site.AwaitServing(responder);
            ASSERT_GT(next, 0);
            EXPECT_EQ(site.Ask("hello.vrc"), "Hello");
            said = ReadText(site.log);
            told.replace(told.find("NEXT"), 4, std::to_string(next));
            EXPECT_NE(said.find("line 4 is not read"), std::string::npos) << said;
            EXPECT_NE(said.find("vornfcgi: reloaded: process " + std::to_string(next) + " serves now"),
                      std::string::npos)
                << said;
            kill(next, SIGTERM);
            for (int i = 0; i < 6000 && Alive(next); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(Alive(next));
            break;
        }
        case After::Stopped:
            EXPECT_EQ(Ended(responder, 60), 0);
            EXPECT_EQ(Connect(site.socket, 0), -1) << "nobody listens";
            break;
        }
        if (row.said) {
            EXPECT_NE(said.find(row.said), std::string::npos) << said;
        }
        EXPECT_EQ(site.Told(), told);
        EXPECT_EQ(said.find("ERROR: AddressSanitizer"), std::string::npos) << said;
    }
}

// Two clients and a slow page on a socket that systemd-socket-activate
// hands over and keeps: the responder restarted (a stop, then a new process
// on the same socket) and reloaded while they run loses no request.
TEST(Reload, ARestartAndAReloadUnderLoadLoseNoRequest) {
    Site site;
    // Started again when the test asks for it, as systemd restarts a unit:
    // each start is handed the socket the activation made. A reload's new
    // process is the old one's: the loop ends with the old one.
    std::string again = site.base + "/again";
    std::string loop = "while :; do (export LISTEN_PID=$BASHPID; " +
                       site.Command(VORN_BUILD_ROOT "/server/vornfcgi") + "); [ -e '" + again + "' ] || break; rm -f '" +
                       again + "'; done";
    pid_t activation = site.Spawn({"systemd-socket-activate", "-l", site.socket, "-E", "VORN_REGISTRY",
                                   "-E", "TMPDIR", "bash", "-c", loop});
    ASSERT_GT(activation, 0);
    // The socket is made before it listens: only a connection tells. The
    // first one starts the responder; the next wait in the queue meanwhile.
    for (int i = 0; i < 500; ++i) {
        int probe = Connect(site.socket, 0);
        if (probe >= 0) {
            close(probe);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(site.Ask("hello.vrc"), "Hello") << ReadText(site.log);
    pid_t serving = site.AwaitServing();
    ASSERT_GT(serving, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, lost{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i)
        clients.emplace_back([&] {
            while (!stop) (site.Ask("hello.vrc") == "Hello" ? served : lost)++;
        });
    const struct {
        const char* what;
        int signal;
    } steps[] = {{"a restart", SIGTERM}, {"a reload", SIGHUP}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        int before = served;
        std::string answer;
        std::thread page = site.Slow(&answer);
        if (step.signal == SIGTERM) WriteText(again, "");
        kill(serving, step.signal);
        pid_t next = site.AwaitServing(serving);
        page.join();
        EXPECT_EQ(answer, "slow and whole");
        EXPECT_GT(next, 0) << ReadText(site.log);
        if (next <= 0) break;
        serving = next;
        for (int i = 0; i < 3000 && served < before + 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(served, before + 50) << "the new process serves";
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(lost.load(), 0) << "of " << served.load() << " requests\n" << ReadText(site.log);
    kill(serving, SIGTERM);
    for (int i = 0; i < 6000 && Alive(serving); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Alive(serving));
    Ended(activation, 60);
    std::string said = ReadText(site.log);
    EXPECT_EQ(said.find("ERROR: AddressSanitizer"), std::string::npos) << said;
}

// The web server's kept connections, one idle and one with a page running
// as the reload comes: each goes on to the new process, which answers the
// next request sent on it (closed instead, a request the web server sends
// on it at that moment would be lost).
TEST(Reload, KeptConnectionsGoOnToTheNextProcess) {
    const struct {
        const char* what;
        bool running; // a page runs on it as the reload comes
    } rows[] = {{"idle", false}, {"a page running", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Site site;
        pid_t responder = site.Spawn({"bash", "-c", site.Command(VORN_BUILD_ROOT "/server/vornfcgi")});
        ASSERT_GT(responder, 0);
        ASSERT_EQ(site.AwaitServing(), responder) << ReadText(site.log);
        int kept = Connect(site.socket, 0);
        ASSERT_GE(kept, 0);
        bool closed = false;
        EXPECT_EQ(site.AskKept(kept, "hello.vrc", &closed), "Hello");
        std::string answer;
        std::thread page;
        if (row.running) {
            unlink((site.data + "/running.txt").c_str());
            page = std::thread([&] { answer = site.AskKept(kept, "slow.vrc", &closed); });
            for (int i = 0; i < 3000 && access((site.data + "/running.txt").c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(responder, SIGHUP);
        if (page.joinable()) page.join();
        EXPECT_EQ(answer, row.running ? "slow and whole" : "");
        EXPECT_EQ(Ended(responder, 60), 0) << "the old one ends once its page has";
        pid_t next = site.AwaitServing(responder);
        ASSERT_GT(next, 0) << ReadText(site.log);
        EXPECT_EQ(site.AskKept(kept, "hello.vrc", &closed), "Hello") << ReadText(site.log);
        EXPECT_FALSE(closed);
        close(kept);
        kill(next, SIGTERM);
        for (int i = 0; i < 6000 && Alive(next); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(Alive(next));
        std::string said = ReadText(site.log);
        EXPECT_EQ(said.find("ERROR: AddressSanitizer"), std::string::npos) << said;
    }
}

} // namespace
} // namespace vorn::server::test
