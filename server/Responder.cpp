#include "server/Responder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/Errors.h"
#include "platform/Modules.h"
#include "platform/Sockets.h"
#include "server/Connection.h"
#include "server/ConnectionRules.h"

namespace vorn::server {

namespace {

// How long the opening records of a request may take to arrive, from the
// connection's open or from the first byte of a kept connection's next
// request (a kept connection idles as long as the web server keeps it).
constexpr int kHeadMilliseconds = 10000;
// What the poller finishes for a request (its answer's rest) is given up
// when the client takes nothing for this long.
constexpr int kFinishMilliseconds = ClientSocket::kStallSeconds * 1000;
// How long a closing connection waits for the web server to close its end.
constexpr int kLingerMilliseconds = 2000;
// What one turn of a connection takes from its socket before the others
// have theirs.
constexpr size_t kTurnBytes = 256 * 1024;
// Answers to records that are no request's that the client leaves untaken:
// past this much the connection is closed.
constexpr size_t kAnswerAllowance = 64 * 1024;
// When accept finds no descriptor free and no connection gives way, the
// listener rests this long; while it rests for want of a free connection,
// it tries again at least this often.
constexpr int kDescriptorRetryMilliseconds = 100;
constexpr int kPausedRetryMilliseconds = 1000;
// Descriptors left for what requests open (scripts, tables, lock files,
// sockets, bodies kept in files) beside the connections.
constexpr uint64_t kReservedDescriptors = 128;
// While the stop drains, the poller looks at what is left this often.
constexpr int kDrainLookMilliseconds = 100;
// How long a retiring responder waits for its connections to end before it
// stops as Stop does: as long as the extension's stop waits for a request.
constexpr int kRetireMilliseconds = 120000;

} // namespace

// --- Extension ----------------------------------------------------------------------------------

bool Extension::Load(const char* path, std::string* error) {
    module = platform::LoadModule(path);
    if (!module) {
        if (error) *error = platform::LastErrorText() ? platform::LastErrorText() : "cannot load the extension";
        return false;
    }
    getVersion = reinterpret_cast<bool (*)(platform::ISAPIVersionInfo*)>(
        platform::ModuleSymbol(module, "GetExtensionVersion"));
    httpProc = reinterpret_cast<uint32_t (*)(platform::ISAPIControlBlock*)>(
        platform::ModuleSymbol(module, "HttpExtensionProc"));
    terminate = reinterpret_cast<bool (*)(uint32_t)>(platform::ModuleSymbol(module, "TerminateExtension"));
    if (getVersion && httpProc && terminate) return true;
    if (error) *error = std::string(path) + ": not an extension (an entry point is missing)";
    Unload();
    return false;
}

void Extension::Unload() {
    if (module) platform::UnloadModule(module);
    module = nullptr;
    getVersion = nullptr;
    httpProc = nullptr;
    terminate = nullptr;
}

// --- Responder ---------------------------------------------------------------------------------

namespace {

// The poll set's keys of the descriptors that are not connections (those of
// connections are an accept's generation and an index).
constexpr uint64_t kListenKey = UINT64_MAX;
constexpr uint64_t kWakeKey = UINT64_MAX - 1;
constexpr uint64_t kReturnedKey = UINT64_MAX - 2;

constexpr uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// Closed for a fact the rules need not weigh: the socket failed or its end
// closed, or a connection the rules chose to give way.
constexpr Step kCloseNow{Stage::Closed, Action::Close};

using Owner = Connection::Owner;

} // namespace

Responder::Responder(Extension* ext, int socket, int32_t acceptors)
    : extension(ext), listenSocket(socket), maxConnections(static_cast<unsigned>(acceptors > 0 ? acceptors : 1)),
      heads{nullptr, nullptr, kHeadMilliseconds}, bodies{nullptr, nullptr, kBodyWindowMilliseconds},
      finishing{nullptr, nullptr, kFinishMilliseconds}, lingering{nullptr, nullptr, kLingerMilliseconds} {
    for (unsigned i = 0; i < maxConnections; ++i) {
        auto connection = std::make_unique<Connection>();
        connection->responder = this;
        connection->index = i;
        idle.push_back(connection.get());
        connections.push_back(std::move(connection));
    }
}

Responder::~Responder() {
    Stop();
    for (int fd : wakeSocket)
        if (fd >= 0) close(fd);
    if (returnEvent >= 0) close(returnEvent);
    if (pollSet >= 0) close(pollSet);
}

int32_t Responder::AcceptorsWithin(int32_t asked, uint64_t openFileLimit) {
    uint64_t room = openFileLimit > kReservedDescriptors ? openFileLimit - kReservedDescriptors : 1;
    return static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(static_cast<uint64_t>(asked), room)));
}

