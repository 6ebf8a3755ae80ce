// The rules of a connection's life at the moments the responder chooses, as
// one table of (stage, event) -> (stage, action): who is served, kept or
// released, who gives way to a newcomer, what a stop, a hand-over or a
// deadline does with each. No socket: the rows alone.
#include <gtest/gtest.h>

#include "server/ConnectionRules.h"

namespace vorn::server {
namespace {

using S = Stage;
using A = Action;

// A standing from a stage and the few facts a row turns on.
struct Facts {
    bool unread = false, keepAsked = false, stopping = false, retiring = false, kept = false;
    int64_t quietMs = 0, drainMs = 0, windowBytes = 0;
    bool failed = false, inputDone = false, abandoned = false, holding = false, handing = false;
};

Standing Of(Stage stage, Facts f = {}) {
    Standing s{stage, f.unread, f.keepAsked, f.stopping, f.quietMs, f.drainMs, f.retiring, f.kept, f.windowBytes};
    s.failed = f.failed;
    s.inputDone = f.inputDone;
    s.abandoned = f.abandoned;
    s.holding = f.holding;
    s.handing = f.handing;
    return s;
}

TEST(ConnectionRules, EveryChoiceAsOneTable) {
    constexpr int64_t hold = kHoldMilliseconds;
    constexpr int64_t quiet = kQuietMilliseconds, stalled = kDrainStallMilliseconds, late = kDrainGraceMilliseconds;
    const struct {
        const char* what;
        Standing standing;
        Event event;
        Stage next;
        Action action;
    } rows[] = {
        // A head that came, and a request's end and its answer's.
        {"a head, running", Of(S::Body), Event::HeadCame, S::Served, A::Serve},
        {"a head, stopping", Of(S::Body, {.stopping = true}), Event::HeadCame, S::Served, A::Refuse},
        {"a head, retiring: served here", Of(S::Body, {.retiring = true}), Event::HeadCame, S::Served, A::Serve},
        {"an end that asked to keep", Of(S::Served, {.keepAsked = true}), Event::RequestEnd, S::Finishing, A::Keep},
        {"an end that did not", Of(S::Served), Event::RequestEnd, S::Finishing, A::Release},
        {"an end that asked to keep, stopping", Of(S::Served, {.keepAsked = true, .stopping = true}),
         Event::RequestEnd, S::Finishing, A::Release},
        {"an answer out, kept", Of(S::Finishing, {.keepAsked = true, .inputDone = true}), Event::AnswerOut,
         S::Waiting, A::Keep},
        {"an answer out, released, all sent", Of(S::Finishing, {.inputDone = true}), Event::AnswerOut, S::Closed,
         A::Release},
        {"an answer out, released, input unread", Of(S::Finishing), Event::AnswerOut, S::Lingering, A::Release},
        {"an answer that failed, kept", Of(S::Finishing, {.keepAsked = true, .failed = true}), Event::AnswerOut,
         S::Closed, A::Close},
        // Give-way: only what has nothing pending and moved nothing for a while.
        {"a lingering connection", Of(S::Lingering), Event::GiveWay, S::Closed, A::Close},
        {"an idle kept connection, just served", Of(S::Waiting, {.kept = true}), Event::GiveWay, S::Closed,
         A::Close},
        {"a new connection, nothing sent yet", Of(S::Waiting), Event::GiveWay, S::Closed, A::Close},
        {"a new connection, its head in its socket", Of(S::Waiting, {.unread = true}), Event::GiveWay, S::Waiting,
         A::Stay},
        {"an upload that moves", Of(S::Body, {.quietMs = 5}), Event::GiveWay, S::Body, A::Stay},
        {"an upload with bytes unread", Of(S::Body, {.unread = true, .quietMs = 60000}), Event::GiveWay, S::Body,
         A::Stay},
        {"an upload that stopped", Of(S::Body, {.quietMs = quiet}), Event::GiveWay, S::Closed, A::Close},
        {"a head on its way", Of(S::Head, {.quietMs = quiet - 1}), Event::GiveWay, S::Head, A::Stay},
        {"a head that stopped", Of(S::Head, {.quietMs = quiet}), Event::GiveWay, S::Closed, A::Close},
        {"a request running", Of(S::Served, {.quietMs = 60000}), Event::GiveWay, S::Served, A::Stay},
        {"an answer going out slowly", Of(S::Finishing, {.quietMs = 60000}), Event::GiveWay, S::Finishing, A::Stay},
        {"stopping: nobody new is taken", Of(S::Lingering, {.stopping = true}), Event::GiveWay, S::Lingering,
         A::Stay},
        {"retiring: nobody new is taken", Of(S::Waiting, {.retiring = true, .kept = true, .quietMs = quiet}),
         Event::GiveWay, S::Waiting, A::Stay},
        // The socket left to a next process: an idle kept one closes, what
        // came on an open connection is served here.
        {"retire: an idle kept connection", Of(S::Waiting, {.retiring = true, .kept = true}), Event::Retire,
         S::Closed, A::Close},
        {"retire, handing on: an idle kept connection goes on",
         Of(S::Waiting, {.retiring = true, .kept = true, .handing = true}), Event::Retire, S::Closed, A::HandOn},
        {"retire, handing on: an end that asked to keep", Of(S::Served, {.keepAsked = true, .retiring = true, .handing = true}),
         Event::RequestEnd, S::Finishing, A::Keep},
        {"retire: a kept one whose next request came", Of(S::Waiting, {.unread = true, .retiring = true, .kept = true}),
         Event::Retire, S::Waiting, A::Stay},
        {"retire: a new one, its head to come", Of(S::Waiting, {.retiring = true}), Event::Retire, S::Waiting,
         A::Stay},
        {"retire: a head on its way", Of(S::Head, {.retiring = true}), Event::Retire, S::Head, A::Stay},
        {"retire: a request running", Of(S::Served, {.retiring = true}), Event::Retire, S::Served, A::Stay},
        // The drain, once every page has ended.
        {"drain: an idle connection", Of(S::Waiting, {.stopping = true}), Event::Drain, S::Closed, A::Close},
        {"drain: a request on its way in an idle one", Of(S::Waiting, {.unread = true, .stopping = true}),
         Event::Drain, S::Waiting, A::Stay},
        {"drain: bytes that bring no head", Of(S::Waiting, {.unread = true, .stopping = true, .drainMs = late}),
         Event::Drain, S::Closed, A::Close},
        {"drain: a head on its way", Of(S::Head, {.stopping = true, .quietMs = 10}), Event::Drain, S::Head, A::Stay},
        {"drain: a head that stopped", Of(S::Head, {.stopping = true, .quietMs = quiet}), Event::Drain, S::Closed,
         A::Close},
        {"drain: a body still coming", Of(S::Body, {.stopping = true}), Event::Drain, S::Served, A::Refuse},
        {"drain: an answer the client takes", Of(S::Finishing, {.stopping = true, .quietMs = stalled - 1}),
         Event::Drain, S::Finishing, A::Stay},
        {"drain: an answer the client no longer takes", Of(S::Finishing, {.stopping = true, .quietMs = stalled}),
         Event::Drain, S::Closed, A::Close},
        {"drain: a request the extension still runs", Of(S::Served, {.stopping = true}), Event::Drain, S::Served,
         A::Stay},
        {"drain: a request of an extension that could not stop", Of(S::Served, {.stopping = true, .abandoned = true}),
         Event::Drain, S::Served, A::Abandon},
        {"drain: lingering, a while", Of(S::Lingering, {.stopping = true}), Event::Drain, S::Lingering, A::Stay},
        {"drain: lingering, no longer", Of(S::Lingering, {.stopping = true, .drainMs = late}), Event::Drain,
         S::Closed, A::Close},
        // Deadlines: a body's window judges its rate, whatever it moved
        // lately; every other stage's deadline ends it.
        {"a body's window, under the rate", Of(S::Body, {.windowBytes = kBodyWindowBytes - 1}), Event::Expired,
         S::Closed, A::Close},
        {"a body's window, at the rate", Of(S::Body, {.windowBytes = kBodyWindowBytes}), Event::Expired, S::Body,
         A::Renew},
        {"a new connection's head deadline", Of(S::Waiting, {.unread = true}), Event::Expired, S::Closed, A::Close},
        {"a head's deadline", Of(S::Head), Event::Expired, S::Closed, A::Close},
        {"an answer not taken", Of(S::Finishing, {.windowBytes = kBodyWindowBytes}), Event::Expired, S::Closed,
         A::Close},
        // Bytes of requests served go once the connection waited a while.
        {"sweep: kept, holding, quiet a while", Of(S::Waiting, {.kept = true, .quietMs = hold, .holding = true}),
         Event::Sweep, S::Waiting, A::Consume},
        {"sweep: kept, holding, just served", Of(S::Waiting, {.kept = true, .quietMs = hold - 1, .holding = true}),
         Event::Sweep, S::Waiting, A::Stay},
        {"sweep: new, records answered held", Of(S::Waiting, {.quietMs = hold, .holding = true}), Event::Sweep,
         S::Waiting, A::Consume},
        {"sweep: kept, nothing held", Of(S::Waiting, {.kept = true, .quietMs = 60000}), Event::Sweep, S::Waiting,
         A::Stay},
        {"sweep: an answer going out", Of(S::Finishing, {.quietMs = 60000, .holding = true}), Event::Sweep,
         S::Finishing, A::Stay},
        {"sweep: a request running", Of(S::Served, {.quietMs = 60000, .holding = true}), Event::Sweep, S::Served,
         A::Stay},
    };
    for (const auto& row : rows) {
        Step step = Decide(row.standing, row.event);
        EXPECT_EQ(static_cast<int>(step.next), static_cast<int>(row.next)) << row.what;
        EXPECT_EQ(static_cast<int>(step.action), static_cast<int>(row.action)) << row.what;
        // Whatever may give way by waiting says when, and agrees with the table.
        if (row.event == Event::GiveWay && !row.standing.stopping && !row.standing.retiring) {
            int64_t left = QuietLeft(row.standing);
            EXPECT_EQ(left == 0, row.next == S::Closed) << row.what;
            if (left > 0) {
                Standing later = row.standing;
                later.quietMs += left;
                EXPECT_EQ(static_cast<int>(Decide(later, Event::GiveWay).next), static_cast<int>(S::Closed))
                    << row.what;
            }
        }
    }
}

TEST(ConnectionRules, EveryRowIsReachedAndMovesOnlyWhereItMay) {
    // The rows of a stage and event stand together (Decide reads only
    // them), no row is hidden behind an earlier one of its stage and event,
    // and a stage is only left for the next one a connection can take.
    for (size_t i = 0; i < std::size(kRules); ++i) {
        const Rule& rule = kRules[i];
        for (size_t j = 0; j < i; ++j) {
            bool same = kRules[j].stage == rule.stage && kRules[j].event == rule.event;
            EXPECT_FALSE(same && kRules[j].when == When::Always) << "row " << i << " is never reached";
            bool between = kRules[j + 1].stage != rule.stage || kRules[j + 1].event != rule.event;
            EXPECT_FALSE(same && j + 1 < i && between) << "row " << i << " stands apart from row " << j;
        }
        bool closes = rule.next == S::Closed;
        bool stays = rule.next == rule.stage && (rule.action == A::Stay || rule.action == A::Renew ||
                                                 rule.action == A::Abandon || rule.action == A::Consume);
        bool forward = (rule.stage == S::Body && rule.next == S::Served) ||
                       (rule.stage == S::Served && rule.next == S::Finishing) ||
                       (rule.stage == S::Finishing && (rule.next == S::Waiting || rule.next == S::Lingering));
        EXPECT_TRUE(closes || stays || forward) << "row " << i;
    }
}

} // namespace
} // namespace vorn::server
