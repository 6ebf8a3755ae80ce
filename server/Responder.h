// The FastCGI responder that stands in for the web server: it loads the
// extension, accepts the web server's connections, checks each request's
// opening records, maps the request to a control block and hands it to the
// extension, whose workers answer through the block's callbacks.
//
// One poller thread watches the listener and every open connection (kept
// ones included), reads each request's head and gathers its body, and hands
// the request to the extension once its input is all here, so that a script
// never waits on its sender; the extension's worker that ends a request gives
// its connection back to the poll set, so neither waits for the other. The
// connections (acceptors) bound the connections open at once, and so the
// requests in flight.
//
// The poller never waits on a client, nor does a worker: an answer past the
// memory allowance waits in a file, and what is left of a request once its
// script ended (the answer's rest, a close that waits for the client's) is
// finished by the poller as the socket allows, each with a deadline. Each
// connection gets a bounded turn: one that keeps sending is come back to
// after the others. When all are taken, a connection quiet with nothing
// pending gives way to a new one (ConnectionRules.h). The extension is
// handed each request on the poller's thread, which it must never block:
// it queues the request and returns.
//
// The records of a request are read and its answer's records written by
// the responder (libfcgi only opens the listening socket): the records are
// RecordStream's (FastCgi.h), the variables CgiVariables', the socket
// ClientSocket's, serving a request on a connection Connection's; here are
// the poller, the hand-off of connections between it and the threads that
// serve requests, a connection's stages and their deadlines, each change of
// stage made by Enter as the rules (ConnectionRules.h) say.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "platform/ISAPI.h"
#include "server/ConnectionRules.h"
#include "server/FastCgi.h"

namespace vorn::server {

struct Extension {
    void* module = nullptr;
    bool (*getVersion)(platform::ISAPIVersionInfo*) = nullptr;
    uint32_t (*httpProc)(platform::ISAPIControlBlock*) = nullptr;
    bool (*terminate)(uint32_t) = nullptr;

    // Loads the library and finds its three entry points; false with the
    // loader's message in *error.
    bool Load(const char* path, std::string* error);
    void Unload();
};

struct Connection;

// Connections with a deadline, soonest first: each list has one span, so a
// connection given a deadline anew goes last.
struct DeadlineList {
    Connection* first = nullptr;
    Connection* last = nullptr;
    int milliseconds = 0;
};

// A connection's place in a deadline list.
struct Deadline {
    DeadlineList* list = nullptr; // none: no deadline
    Connection* earlier = nullptr;
    Connection* later = nullptr;
    std::chrono::steady_clock::time_point at;
};

class Responder {
  public:
    // The body's first bytes handed to the extension with the request.
    static constexpr int32_t kPreRead = 48 * 1024;

    // listenSocket: a listening socket, shut down by Stop (made non-blocking);
    // acceptors: the connections open at once at most.
    Responder(Extension* extension, int listenSocket, int32_t acceptors);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool Start(std::string* error);
    // Refuses with 503 the requests whose heads come from now on (on new
    // connections too, while the running pages end), stops the extension
    // (running requests end first, each within its time-out) and answers
    // with 503 those it took but never ran; then stops accepting (those in
    // the backlog are taken and refused), sends every answer
    // made (a client that takes nothing for 10 s is given up), and closes
    // the connections. False when the extension could not stop: it must
    // stay loaded then.
    bool Stop();
    // The listening socket goes on to a next process (one that shares it,
    // or the one started on it next): takes no more connections and leaves
    // those waiting in the backlog to it, serves the requests whose heads
    // come on the connections open now and closes each once it is idle
    // (waiting two minutes at most); then stops as Stop does, the socket
    // left open. handOn: a unix socket to the next process, which Adopts
    // each kept connection once it is idle rather than have it closed (a
    // web server may be sending its next request on it at that moment).
    bool Retire(int handOn = -1);
    // A kept connection a retiring process handed on (its descriptor is
    // this one's now): served as one kept between requests. Any thread.
    void Adopt(int fd);

    // The acceptors that an open-file limit leaves room for, beside the
    // descriptors requests open (at least 1).
    static int32_t AcceptorsWithin(int32_t asked, uint64_t openFileLimit);

  private:
    friend struct Connection;
    void Poller();
    void AcceptAll();
    // A fresh slot for a connection accepted (its head's deadline runs) or
    // adopted (kept: it has none).
    void Opened(Connection* connection, int fd, bool kept);
    // The poller's: the connections adopted since it last looked.
    void TakeAdopted();
    // Sends the connection's socket to the next process (then closed here).
    void HandOn(Connection* connection);
    // Every connection is taken: frees one that is not being answered when
    // another waits to be accepted (someoneWaits: known to); false when none
    // is freed.
    bool MakeRoom(bool someoneWaits);
    // The connection that gives way first (ConnectionRules.h): a lingering
    // one, else the quietest of those quiet long enough with nothing unread
    // (else *retry: when one may be).
    Connection* Yielding(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point* retry);
    // What the rules know of a connection (quiet since when, only given now).
    Standing StandingOf(const Connection* connection, std::chrono::steady_clock::time_point now = {}) const;
    // The stop: the listener closes; once the extension has stopped, what is
    // left is finished or closed by the rules (Look), and the poller ends
    // when nothing is.
    void CloseListener();
    // The retire: the listener leaves the poll set; true once no connection
    // is left.
    bool Retired();
    bool Accepting() const;
    // Every connection looked at by the rules at the retire's or the stop's
    // event; true when any is left.
    bool Look(Event event);
    // Tells the poller that the stop went a step further.
    void Wake();
    // The listener rests until a connection comes free, or until `retry`.
    void Pause(std::chrono::steady_clock::time_point retry);
    // The connection waits for its client while the listener rests: the
    // listener tries again once it may give way.
    void Candidate(Connection* connection);