bool Responder::Start(std::string* error) {
    auto fail = [error](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeSocket) != 0) return fail("socketpair");
    pollSet = epoll_create1(EPOLL_CLOEXEC);
    if (pollSet < 0) return fail("epoll_create1");
    returnEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (returnEvent < 0) return fail("eventfd");
    // Accepted in a loop until none is left: the listener must not block.
    int flags = fcntl(listenSocket, F_GETFL);
    if (flags < 0 || fcntl(listenSocket, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
    epoll_event wake{EPOLLIN, {}};
    wake.data.u64 = kWakeKey;
    epoll_event listen{EPOLLIN, {}};
    listen.data.u64 = kListenKey;
    epoll_event back{EPOLLIN, {}};
    back.data.u64 = kReturnedKey;
    if (epoll_ctl(pollSet, EPOLL_CTL_ADD, wakeSocket[1], &wake) != 0 ||
        epoll_ctl(pollSet, EPOLL_CTL_ADD, listenSocket, &listen) != 0 ||
        epoll_ctl(pollSet, EPOLL_CTL_ADD, returnEvent, &back) != 0)
        return fail("epoll_ctl");
    try {
        poller = std::thread(&Responder::Poller, this);
    } catch (const std::exception& failure) {
        if (error) *error = failure.what();
        return false;
    }
    return true;
}

bool Responder::Register(Connection* c) {
    // Edge-triggered: a request's end needs no call to watch the connection
    // again; what comes while it is served is noticed by the poller.
    epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLET, {}};
    event.data.u64 = c->Key();
    if (epoll_ctl(pollSet, EPOLL_CTL_ADD, c->Descriptor(), &event) != 0) return false;
    c->registered = true;
    return true;
}

void Responder::Watch(Connection* c, bool output) {
    // Told when the socket takes more only while an answer waits for it:
    // otherwise each read by the web server would wake the poller.
    if (c->watchingOutput == output) return;
    epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLET | (output ? EPOLLOUT : 0u), {}};
    event.data.u64 = c->Key();
    if (epoll_ctl(pollSet, EPOLL_CTL_MOD, c->Descriptor(), &event) == 0) c->watchingOutput = output;
}

// --- The connection's stages ---------------------------------------------------------------------

bool Responder::Enter(Connection* c, Step step, uint32_t events) {
    // The one place a connection changes stage: what the stage asks of the
    // socket, its deadline and what the poller watches. Off the poller (a
    // worker ending its request) the deadline waits for the poller's Arm.
    if (step.action == Action::Abandon) return true;
    if (step.next == Stage::Closed) {
        if (step.action == Action::HandOn) HandOn(c);
        Close(c, step.action == Action::Release);
        return false;
    }
    c->stage = step.next;
    switch (step.next) {
    case Stage::Waiting:
        if (step.action == Action::Renew) SetDeadline(c, heads); // accepted: its head has this long
        if (step.action == Action::Consume && !c->socket.ConsumeServed()) return Enter(c, kCloseNow);
        if (step.action != Action::Keep) return true;           // else its head's deadline runs on
        // Kept: it idles without a deadline, unless its next head came along,
        // quiet from now (on the poller each look restarts it).
        c->quietSince = std::chrono::steady_clock::now();
        ClearDeadline(c);
        Watch(c, false);
        if (!c->KeepOpen()) return Enter(c, {Stage::Closed, Action::Close});
        if (c->buffered > 0) c->stage = Stage::Head;
        break;
    case Stage::Served:
        ClearDeadline(c);
        c->posted = false;
        // A hang-up that came with the request will not be told again: the
        // poller looks once the request ended.
        c->noticed = events & kHangUp ? events : 0;
        c->owner.store(c->noticed ? Owner::ServedNoticed : Owner::Served, std::memory_order_release);
        if (step.action == Action::Serve) {
            Serve(c);
            return false;
        }
        if (step.action != Action::Refuse) return true;
        // Its page would run after the stop: the rest of its input is not read.
        c->readFailed = true;
        c->Answer("503 Service Unavailable");
        c->EndRecords();
        Ended(c);
        return false;
    case Stage::Body:
        if (step.action != Action::Renew) ClearDeadline(c); // its head's; its window comes as it stalls
        break;
    case Stage::Finishing:
        if (step.action == Action::Keep || step.action == Action::Release) c->keep = step.action == Action::Keep;
        // Its answer's stall is timed from here, and from each progress.
        c->quietSince = std::chrono::steady_clock::now();
        break;
    case Stage::Lingering:
        Watch(c, false);
        c->CloseSpool();
        c->socket.ShutdownOutput();
        break;
    default:
        break;
    }
    if (onPoller && c->owner.load(std::memory_order_relaxed) == Owner::Poller) Arm(c, step.action == Action::Renew);
    return true;
}

void Responder::Arm(Connection* c, bool renew) {
    // A waiting one keeps its accept's deadline, or has none when kept; a
    // served one has none.
    DeadlineList* list = nullptr;
    switch (c->stage) {
    case Stage::Head: list = &heads; break; // from its first byte
    case Stage::Body: // from its first stall (a body that came with its head needs none)
        if (!renew) return;
        list = &bodies;
        break;
    case Stage::Finishing: list = &finishing; break;
    case Stage::Lingering: list = &lingering; break;
    default: return;
    }
    // An answer going out is told of each time the socket takes more.
    if (c->stage == Stage::Finishing) Watch(c, true);
    if (!renew && c->deadline.list == list) return;
    SetDeadline(c, *list);
    // The body's rate is judged on what came in each window.
    c->windowInput = c->InputTaken();
}

