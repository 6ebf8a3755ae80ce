// What becomes of a connection at the moments where the responder chooses:
// a request's head came, its request ended, every connection is taken and
// another waits (give-way), the socket is left to a next process (retire),
// the stop has let every page end (drain). One
// table over what the poller knows of the connection, without its socket,
// so that the rules are read, and tested, in one place.
#pragma once

#include <cstdint>

namespace vorn::server {

// Where a connection stands.
enum class Stage : uint8_t {
    Waiting,   // no byte of a head yet: just accepted, or kept between requests
    Head,      // part of a head came
    Body,      // the head came; its input is gathered before the request runs
    Served,    // the request runs (a worker of the extension has it)
    Finishing, // the answer's rest goes out as the client takes it
    Lingering, // closed on our side once the answer was out; the client's close is awaited
};

enum class Event : uint8_t {
    HeadCame,   // a request's head came whole (its input too, when it had one)
    RequestEnd, // the request's answer is made
    GiveWay,    // every connection is taken and a new one waits
    Retire,     // the listening socket goes on to a next process: this one takes no more connections
    Drain,      // the stop: every page that ran has ended
    BodyWindow, // a window of a body's time ended (the body has not come whole)
};

enum class Outcome : uint8_t {
    Stay,    // goes on as it is
    Serve,   // the request runs
    Refuse,  // answered 503 without running (a connection kept or not is closed after it)
    Keep,    // kept: waits for the next request
    Release, // closed once its answer is out (the client's close awaited briefly)
    Close,   // closed now
};

struct Standing {
    Stage stage = Stage::Waiting;
    bool unread = false;    // bytes wait in its socket, or were taken past its request
    bool keepAsked = false; // the request asked to keep the connection, and its input ended
    bool stopping = false;  // the responder is stopping
    int64_t quietMs = 0;    // since it last moved a byte, or changed stage (Finishing: since its answer moved)
    int64_t drainMs = 0;    // since the stop's drain began
    bool retiring = false;  // the listening socket goes on to a next process
    bool kept = false;      // waiting, it served a request before (no deadline: idle between requests)
    int64_t windowBytes = 0; // of its body, taken in the window that ended
};

// A connection that has sent nothing of a request (new, or kept between
// requests) gives way at once when its socket holds nothing unread; one with
// part of a head or body only once it has been quiet this long: an upload
// that moves, a head on its way, a request waiting in the socket never does.
// With none that may, the newcomer waits in the backlog.
inline constexpr int kQuietMilliseconds = 1000;
// A body must come at this rate at least: this many bytes in each window of
// this length from its head's end (else a client sending a byte now and then
// would hold its connection as long as it likes).
inline constexpr int kBodyWindowMilliseconds = 10000;
inline constexpr int64_t kBodyWindowBytes = 16 * 1024;
// While the stop drains, an answer whose client takes nothing this long is
// given up (else a client that never reads would hold the stop); what is no
// answer (a head on its way, a closing connection's wait) has this long.
inline constexpr int kDrainStallMilliseconds = 10000;
inline constexpr int kDrainGraceMilliseconds = 1000;

constexpr Outcome Decide(const Standing& s, Event event) {
    bool quiet = !s.unread && s.quietMs >= kQuietMilliseconds;
    switch (event) {
    case Event::HeadCame:
        return s.stopping ? Outcome::Refuse : Outcome::Serve;
    case Event::RequestEnd:
        return s.keepAsked && !s.stopping && !s.retiring ? Outcome::Keep : Outcome::Release;
    case Event::GiveWay:
        if (s.stopping || s.retiring) return Outcome::Stay; // nobody new is taken
        switch (s.stage) {
        case Stage::Lingering:
            return Outcome::Close; // its answer is out
        case Stage::Waiting:
            return s.unread ? Outcome::Stay : Outcome::Close; // nothing of a request came
        case Stage::Head:
        case Stage::Body:
            return quiet ? Outcome::Close : Outcome::Stay;
        case Stage::Served:
        case Stage::Finishing:
            return Outcome::Stay;
        }
        return Outcome::Stay;
    case Event::Retire:
        // What came on a connection already open is served here; an idle kept
        // one closes, so that the web server's next request comes through the
        // socket to the next process. A new one brings its head (or its
        // deadline ends it).
        return s.stage == Stage::Waiting && s.kept && !s.unread ? Outcome::Close : Outcome::Stay;
    case Event::Drain: {
        bool late = s.drainMs >= kDrainGraceMilliseconds;
        switch (s.stage) {
        case Stage::Waiting:
            return s.unread && !late ? Outcome::Stay : Outcome::Close; // a head on its way: refused
        case Stage::Head:
            return quiet || late ? Outcome::Close : Outcome::Stay;
        case Stage::Body:
            return Outcome::Refuse; // its page would run after the stop
        case Stage::Served:
            return Outcome::Stay;
        case Stage::Finishing:
            return s.quietMs >= kDrainStallMilliseconds ? Outcome::Close : Outcome::Stay;
        case Stage::Lingering:
            return late ? Outcome::Close : Outcome::Stay;
        }
        return Outcome::Stay;
    }
    case Event::BodyWindow:
        return s.stage == Stage::Body && s.windowBytes < kBodyWindowBytes ? Outcome::Close : Outcome::Stay;
    }
    return Outcome::Stay;
}

// How long the connection must stay quiet before it may give way: 0 now, -1
// never by waiting (it is being answered, or has bytes unread).
constexpr int64_t QuietLeft(const Standing& s) {
    if (s.stage == Stage::Lingering) return 0;
    if (s.unread || s.stage == Stage::Served || s.stage == Stage::Finishing) return -1;
    if (s.stage == Stage::Waiting) return 0;
    return s.quietMs >= kQuietMilliseconds ? 0 : kQuietMilliseconds - s.quietMs;
}

} // namespace vorn::server
