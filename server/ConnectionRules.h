// The responder's policy for a connection, as rows: in a stage, at an event,
// when a condition holds, the connection goes to a stage with an action.
// Every choice the responder makes about a connection (serve or refuse a
// request, keep or release it at the request's end, give way to a newcomer,
// hand the socket to a next process, the stop, a deadline that passed) is
// one look in this table, over what the poller knows of the connection
// without its socket, so that the rules are read, and tested, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace vorn::server {

// Where a connection stands: its only state.
enum class Stage : uint8_t {
    Waiting,   // no byte of a head yet: just accepted (a head deadline), or kept between requests (none)
    Head,      // part of a head came
    Body,      // the head came; its input is gathered before the request runs
    Served,    // the request runs (a worker of the extension has it)
    Finishing, // the answer's rest goes out as the client takes it
    Lingering, // closed on our side once the answer was out; the client's close is awaited
    Closed,    // the slot is free
};

enum class Event : uint8_t {
    HeadCame,   // a request's head came whole (its input too, when it had one)
    RequestEnd, // the request's answer is made
    AnswerOut,  // the answer is out, or can no longer go
    GiveWay,    // every connection is taken and a new one waits
    Retire,     // the listening socket goes on to a next process: this one takes no more connections
    Drain,      // the stop: every page that ran has ended
    Expired,    // the stage's deadline passed
    Sweep,      // the poller's look, about once a second while any connection may hold bytes of requests served
};

