// The rules of a connection's life at the moments the responder chooses, as
// one table: who gives way to a newcomer, what a stop or a hand-over does with
// each.
#include <gtest/gtest.h>

#include "server/ConnectionRules.h"

namespace vorn::server {
namespace {

TEST(ConnectionRules, GiveWayAndStopAsOneTable) {
    constexpr int64_t quiet = kQuietMilliseconds;
    constexpr int64_t stalled = kDrainStallMilliseconds;
    constexpr int64_t late = kDrainGraceMilliseconds;
    auto body = [](int64_t bytes) {
        Standing s{Stage::Body};
        s.windowBytes = bytes;
        return s;
    };
    auto served = [&](int64_t bytes) {
        Standing s = body(bytes);
        s.stage = Stage::Served;
        return s;
    };
    const struct {
        const char* what;
        Standing standing;
        Event event;
        Outcome outcome;
    } rows[] = {
        // Give-way: only what has nothing pending and moved nothing for a while.
        {"a lingering connection, its answer out", {Stage::Lingering, false, false, false, 0}, Event::GiveWay,
         Outcome::Close},
        {"an idle kept connection, quiet", {Stage::Waiting, false, false, false, quiet}, Event::GiveWay,
         Outcome::Close},
        {"an idle kept connection, just served: nothing of a request came", {Stage::Waiting, false, false, false, 0},
         Event::GiveWay, Outcome::Close},
        {"a new connection, nothing sent yet", {Stage::Waiting, false, false, false, 0, 0, false, false},
         Event::GiveWay, Outcome::Close},
        {"a new connection, its head in its socket", {Stage::Waiting, true, false, false, 0}, Event::GiveWay,
         Outcome::Stay},
        {"a kept connection whose next request waits in its socket", {Stage::Waiting, true, false, false, 60000},
         Event::GiveWay, Outcome::Stay},
        {"an upload that moves", {Stage::Body, false, false, false, 5}, Event::GiveWay, Outcome::Stay},
        {"an upload with bytes unread", {Stage::Body, true, false, false, 60000}, Event::GiveWay, Outcome::Stay},
        {"an upload that stopped", {Stage::Body, false, false, false, quiet}, Event::GiveWay, Outcome::Close},
        {"a head on its way", {Stage::Head, false, false, false, 10}, Event::GiveWay, Outcome::Stay},
        {"a head that stopped", {Stage::Head, false, false, false, quiet}, Event::GiveWay, Outcome::Close},
        {"a request running", {Stage::Served, false, false, false, 60000}, Event::GiveWay, Outcome::Stay},
        {"an answer going out slowly", {Stage::Finishing, false, false, false, 60000}, Event::GiveWay,
         Outcome::Stay},
        {"anything while stopping: nobody new is taken", {Stage::Lingering, false, false, true, 0}, Event::GiveWay,
         Outcome::Stay},
        // A body's window ended: one under the rate closes, whatever it moved lately.
        {"a body's window, under the rate", body(kBodyWindowBytes - 1), Event::BodyWindow, Outcome::Close},
        {"a body's window, a byte a second", body(11), Event::BodyWindow, Outcome::Close},
        {"a body's window, at the rate", body(kBodyWindowBytes), Event::BodyWindow, Outcome::Stay},
        {"a window of what is no longer a body", served(0), Event::BodyWindow, Outcome::Stay},
        // A head that came, and a request's end, running and stopping.
        {"a head, running", {Stage::Body, false, false, false, 0}, Event::HeadCame, Outcome::Serve},
        {"a head, stopping", {Stage::Body, false, false, true, 0}, Event::HeadCame, Outcome::Refuse},
        {"an end that asked to keep", {Stage::Served, false, true, false, 0}, Event::RequestEnd, Outcome::Keep},
        {"an end that did not", {Stage::Served, false, false, false, 0}, Event::RequestEnd, Outcome::Release},
        {"an end that asked to keep, stopping", {Stage::Served, false, true, true, 0}, Event::RequestEnd,
         Outcome::Release},
        // The socket left to a next process: what came on an open connection
        // is served there, an idle kept one closes, nothing new is taken.
        {"retire: an idle kept connection", {Stage::Waiting, false, false, false, 0, 0, true, true}, Event::Retire,
         Outcome::Close},
        {"retire: a kept one whose next request came", {Stage::Waiting, true, false, false, 0, 0, true, true},
         Event::Retire, Outcome::Stay},
        {"retire: a new one, its head to come", {Stage::Waiting, false, false, false, 0, 0, true, false},
         Event::Retire, Outcome::Stay},
        {"retire: a head on its way", {Stage::Head, false, false, false, 0, 0, true}, Event::Retire, Outcome::Stay},
        {"retire: a request running", {Stage::Served, false, false, false, 0, 0, true}, Event::Retire,
         Outcome::Stay},
        {"retire: a head that came is served", {Stage::Body, false, false, false, 0, 0, true}, Event::HeadCame,
         Outcome::Serve},
        {"retire: an end that asked to keep", {Stage::Served, false, true, false, 0, 0, true}, Event::RequestEnd,
         Outcome::Release},
        {"retire: nobody new is taken", {Stage::Waiting, false, false, false, quiet, 0, true, true},
         Event::GiveWay, Outcome::Stay},
        // The drain, once every page has ended.
        {"drain: an idle connection", {Stage::Waiting, false, false, true, 0}, Event::Drain, Outcome::Close},
        {"drain: a request on its way in an idle one", {Stage::Waiting, true, false, true, 0}, Event::Drain,
         Outcome::Stay},
        {"drain: bytes that bring no head", {Stage::Waiting, true, false, true, 0, late}, Event::Drain,
         Outcome::Close},
        {"drain: a head on its way too long", {Stage::Head, false, false, true, 0, late}, Event::Drain,
         Outcome::Close},
        {"drain: a head on its way", {Stage::Head, false, false, true, 10}, Event::Drain, Outcome::Stay},
        {"drain: a head that stopped", {Stage::Head, false, false, true, quiet}, Event::Drain, Outcome::Close},
        {"drain: a body still coming", {Stage::Body, false, false, true, 0}, Event::Drain, Outcome::Refuse},
        {"drain: an answer the client takes", {Stage::Finishing, false, false, true, stalled - 1}, Event::Drain,
         Outcome::Stay},
        {"drain: an answer the client no longer takes", {Stage::Finishing, false, false, true, stalled},
         Event::Drain, Outcome::Close},
        {"drain: a request the extension still runs", {Stage::Served, false, false, true, 0}, Event::Drain,
         Outcome::Stay},
        {"drain: lingering, a while", {Stage::Lingering, false, false, true, 0}, Event::Drain, Outcome::Stay},
        {"drain: lingering, no longer", {Stage::Lingering, false, false, true, 0, late}, Event::Drain,
         Outcome::Close},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(static_cast<int>(Decide(row.standing, row.event)), static_cast<int>(row.outcome)) << row.what;
        // Whatever may give way by waiting says when, and agrees with the table.
        if (row.event == Event::GiveWay && !row.standing.stopping && !row.standing.retiring) {
            int64_t left = QuietLeft(row.standing);
            EXPECT_EQ(left == 0, row.outcome == Outcome::Close) << row.what;
            if (left > 0) {
                Standing later = row.standing;
                later.quietMs += left;
                EXPECT_EQ(static_cast<int>(Decide(later, Event::GiveWay)), static_cast<int>(Outcome::Close))
                    << row.what;
            }
        }
    }
}

} // namespace
} // namespace vorn::server