void Responder::Ended(Connection* c) {
    // Whoever ended the request (a worker, the poller, the stop) moves the
    // connection on as far as it can without waiting, then gives it back.
    Standing s = StandingOf(c);
    Enter(c, Decide(s, Event::RequestEnd));
    if (c->outputFailed || !c->Unsent()) {
        s.stage = c->stage;
        s.keepAsked = c->keep;
        // Closed, nothing of the connection is touched after.
        if (!Enter(c, Decide(s, Event::AnswerOut))) return;
    }
    // Kept while this one retires: it goes on to the next process at once,
    // unless the web server sent more meanwhile (a busy one would seldom be
    // idle as the poller looks).
    if (c->stage == Stage::Waiting && retiring.load(std::memory_order_acquire)) {
        Standing kept = StandingOf(c, std::chrono::steady_clock::now());
        kept.unread = kept.unread || c->socket.Unread();
        if (!Enter(c, Decide(kept, Event::Retire))) return;
    }
    // Nothing of the connection is touched once it is given back: the
    // poller may have it at once. Bytes past the request that were peeked at
    // or taken already bring no event, nor does what the poller is to
    // finish; and while the listener rests the poller must know of a
    // connection that could give way.
    if (c->stage == Stage::Waiting && !c->peekedNext && !listenPaused.load(std::memory_order_acquire)) {
        Owner served = Owner::Served;
        if (c->owner.compare_exchange_strong(served, Owner::Poller, std::memory_order_acq_rel)) return;
    }
    c->owner.store(Owner::Returned, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(returnedMutex);
        returned.push_back(c);
    }
    uint64_t one = 1;
    while (write(returnEvent, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Responder::TakeReturned() {
    uint64_t count;
    while (read(returnEvent, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<Connection*> taken;
    {
        std::lock_guard<std::mutex> lock(returnedMutex);
        taken.swap(returned);
    }
    for (Connection* c : taken) {
        if (c->owner.load(std::memory_order_acquire) != Owner::Returned) continue;
        c->owner.store(Owner::Poller, std::memory_order_relaxed);
        uint32_t events = c->noticed;
        c->noticed = 0;
        Arm(c, false); // the stage a worker entered gets its deadline
        Ready(c, events);
    }
}

void Responder::Close(Connection* c, bool release) {
    c->stage = Stage::Closed;
    if (release) {
        // The client sent all it had to: nothing of it left unread, so no
        // reset can cost it the answer.
        c->socket.ShutdownOutput();
        c->socket.Discard();
    }
    ClearDeadline(c); // none off the poller: a served connection has none
    if (onPoller) c->posted = false;
    if (c->registered && c->Descriptor() >= 0) epoll_ctl(pollSet, EPOLL_CTL_DEL, c->Descriptor(), nullptr);
    c->Forget();
    c->registered = false;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->inExtension = false;
    }
    c->owner.store(Owner::None, std::memory_order_release);
    std::lock_guard<std::mutex> lock(idleMutex);
    idle.push_back(c);
    Listen(); // a connection came free: new ones are taken again
}

bool Responder::Accepting() const {
    // While a stop lets its pages end, newcomers are still taken, each to be
    // refused with 503 (else the web server would answer 502 for it).
    return !drainAsked.load(std::memory_order_acquire) && !retiring.load(std::memory_order_acquire);
}

void Responder::Listen() {
    if (!listenPaused.load(std::memory_order_relaxed) || !Accepting()) return;
    epoll_event listen{EPOLLIN, {}};
    listen.data.u64 = kListenKey;
    if (epoll_ctl(pollSet, EPOLL_CTL_MOD, listenSocket, &listen) == 0)
        listenPaused.store(false, std::memory_order_release);
}

void Responder::AcceptAll() {
    for (;;) {
        Connection* c = nullptr;
        {
            std::lock_guard<std::mutex> lock(idleMutex);
            if (!idle.empty()) {
                c = idle.back();
                idle.pop_back();
            }
        }
        if (!c) {
            if (MakeRoom(false)) continue;
            return;
        }
        // Non-blocking: sendfile, unlike send and recv, takes no flag for it.
        int fd = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int error = errno;
            {
                std::lock_guard<std::mutex> lock(idleMutex);
                idle.push_back(c);
            }
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK || !Accepting()) return;
            // Out of descriptors and the like: a connection that is not being
            // answered gives way, else the listener rests a while (a
            // level-triggered listener would be told again at once).
            auto now = std::chrono::steady_clock::now();
            auto retry = now + std::chrono::milliseconds(kDescriptorRetryMilliseconds);
            if (Connection* victim = Yielding(now, &retry)) {
                Enter(victim, kCloseNow);
                continue;
            }
            std::lock_guard<std::mutex> lock(idleMutex);
            Pause(std::min(retry, now + std::chrono::milliseconds(kDescriptorRetryMilliseconds)));
            return;
        }
        Opened(c, fd, false);
    }
}

void Responder::Opened(Connection* c, int fd, bool kept) {
    c->socket.Open(fd);
    // Nothing of the slot's last connection carries over: a failed
    // output there would close this one at its first look.
    c->outputFailed = c->readFailed = false;
    c->registered = false;
    c->head.Reset();
    c->buffered = 0;
    c->peekedNext = false;
    c->watchingOutput = false;
    c->posted = false;
    c->noticed = 0;
    c->stream.DropOutput();
    ++c->generation;
    c->owner.store(Owner::Poller, std::memory_order_relaxed);
    if (kept) c->quietSince = std::chrono::steady_clock::now();
    Enter(c, {Stage::Waiting, kept ? Action::Stay : Action::Renew});
    if (!Register(c)) {
        Enter(c, kCloseNow);
        return;
    }
    // A new connection usually brings its request along; an adopted one
    // may hold the request sent as it was handed on.
    Ready(c, 0);
}

void Responder::Adopt(int fd) {
    {
        std::lock_guard<std::mutex> lock(adoptedMutex);
        if (!stopping.load(std::memory_order_acquire)) {
            adopted.push_back(fd);
            fd = -1;
        }
    }
    if (fd >= 0) close(fd);
    else Wake();
}

void Responder::TakeAdopted() {
    std::vector<int> taken;
    {
        std::lock_guard<std::mutex> lock(adoptedMutex);
        taken.swap(adopted);
    }
    for (int fd : taken) {
        Connection* c = nullptr;
        if (!drainAsked.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(idleMutex);
            if (!idle.empty()) {
                c = idle.back();
                idle.pop_back();
            }
        }
        if (c) Opened(c, fd, true);
        else close(fd); // no room: the web server finds it closed, as without a hand-on
    }
}

void Responder::HandOn(Connection* c) {
    // The next process reads from where this one's requests end.
    if (c->socket.Holding() && !c->socket.ConsumeServed()) return;
    // Not sent (the next process gone): closed here, as without one.
    platform::SendDescriptor(handOnSocket, c->Descriptor());
}

Standing Responder::StandingOf(const Connection* c, std::chrono::steady_clock::time_point now) const {
    // Only whoever has the connection reads it: one a worker serves is no
    // more to the poller than its stage.
    Standing s;
    s.stage = c->stage;
    s.unread = c->peekedNext;
    s.stopping = stopping.load(std::memory_order_acquire);
    s.retiring = retiring.load(std::memory_order_acquire);
    s.handing = s.retiring && handOnSocket >= 0;
    s.kept = s.stage == Stage::Waiting && !c->deadline.list;
    // Only give-way, the stop and deadlines weigh time: the others do not read the clock.
    if (now != std::chrono::steady_clock::time_point{})
        s.quietMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - c->quietSince).count();
    s.failed = c->outputFailed;
    s.inputDone = c->InputDone();
    s.holding = c->socket.Holding();
    s.keepAsked = s.stage == Stage::Finishing ? c->keep
                                              : c->stream.KeepConnection() && c->InputDone() && !c->readFailed;
    return s;
}

Connection* Responder::Yielding(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::time_point* retry) {
    // Only when every connection is taken: a look at each is cheap beside
    // what a new connection waits for, and an idle kept connection, given
    // back by a worker without a word, is on no list of the poller's. The
    // quietest that may give way does, once its socket shows nothing unread
    // (bytes that came since the poller last looked bring their event later).
    std::vector<std::pair<int64_t, Connection*>> ranked;
    for (auto& connection : connections) {
        Connection* c = connection.get();
        Owner owner = c->owner.load(std::memory_order_acquire);
        if (owner == Owner::None) continue;
        Standing s = owner == Owner::Poller ? StandingOf(c, now) : Standing{Stage::Served};
        s.stopping = stopping.load(std::memory_order_acquire);
        s.retiring = retiring.load(std::memory_order_acquire);
        int64_t left = QuietLeft(s);
        if (left > 0) *retry = std::min(*retry, now + std::chrono::milliseconds(left));
        if (Decide(s, Event::GiveWay).next != Stage::Closed) continue;
        ranked.emplace_back(s.stage == Stage::Lingering ? INT64_MAX : s.quietMs, c);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [rank, c] : ranked)
        if (c->stage == Stage::Lingering || !c->socket.Unread()) return c;
    return nullptr;
}

bool Responder::MakeRoom(bool someoneWaits) {
    if (!Accepting()) return false;
    auto now = std::chrono::steady_clock::now();
    auto retry = now + std::chrono::milliseconds(kPausedRetryMilliseconds);
    if (Connection* victim = Yielding(now, &retry)) {
        if (!someoneWaits) {
            pollfd waiting{listenSocket, POLLIN, 0};
            someoneWaits = poll(&waiting, 1, 0) > 0;
        }
        if (someoneWaits) {
            Enter(victim, kCloseNow);
            return true;
        }
        // Nobody waits: the listener tells when someone does.
        std::lock_guard<std::mutex> lock(idleMutex);
        Listen();
        return false;
    }
    std::lock_guard<std::mutex> lock(idleMutex);
    if (!idle.empty()) return true; // one came free meanwhile
    Pause(retry);
    return false;
}

void Responder::Pause(std::chrono::steady_clock::time_point retry) {
    // idleMutex held: a connection that comes free resumes the listener.
    if (!listenPaused.load(std::memory_order_relaxed)) {
        epoll_event none{0, {}};
        none.data.u64 = kListenKey;
        if (epoll_ctl(pollSet, EPOLL_CTL_MOD, listenSocket, &none) != 0) return;
        listenPaused.store(true, std::memory_order_release);
    }
    if (!retryListen || retry < listenRetry) listenRetry = retry;
    retryListen = true;
}

void Responder::Candidate(Connection* c) {
    if (!listenPaused.load(std::memory_order_acquire)) return;
    auto now = std::chrono::steady_clock::now();
    int64_t left = QuietLeft(StandingOf(c, now));
    if (left < 0) return;
    auto at = now + std::chrono::milliseconds(left);
    if (!retryListen || at < listenRetry) listenRetry = at;
    retryListen = true;
}

void Responder::SetDeadline(Connection* c, DeadlineList& list) {
    // Each list has one span, so appending keeps it in deadline order.
    ClearDeadline(c);
    Deadline& d = c->deadline;
    d.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(list.milliseconds);
    d.list = &list;
    d.earlier = list.last;
    d.later = nullptr;
    (list.last ? list.last->deadline.later : list.first) = c;
    list.last = c;
}

void Responder::ClearDeadline(Connection* c) {
    Deadline& d = c->deadline;
    if (!d.list) return;
    (d.earlier ? d.earlier->deadline.later : d.list->first) = d.later;
    (d.later ? d.later->deadline.earlier : d.list->last) = d.earlier;
    d.list = nullptr;
    d.earlier = d.later = nullptr;
}

void Responder::Post(Connection* c) {
    if (c->posted) return;
    c->posted = true;
    posted.push_back(c);
}

void Responder::RunPosted() {
    turn.swap(posted);
    for (Connection* c : turn) {
        if (!c->posted) continue; // closed, or served, meanwhile
        c->posted = false;
        if (c->owner.load(std::memory_order_acquire) == Owner::Poller) Ready(c, 0);
    }
    turn.clear();
}

void Responder::Ready(Connection* c, uint32_t events) {
    // Each stage's one handler. Each look follows bytes that came or went,
    // or a new stage; an answer going out is quiet until it moves, whatever
    // its client sends.
    if (c->stage != Stage::Finishing) c->quietSince = std::chrono::steady_clock::now();
    switch (c->stage) {
    case Stage::Waiting:
    case Stage::Head: return ReadHead(c, events);
    case Stage::Body: return ReadBody(c, events);
    case Stage::Served: return; // the request's end gives it back
    case Stage::Finishing: return Progress(c);
    case Stage::Lingering: return Linger(c);
    case Stage::Closed: return;
    }
}

bool Responder::SendAnswers(Connection* c) {
    if (c->Unsent()) c->Send();
    // A client that leaves them untaken is not read on for long.
    if (c->outputFailed || c->stream.UnsentLength() > kAnswerAllowance) {
        Enter(c, kCloseNow);
        return false;
    }
    Watch(c, c->Unsent());
    return true;
}

void Responder::ReadHead(Connection* c, uint32_t events) {
    // The bytes first: a hang-up that came with a whole request leaves it
    // to be answered.
    bool hungUp = (events & kHangUp) != 0;
    // Whatever waited past the last request is looked at now: from here on
    // the socket tells of what comes.
    c->peekedNext = false;
    unsigned char* bytes = c->stream.Buffer();
    size_t budget = kTurnBytes;
    for (;;) {
        // A head that came whole is served from the bytes peeked at: they
        // leave the socket with its answer. Any other is taken as it comes
        // and read on from where it stopped.
        bool peeked = c->buffered == 0;
        size_t length = c->buffered;
        if (peeked) {
            ssize_t n = c->socket.Peek(bytes, RecordStream::kCapacity);
            if (n == 0) return Leave(c);
            if (n < 0) return WouldBlock() ? WaitHead(c, hungUp) : (void)Enter(c, kCloseNow);
            length = static_cast<size_t>(n);
            // What is served of these bytes may stay in the socket: looked at in time.
            if (!sweeping) {
                sweeping = true;
                sweepAt = c->quietSince + std::chrono::milliseconds(kHoldMilliseconds);
            }
        }
        RequestHeadInfo info;
        RequestHead head = c->head.Parse(bytes, length, maxConnections, &info, c->variables.Params(), &c->replies);
        if (!c->replies.empty()) {
            c->stream.Append(c->replies);
            c->replies.clear();
        }
        switch (head) {
        case RequestHead::Record: {
            // A run of records of no request: answered, and passed over.
            size_t run = info.paramsEnd;
            bool passed = peeked ? c->socket.Skip(bytes, run) : true;
            if (!passed) return (void)Enter(c, kCloseNow);
            if (!peeked) {
                std::memmove(bytes, bytes + run, length - run);
                c->buffered = length - run;
                Enter(c, {c->buffered > 0 ? Stage::Head : Stage::Waiting, Action::Stay});
            }
            c->head.Reset();
            if (!info.keepConnection) {
                // Asked to close the connection: its answers, then the close.
                c->Send();
                if (c->Unsent() || c->outputFailed) return (void)Enter(c, kCloseNow);
                Enter(c, {Stage::Lingering, Action::Release});
                return Linger(c);
            }
            if (!SendAnswers(c)) return;
            if (budget <= run) return Post(c);
            budget -= run;
            continue;
        }
        case RequestHead::Malformed:
            return (void)Enter(c, kCloseNow);
        case RequestHead::Incomplete: {
            // Taken from the socket: the next bytes are read after them.
            if (peeked && !c->socket.Take(bytes, length)) return (void)Enter(c, kCloseNow);
            c->buffered = length;
            Enter(c, {Stage::Head, Action::Stay});
            if (budget == 0) return Post(c);
            ssize_t n = c->socket.Receive(bytes + length, RecordStream::kCapacity - length);
            if (n < 0) return Leave(c); // its end closed: the head can no longer complete
            if (n == 0) return WaitHead(c, hungUp);
            c->buffered += static_cast<size_t>(n);
            budget -= std::min(budget, static_cast<size_t>(n));
            continue;
        }
        case RequestHead::BadParams:
            Enter(c, {Stage::Served, Action::Stay}, events);
            c->Start(info, length, peeked);
            c->Answer("400 Bad Request");
            c->EndRecords();
            return Ended(c);
        case RequestHead::Complete:
            break;
        }
        c->Start(info, length, peeked);
        Enter(c, {Stage::Body, Action::Stay});
        return ReadBody(c, events);
    }
}

void Responder::WaitHead(Connection* c, bool hungUp) {
    // A head that can no longer complete is closed at once; the rest is told
    // by the edge-triggered socket.
    if (hungUp) return Leave(c);
    if (!SendAnswers(c)) return;
    Candidate(c);
}

void Responder::ReadBody(Connection* c, uint32_t events) {
    size_t budget = kTurnBytes;
    uint64_t taken = c->InputTaken();
    int gathered = c->Gather(&budget);
    if (gathered != -1 && !SendAnswers(c)) return;
    if (gathered == 0) {
        if (budget == 0) return Post(c);
        // A body that stalls holds its connection until it gives way, or
        // until a window ends with too little of it come: never a worker.
        if (c->deadline.list != &bodies) {
            Enter(c, {Stage::Body, Action::Renew});
            c->windowInput = taken; // what came this turn counts in its first window
        }
        return Candidate(c);
    }
    Input input = c->stream.State();
    if (gathered == 1 && input != Input::Aborted && input != Input::Broken) {
        Enter(c, Decide(StandingOf(c), Event::HeadCame), events);
        return;
    }
    Enter(c, {Stage::Served, Action::Stay}, events);
    if (gathered == -2) {
        // The body could not be kept (no file could be written): the
        // operator is told why, beside the client's 503.
        std::fprintf(stderr, "vornfcgi: a request body of %zu bytes cannot be kept in %s: %s; answered 503\n",
                     c->stream.ContentLength(), TemporaryFolder(), std::strerror(c->body.Error()));
        c->readFailed = true;
        c->Answer("503 Service Unavailable");
        c->EndRecords();
        return Ended(c);
    }
    // Its input broke before the request ran (a client that closed its end
    // before its input ended too): it never does. The web server that
    // aborted it is told that it ended; anything else broke the records.
    if (gathered != -1 && input == Input::Aborted) {
        c->EndRecords(false);
    } else {
        c->Answer("400 Bad Request");
        c->EndRecords();
    }
    Ended(c);
}

void Responder::Leave(Connection* c) {
    // The client is done sending: what was answered goes out before the close.
    c->Send();
    Enter(c, kCloseNow);
}

void Responder::Progress(Connection* c) {
    uint64_t moved = c->socket.Moved();
    c->Send();
    if (!c->outputFailed && c->Unsent()) {
        // Its deadline runs from the answer's last progress, whatever the client sends.
        if (c->socket.Moved() != moved) Enter(c, {Stage::Finishing, Action::Renew});
        return;
    }
    // Kept, it waits for its next request, which may be here already.
    if (Enter(c, Decide(StandingOf(c), Event::AnswerOut))) Ready(c, 0);
}

void Responder::Linger(Connection* c) {
    int more = c->socket.Discard();
    if (more < 0) return (void)Enter(c, kCloseNow);
    // What is left in the socket brings no new event: read on in a later turn.
    if (more > 0) Post(c);
    Candidate(c);
}

int Responder::PollTimeout() const {
    // Only the soonest deadline wakes the poller.
    auto soonest = std::chrono::steady_clock::time_point::max();
    for (const DeadlineList* list : {&heads, &bodies, &finishing, &lingering})
        if (list->first) soonest = std::min(soonest, list->first->deadline.at);
    if (retryListen) soonest = std::min(soonest, listenRetry);
    if (sweeping) soonest = std::min(soonest, sweepAt);
    if (soonest == std::chrono::steady_clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

void Responder::ExpireDeadlines() {
    auto now = std::chrono::steady_clock::now();
    for (DeadlineList* list : {&heads, &bodies, &finishing, &lingering}) {
        while (list->first && list->first->deadline.at <= now) {
            Connection* c = list->first;
            Standing s = StandingOf(c, now);
            s.windowBytes = static_cast<int64_t>(c->InputTaken() - c->windowInput);
            Step step = Decide(s, Event::Expired);
            if (step.action == Action::Stay) ClearDeadline(c); // no stage of a deadline: it has none
            else Enter(c, step);
        }
    }
    if (retryListen && listenRetry <= now) {
        retryListen = false;
        if (Accepting()) AcceptAll();
    }
    if (sweeping && sweepAt <= now) Sweep(now);
}

void Responder::Sweep(std::chrono::steady_clock::time_point now) {
    // A worker gives a kept connection back without a word to the poller, so
    // none gets a deadline of its own for the bytes it holds: while any may
    // hold some, each is looked at once its quiet may have run out.
    constexpr auto hold = std::chrono::milliseconds(kHoldMilliseconds);
    sweeping = false;
    sweepAt = now + hold;
    for (auto& connection : connections) {
        Connection* c = connection.get();
        Owner owner = c->owner.load(std::memory_order_acquire);
        if (owner == Owner::None) continue;
        if (owner != Owner::Poller) {
            sweeping = true; // its request's bytes stay until it ends
            continue;
        }
        Standing s = StandingOf(c, now);
        Step step = Decide(s, Event::Sweep);
        if (step.action != Action::Stay) {
            Enter(c, step);
            continue;
        }
        if (s.holding) sweepAt = std::min(sweepAt, c->quietSince + hold);
        sweeping = sweeping || s.holding || s.stage == Stage::Body || s.stage == Stage::Finishing;
    }
}

void Responder::Poller() {
    onPoller = true;
    epoll_event events[64];
    for (;;) {
        // Connections whose turn ended with bytes left are come back to at
        // once, after the others' events.
        int timeout = posted.empty() ? PollTimeout() : 0;
        bool looking = draining || (retiring.load(std::memory_order_acquire) && !retired);
        if (looking && (timeout < 0 || timeout > kDrainLookMilliseconds)) timeout = kDrainLookMilliseconds;
        int n = epoll_wait(pollSet, events, 64, timeout);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                // The stop's steps: what they ask is looked at below.
                char told[16];
                while (recv(wakeSocket[1], told, sizeof told, MSG_DONTWAIT) > 0) {
                }
                TakeAdopted();
                continue;
            }
            if (key == kListenKey) {
                if (Accepting()) AcceptAll();
                continue;
            }
            if (key == kReturnedKey) {
                TakeReturned();
                continue;
            }
            uint32_t index = static_cast<uint32_t>(key);
            if (index >= connections.size()) continue;
            Connection* c = connections[index].get();
            if (c->generation != static_cast<uint32_t>(key >> 32)) continue; // of a connection since closed
            Owner owner = c->owner.load(std::memory_order_acquire);
            for (;;) {
                if (owner == Owner::Poller) {
                    Ready(c, events[i].events);
                    break;
                }
                if (owner == Owner::Served) {
                    c->noticed |= events[i].events;
                    if (c->owner.compare_exchange_weak(owner, Owner::ServedNoticed, std::memory_order_acq_rel,
                                                       std::memory_order_acquire))
                        break;
                    continue; // given back meanwhile
                }
                // Noticed or returned: looked at once given back; None: closed.
                if (owner != Owner::None) c->noticed |= events[i].events;
                break;
            }
        }
        if (!posted.empty()) RunPosted();
        if (heads.first || bodies.first || finishing.first || lingering.first || retryListen || sweeping)
            ExpireDeadlines();
        if (retiring.load(std::memory_order_acquire) && !retired && Retired()) {
            std::lock_guard<std::mutex> lock(retiredMutex);
            retired = true;
            retiredChanged.notify_all();
        }
        if (listening && drainAsked.load(std::memory_order_acquire)) CloseListener();
        if (!draining && drainAsked.load(std::memory_order_acquire)) {
            draining = true;
            drainBegan = std::chrono::steady_clock::now();
        }
        // What the stop leaves: the poller ends once no connection is left
        // to finish. A request the extension still holds (it could not stop)
        // is not waited for.
        if (draining && !Look(Event::Drain)) return;
    }
}

void Responder::CloseListener() {
    // Those already waiting in the backlog are taken (and refused once their
    // heads come); then no more.
    AcceptAll();
    epoll_ctl(pollSet, EPOLL_CTL_DEL, listenSocket, nullptr);
    shutdown(listenSocket, SHUT_RD);
    listening = false;
    retryListen = false;
}

bool Responder::Retired() {
    if (listening) {
        // The backlog is the next process's: nothing more is taken from it.
        epoll_ctl(pollSet, EPOLL_CTL_DEL, listenSocket, nullptr);
        listening = false;
        retryListen = false;
    }
    return !Look(Event::Retire);
}

bool Responder::Look(Event event) {
    // Every connection before the rules: those the poller has as they
    // stand, those being served by their stage alone.
    auto now = std::chrono::steady_clock::now();
    int64_t drainMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - drainBegan).count();
    bool left = false;
    for (auto& connection : connections) {
        Connection* c = connection.get();
        Owner owner = c->owner.load(std::memory_order_acquire);
        if (owner == Owner::None) continue;
        Standing s{Stage::Served};
        if (owner == Owner::Poller) {
            s = StandingOf(c, now);
            if (s.stage == Stage::Waiting) s.unread = s.unread || c->socket.Unread();
        } else {
            s.stopping = stopping.load(std::memory_order_acquire);
            s.retiring = retiring.load(std::memory_order_acquire);
            // One given back is the poller's in a moment.
            s.abandoned = owner != Owner::Returned && !extensionStopped;
        }
        s.drainMs = drainMs;
        Step step = Decide(s, event);
        if (step.action != Action::Abandon && step.next != Stage::Closed) left = true;
        if (owner == Owner::Poller && step.action != Action::Stay) Enter(c, step);
    }
    return left;
}