enum class Action : uint8_t {
    Stay,    // goes on as it is
    Serve,   // the request runs
    Refuse,  // answered 503 without running (a connection kept or not is closed after it)
    Keep,    // kept: waits for the next request
    Release, // closed once its answer is out (the client's close awaited briefly)
    Close,   // closed now
    Renew,   // the stage's deadline runs again from now
    Abandon, // not waited for: the extension holding it could not stop
    Consume, // the bytes of requests served leave its socket
    HandOn,  // its socket goes on to the next process, kept, and is closed here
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
    bool failed = false;     // its output failed
    bool inputDone = false;  // the client sent all its request had to
    bool abandoned = false;  // served by an extension that could not stop
    bool holding = false;    // bytes of requests served stay in its socket (ClientSocket.h)
    bool handing = false;    // retiring, with a next process that takes kept connections on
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
// Bytes of requests served stay in the socket while the next request may
// come in time to take them along (no read of their own); on a local socket
// they count against the room the client has to send, so a connection quiet
// this long lets them go: a client that sent in small pieces would else wait
// for room its next request never gets.
inline constexpr int kHoldMilliseconds = 1000;

// What must hold for a row to apply.
enum class When : uint8_t {
    Always,
    Stopping,    // the responder stops
    NotTaking,   // nobody new is taken: stopping, or retiring
    Keepable,    // the request asked to be kept, and nothing ends the connection here
    KeepAsked,   // kept at the request's end
    Failed,      // its output failed
    InputDone,   // nothing more comes from the client
    Unread,      // bytes wait unread
    Quiet,       // nothing unread, and quiet long enough to give way
    QuietOrLate, // quiet, or the drain's grace is over
    UnreadEarly, // bytes wait unread, within the drain's grace
    Late,        // the drain's grace is over
    Stalled,     // its answer moved nothing for the drain's stall
    IdleKept,    // kept between requests with nothing unread
    IdleHanded,  // idle kept, and a next process takes it on
    UnderRate,   // its body came slower than the rate asked
    Abandoned,   // its extension could not stop
    HeldQuiet,   // holding bytes of requests served, and quiet long enough to let them go
};

constexpr bool Holds(When when, const Standing& s) {
    bool quiet = !s.unread && s.quietMs >= kQuietMilliseconds;
    bool late = s.drainMs >= kDrainGraceMilliseconds;
    switch (when) {
    case When::Always: return true;
    case When::Stopping: return s.stopping;
    case When::NotTaking: return s.stopping || s.retiring;
    case When::Keepable: return s.keepAsked && !s.stopping && (!s.retiring || s.handing);
    case When::KeepAsked: return s.keepAsked;
    case When::Failed: return s.failed;
    case When::InputDone: return s.inputDone;
    case When::Unread: return s.unread;
    case When::Quiet: return quiet;
    case When::QuietOrLate: return quiet || late;
    case When::UnreadEarly: return s.unread && !late;
    case When::Late: return late;
    case When::Stalled: return s.quietMs >= kDrainStallMilliseconds;
    case When::IdleKept: return s.kept && !s.unread;
    case When::IdleHanded: return s.kept && !s.unread && s.handing;
    case When::UnderRate: return s.windowBytes < kBodyWindowBytes;
    case When::Abandoned: return s.abandoned;
    case When::HeldQuiet: return s.holding && s.quietMs >= kHoldMilliseconds;
    }
    return false;
}

struct Step {
    Stage next;
    Action action;
};

struct Rule {
    Stage stage;
    Event event;
    When when;
    Stage next;
    Action action;
};

// For a stage and an event, the first row whose condition holds; with none,
// the connection stays as it is.
inline constexpr Rule kRules[] = {
    // A request's head and input came: it runs, unless the responder stops.
    {Stage::Body, Event::HeadCame, When::Stopping, Stage::Served, Action::Refuse},
    {Stage::Body, Event::HeadCame, When::Always, Stage::Served, Action::Serve},
    // Its answer is made: kept when it asked and nothing ends the connection.
    {Stage::Served, Event::RequestEnd, When::Keepable, Stage::Finishing, Action::Keep},
    {Stage::Served, Event::RequestEnd, When::Always, Stage::Finishing, Action::Release},
    // Its answer is out: a kept one waits for the next request; any other is
    // closed at once when the client sent all it had to (no reset can cost
    // it the answer), else awaits the client's close.
    {Stage::Finishing, Event::AnswerOut, When::Failed, Stage::Closed, Action::Close},
    {Stage::Finishing, Event::AnswerOut, When::KeepAsked, Stage::Waiting, Action::Keep},
    {Stage::Finishing, Event::AnswerOut, When::InputDone, Stage::Closed, Action::Release},
    {Stage::Finishing, Event::AnswerOut, When::Always, Stage::Lingering, Action::Release},
    // Give-way: only what has nothing pending, and moved nothing for a while
    // when part of a request came; nobody new is taken while stopping or
    // retiring.
    {Stage::Waiting, Event::GiveWay, When::NotTaking, Stage::Waiting, Action::Stay},
    {Stage::Waiting, Event::GiveWay, When::Unread, Stage::Waiting, Action::Stay},
    {Stage::Waiting, Event::GiveWay, When::Always, Stage::Closed, Action::Close},
    {Stage::Head, Event::GiveWay, When::NotTaking, Stage::Head, Action::Stay},
    {Stage::Head, Event::GiveWay, When::Quiet, Stage::Closed, Action::Close},
    {Stage::Body, Event::GiveWay, When::NotTaking, Stage::Body, Action::Stay},
    {Stage::Body, Event::GiveWay, When::Quiet, Stage::Closed, Action::Close},
    {Stage::Lingering, Event::GiveWay, When::NotTaking, Stage::Lingering, Action::Stay},
    {Stage::Lingering, Event::GiveWay, When::Always, Stage::Closed, Action::Close},
    // Retire: what came on a connection already open is served here. An
    // idle kept one goes on to the next process, when one takes it, with
    // whatever the web server sends meanwhile; else it closes, so that the
    // web server's next request comes through the socket to the next
    // process (one it sends at that moment is lost: answered 502 by the web
    // server when it has a body). A new one brings its head (or its deadline
    // ends it).
    {Stage::Waiting, Event::Retire, When::IdleHanded, Stage::Closed, Action::HandOn},
    {Stage::Waiting, Event::Retire, When::IdleKept, Stage::Closed, Action::Close},
    // The drain, once every page that ran has ended.
    {Stage::Waiting, Event::Drain, When::UnreadEarly, Stage::Waiting, Action::Stay},
    {Stage::Waiting, Event::Drain, When::Always, Stage::Closed, Action::Close},
    {Stage::Head, Event::Drain, When::QuietOrLate, Stage::Closed, Action::Close},
    {Stage::Body, Event::Drain, When::Always, Stage::Served, Action::Refuse}, // its page would run after the stop
    {Stage::Served, Event::Drain, When::Abandoned, Stage::Served, Action::Abandon},
    {Stage::Finishing, Event::Drain, When::Stalled, Stage::Closed, Action::Close},
    {Stage::Lingering, Event::Drain, When::Late, Stage::Closed, Action::Close},
    // Deadlines: a body's window renews when the body came at the rate
    // asked; any other stage's deadline ends the connection.
    {Stage::Waiting, Event::Expired, When::Always, Stage::Closed, Action::Close},
    {Stage::Head, Event::Expired, When::Always, Stage::Closed, Action::Close},
    {Stage::Body, Event::Expired, When::UnderRate, Stage::Closed, Action::Close},
    {Stage::Body, Event::Expired, When::Always, Stage::Body, Action::Renew},
    {Stage::Finishing, Event::Expired, When::Always, Stage::Closed, Action::Close},
    {Stage::Lingering, Event::Expired, When::Always, Stage::Closed, Action::Close},
    // Between requests, served bytes go once it has been quiet a while (no
    // other stage holds any but while its request is answered).
    {Stage::Waiting, Event::Sweep, When::HeldQuiet, Stage::Waiting, Action::Consume},
};

// Where the rows of each stage and event begin (they stand together): a
// choice made on every request reads only its own rows.
inline constexpr size_t kStages = static_cast<size_t>(Stage::Closed) + 1;
inline constexpr size_t kEvents = static_cast<size_t>(Event::Sweep) + 1;
struct RuleIndex {
    uint8_t first[kStages][kEvents];
};
constexpr RuleIndex IndexRules() {
    RuleIndex index{};
    for (auto& row : index.first)
        for (auto& first : row) first = static_cast<uint8_t>(std::size(kRules));
    for (size_t i = std::size(kRules); i-- > 0;)
        index.first[static_cast<size_t>(kRules[i].stage)][static_cast<size_t>(kRules[i].event)] =
            static_cast<uint8_t>(i);
    return index;
}
inline constexpr RuleIndex kRuleIndex = IndexRules();

constexpr Step Decide(const Standing& s, Event event) {
    for (size_t i = kRuleIndex.first[static_cast<size_t>(s.stage)][static_cast<size_t>(event)];
         i < std::size(kRules) && kRules[i].stage == s.stage && kRules[i].event == event; ++i)
        if (Holds(kRules[i].when, s)) return {kRules[i].next, kRules[i].action};
    return {s.stage, Action::Stay};
}

// How long the connection must stay quiet before it may give way: 0 now, -1
// never by waiting (it is being answered, or has bytes unread).
constexpr int64_t QuietLeft(const Standing& s) {
    if (s.stage == Stage::Lingering) return 0;
    if (s.unread || s.stage == Stage::Served || s.stage == Stage::Finishing || s.stage == Stage::Closed) return -1;
    if (s.stage == Stage::Waiting) return 0;
    return s.quietMs >= kQuietMilliseconds ? 0 : kQuietMilliseconds - s.quietMs;
}

} // namespace vorn::server