    // --- The connection's stages (ConnectionRules.h) ---
    // The one place a connection changes stage (a step of the rules): what
    // the new stage asks of its socket, its deadline, what the poller
    // watches, its close. events: those that came with a request served.
    // False when nothing of the connection may be touched after: closed, or
    // its request handed on.
    bool Enter(Connection* connection, Step step, uint32_t events = 0);
    // The poller's part of a stage entered: its deadline (renew: from now,
    // else only when it has none of its stage's yet), and what it watches.
    void Arm(Connection* connection, bool renew);
    // The request has ended (its end records written): the rules move the
    // connection on, and it goes back to the poller: quietly when nothing
    // is left for it to look at, else through its list. Called by whoever
    // ended it.
    void Ended(Connection* connection);
    // The stages' handlers, one each (Ready chooses): the connection's
    // socket is readable (or, events 0, may be); what is to be done is done
    // as far as it can be without waiting, in one turn.
    void Ready(Connection* connection, uint32_t events);
    // Waiting, Head: its next request's head, as far as it came.
    void ReadHead(Connection* connection, uint32_t events);
    // Body: the request's input, gathered into its body; the request runs
    // once it is all here.
    void ReadBody(Connection* connection, uint32_t events);
    // Finishing: the rest of an answer.
    void Progress(Connection* connection);
    // Lingering: a closed connection waits for the client's close.
    void Linger(Connection* connection);
    // Answers to records that are no request's go out as the socket takes
    // them; false (the connection closed) when the client leaves too many
    // of them untaken.
    bool SendAnswers(Connection* connection);
    // No whole head yet: the socket tells when more comes.
    void WaitHead(Connection* connection, bool hungUp);
    // Its turn is over with bytes left: the poller comes back to it after
    // the others.
    void Post(Connection* connection);
    void RunPosted();
    // The client closed its end between requests.
    void Leave(Connection* connection);
    void Serve(Connection* connection);
    // Puts a new connection in the poll set, where it stays until closed.
    bool Register(Connection* connection);
    // Whether the poller is told when the socket takes more output.
    void Watch(Connection* connection, bool output);
    // The poller's: connections given back after an event came while they
    // were served, or with something left to finish, looked at now.
    void TakeReturned();
    // Enter's: out of its deadline list and the poll set, closed, and free
    // again (release: our side shut and what the client sent passed over
    // first).
    void Close(Connection* connection, bool release = false);
    // The resting listener takes connections again (idleMutex held).
    void Listen();
    // The poller's: the connection's deadline is the list's span from now
    // on, or it has none.
    void SetDeadline(Connection* connection, DeadlineList& list);
    void ClearDeadline(Connection* connection);
    int PollTimeout() const;
    // Ends or renews, by the rules, what the stage's deadline passed for.
    void ExpireDeadlines();
    // The rules' look at what may hold bytes of requests served (Event::Sweep),
    // and when to look next, while any may.
    void Sweep(std::chrono::steady_clock::time_point now);

    Extension* extension;
    int listenSocket;
    unsigned maxConnections; // told to a web server that asks
    int wakeSocket[2] = {-1, -1};
    int returnEvent = -1;
    std::mutex returnedMutex;
    std::vector<Connection*> returned;
    int pollSet = -1;
    std::vector<std::unique_ptr<Connection>> connections;
    std::thread poller;
    // Free connections; the listener rests while there are none.
    std::mutex idleMutex;
    std::vector<Connection*> idle;
    // Read by the workers that end requests: while the listener rests, a
    // connection they give back is looked at by the poller.
    std::atomic<bool> listenPaused{false};
    // The poller's: connections that must bring a head, bring more of their
    // body, make progress with what is left of a request, or close by their
    // deadline; and when the resting listener is to try again.
    DeadlineList heads;
    DeadlineList bodies;
    DeadlineList finishing;
    DeadlineList lingering;
    bool retryListen = false;
    std::chrono::steady_clock::time_point listenRetry;
    bool sweeping = false;
    std::chrono::steady_clock::time_point sweepAt;
    // The poller's: connections whose turn ended with bytes left.
    std::vector<Connection*> posted;
    std::vector<Connection*> turn;
    // Read by every thread on every request: a flag, not a lock they would
    // all queue on.
    std::atomic<bool> stopping{false};
    // The stop's later step: the extension has ended (extensionStopped: all
    // its requests), what is left drains. The poller's own: whether the
    // listener is still watched, and whether it drains.
    std::atomic<bool> drainAsked{false};
    // Set by Retire; the poller tells it through retiredMutex once every
    // connection is closed.
    std::atomic<bool> retiring{false};
    int handOnSocket = -1;
    std::mutex adoptedMutex;
    std::vector<int> adopted;
    std::mutex retiredMutex;
    std::condition_variable retiredChanged;
    bool retired = false;
    bool extensionStopped = false;
    bool listening = true;
    bool draining = false;
    std::chrono::steady_clock::time_point drainBegan;
};

} // namespace vorn::server
