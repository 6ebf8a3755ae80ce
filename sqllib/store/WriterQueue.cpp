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

int WriterQueue::TakeOpen(XBaseStore* locks, int64_t guard, int64_t turnstile) {
    int got = locks->TryLock(true, guard, 1);
    if (got <= 0 || turnstile < 0) return got;
    int open = locks->TryLock(false, turnstile, 1);
    if (open > 0)
        locks->Unlock(turnstile, 1);
    else
        locks->Unlock(guard, 1);
    return open;
}

int WriterQueue::Waiting(XBaseStore* tickets, int64_t ticketAt) {
    uint8_t counts[16] = {};
    int32_t got = tickets->ReadAt(ticketAt, counts, 16);
    if (got < 0) return -1;
    int64_t drawn = got >= 8 ? Read64(counts) : 0;
    int64_t begun = got == 16 ? Read64(counts + 8) : 0;
    return drawn > begun ? 1 : 0;
}

int WriterQueue::Enter(int64_t guard, int64_t turnstile) {
    Leave();
    guarded = false;
    ticket = -1;
    // The short lock waits in the system's queue: it is held for a few calls.
    if (!locks->LockQueued(true, base, 1)) return Failed(locks);
    // Tickets drawn, then turns begun; counts past the file's end are 0 (a
    // first writer that waited wrote its draw alone).
    uint8_t counts[16] = {};
    int32_t got = tickets->ReadAt(ticketAt, counts, 16);
    int64_t drawn = got >= 8 ? Read64(counts) : 0;
    int64_t begun = got == 16 ? Read64(counts + 8) : 0;
    // own: 1 this ticket's slot held (or not needed), 0 held by another,
    // -1 a failure (its message taken).
    int own = 1;
    auto fail = [&](XBaseStore* store) {
        Failed(store);
        own = -1;
    };
    if (got < 0) fail(tickets);
    // Every writer before has begun its turn. With a guard, they count it
    // once they hold the guard, so a free guard means they have all ended;
    // without, the last of them has ended once its slot is free. Then this
    // turn begins now, counted with the same write.
    bool now = false;
    if (own > 0 && begun == drawn) {
        int free = guard >= 0           ? TakeOpen(locks, guard, turnstile)
                   : drawn == 0         ? 1
                                        : locks->TryLock(false, SlotAt(drawn - 1), 1);
        if (free > 0 && guard < 0 && drawn > 0) locks->Unlock(SlotAt(drawn - 1), 1);
        if (free < 0) fail(locks);
        guarded = guard >= 0 && free > 0;
        now = free > 0;
    }
    if (own > 0 && !guarded && (own = locks->TryLock(true, SlotAt(drawn), 1)) < 0) fail(locks);
    Write64(counts, drawn + 1);
    if (now) Write64(counts + 8, drawn + 1);
    const int32_t size = now ? 16 : 8;
    if (own >= 0 && tickets->WriteAt(ticketAt, counts, size) != size) {
        if (own > 0 && !guarded) locks->Unlock(SlotAt(drawn), 1);
        fail(tickets);
    }
    if (own < 0 && guarded) {
        locks->Unlock(guard, 1);
        guarded = false;
    }
    locks->Unlock(base, 1);
    if (own < 0) return 0;
    ticket = drawn;
    // Its slot still held by a writer a round of slots before: too many wait
    // at once to queue this one.
    if (guarded || own == 0) return 1;
    held = SlotAt(ticket);
    // Every writer before has begun and one of them holds the guard: the
    // caller waits for it, first in line.
    if (now || (guard >= 0 && begun == drawn)) return 1;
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
    if (guard < 0) CountBegun();
    return 1;
}

void WriterQueue::Begin() {
    if (!guarded && held >= 0) CountBegun();
    Leave();
}

void WriterQueue::CountBegun() {
    // Every writer before has had its turn, so none writes this count now. A
    // count that fails to go in only makes the next writers look further back.
    uint8_t count[8];
    Write64(count, ticket + 1);
    tickets->WriteAt(ticketAt + 8, count, 8);
}

void WriterQueue::Leave() {
    if (held >= 0) locks->Unlock(held, 1);
    held = -1;
}

} // namespace vorn