void Responder::Wake() {
    if (wakeSocket[0] < 0) return;
    char one = 1;
    while (write(wakeSocket[0], &one, 1) < 0 && errno == EINTR) {
    }
}

void Responder::Serve(Connection* c) {
    c->variables.Derive();
    platform::ISAPIControlBlock& block = c->block;
    block = platform::ISAPIControlBlock{};
    block.size = sizeof block;
    block.connection = c;
    c->variables.Fill(&block, c->stream.ContentLength());
    // The body came whole: its first bytes go with the request, the rest is
    // read from where they end.
    size_t handed = std::min(c->body.FrontSize(), static_cast<size_t>(kPreRead));
    block.availableBytes = handed;
    block.data = c->body.Front();
    c->body.Skip(handed);
    block.getServerVariable = &Connection::GetServerVariable;
    block.writeClient = &Connection::WriteClient;
    block.readClient = &Connection::ReadClient;
    block.serverSupportFunction = &Connection::ServerSupportFunction;
    // The variables are the connection's own until the request ends: lent, not copied.
    block.serverVariableText = &Connection::ServerVariableText;
    block.requestHeader = &Connection::RequestHeader;

    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->inExtension = true;
    }
    uint32_t status = extension->httpProc(&block);
    if (status == platform::kISAPIStatusPending) return; // the worker ends it
    if (c->EndInExtension("500 Internal Server Error")) Ended(c);
}

