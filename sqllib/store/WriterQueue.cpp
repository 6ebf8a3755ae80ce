#include "sqllib/store/WriterQueue.h"

namespace vorn {

WriterQueue::WriterQueue(XBaseStore* locks, int64_t base, XBaseStore* tickets, int64_t ticketAt, int32_t slots)
    : locks(locks), base(base), tickets(tickets), ticketAt(ticketAt), slots(slots < 2 ? 2 : slots) {}

int WriterQueue::Failed(XBaseStore* store) {
    error.Assign(store->ErrorText());
    return 0;
}

namespace {

int64_t Read64(const uint8_t* bytes) {
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i)
        n = n << 8 | bytes[i];
    return static_cast<int64_t>(n & INT64_MAX);
}

void Write64(uint8_t* bytes, int64_t value) {
    uint64_t n = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i, n >>= 8)
        bytes[i] = static_cast<uint8_t>(n);
}

} // namespace

int WriterQueue::Enter() {
    Leave();
    // The short lock waits in the system's queue: it is held for a few calls.
    if (!locks->LockQueued(true, base, 1)) return Failed(locks);
    // Tickets drawn, then turns begun; a file shorter than that is a new one,
    // whose counts start at 0.
    uint8_t counts[16] = {};
    int32_t got = tickets->ReadAt(ticketAt, counts, 16);
    int64_t drawn = got == 16 ? Read64(counts) : 0;
    int64_t begun = got == 16 ? Read64(counts + 8) : 0;
    int own = got < 0 ? -1 : locks->TryLock(true, SlotAt(drawn), 1);
    // Every writer before has begun its turn and the last of them has ended:
    // this turn begins now, counted with the same write.
    bool now = false;
    if (own > 0 && begun == drawn) {
        int ended = drawn == 0 ? 1 : locks->TryLock(false, SlotAt(drawn - 1), 1);
        if (ended > 0 && drawn > 0) locks->Unlock(SlotAt(drawn - 1), 1);
        now = ended > 0;
    }
    Write64(counts, drawn + 1);
    if (now) Write64(counts + 8, drawn + 1);
    if (own >= 0 && tickets->WriteAt(ticketAt, counts, now ? 16 : 8) != (now ? 16 : 8)) {
        if (own > 0) locks->Unlock(SlotAt(drawn), 1);
        own = -1;
        Failed(tickets);
    } else if (own < 0) {
        Failed(got < 0 ? tickets : locks);
    }
    locks->Unlock(base, 1);
    if (own < 0) return 0;
    ticket = drawn;
    // Its slot still held by a writer a round of slots before: too many wait
    // at once to queue this one.
    if (own == 0) return 1;
    held = SlotAt(ticket);
    if (now) return 1;
    // The writer before has ended, or died, once its slot is free; the count
    // of turns begun tells which. One that died before its turn: the one
    // before it may still be waiting or writing.
    for (int64_t before = ticket - 1; before >= 0 && ticket - before < slots; --before) {
        if (!locks->LockQueued(false, SlotAt(before), 1)) {
            Failed(locks);
            Leave();
            return 0;
        }
        locks->Unlock(SlotAt(before), 1);
        if (begun > before) break;
        if (tickets->ReadAt(ticketAt + 8, counts, 8) == 8) begun = Read64(counts);
        if (begun > before) break;
    }
    // Every writer before has had its turn, so none writes this count now.
    Write64(counts, ticket + 1);
    if (tickets->WriteAt(ticketAt + 8, counts, 8) != 8) {
        Failed(tickets);
        Leave();
        return 0;
    }
    return 1;
}

void WriterQueue::Leave() {
    if (held >= 0) locks->Unlock(held, 1);
    held = -1;
}

} // namespace vorn