bool Responder::Retire(int handOn) {
    if (!stopping.load(std::memory_order_acquire) && poller.joinable()) {
        handOnSocket = handOn;
        retiring.store(true, std::memory_order_release);
        Wake();
        // Pages end within their time-outs, and every other stage has a
        // deadline; past this, the stop's own rules end what is left.
        std::unique_lock<std::mutex> lock(retiredMutex);
        retiredChanged.wait_for(lock, std::chrono::milliseconds(kRetireMilliseconds), [&] { return retired; });
    }
    return Stop();
}

bool Responder::Stop() {
    if (stopping.exchange(true, std::memory_order_acq_rel)) return true;
    // The poller takes no more connections; requests whose heads come from
    // now on are refused (503), connections close once their answers are out.
    Wake();
    // Running pages end, each within its time-out; their answers go out
    // through the poller.
    bool stopped = !extension || !extension->terminate || extension->terminate(0);
    if (stopped) {
        // Requests the extension took but never ran get their refusal.
        for (auto& connection : connections) {
            Connection* c = connection.get();
            if (c->EndInExtension("503 Service Unavailable")) Ended(c);
        }
    }
    extensionStopped = stopped;
    drainAsked.store(true, std::memory_order_release);
    Wake();
    if (poller.joinable()) poller.join();
    {
        std::lock_guard<std::mutex> lock(adoptedMutex);
        for (int fd : adopted) close(fd);
        adopted.clear();
    }
    // A worker still runs inside the extension: nothing it may touch is
    // released.
    if (!stopped) return false;
    for (auto& connection : connections) connection->Forget();
    return true;
}

} // namespace vorn::server
