// Writers of one table served in the order they asked, across processes and
// machines that share the files: only byte-range locks reach them all, and a
// lock's waiters are granted it in no order. So each writer draws a ticket
// (a counter in a file, read and moved under a short lock) and holds the
// lock of its ticket's slot while it waits and writes; it waits for the slot
// of the ticket before its own, which that writer lets go when it ends, or
// the system when it dies: the count of turns begun tells the two apart, and
// after a death it waits for the writer before that one. Slots are reused in
// turn.
//
// The queue orders writers; it does not exclude them (a writer ahead that
// died lets the next one in early): the lock of the table stays what keeps
// writers apart, taken after Enter. A writer that finds that lock free
// takes it without a ticket; the queue orders those that have to wait.
#pragma once

#include <cstdint>

#include "database/format/XBaseStore.h"
#include "engine/foundation/String.h"

namespace vorn {

class WriterQueue {
  public:
    // Slots enough that writers of one table never wait in a ring: a writer
    // waits for a lower ticket unless this many wait at once.
    static constexpr int32_t kSlots = 1024;

    // locks: the file whose bytes [base, base + 1 + slots) are the queue's
    // (the short lock, then the slots); tickets: the file that keeps, at
    // ticketAt, the count of tickets drawn and then of turns begun (8 bytes
    // each, little-endian).
    WriterQueue(XBaseStore* locks, int64_t base, XBaseStore* tickets, int64_t ticketAt,
                int32_t slots = kSlots);
    ~WriterQueue() { Leave(); }
    WriterQueue(const WriterQueue&) = delete;
    WriterQueue& operator=(const WriterQueue&) = delete;

    // Draws a ticket and waits until the writer before it has ended: 1, or 0
    // when a lock or the counter failed (the store's message in ErrorText).
    // More writers at once than slots: the ones past them are not queued
    // (they ask for the table's lock as they come), never blocked.
    int Enter() { return Enter(-1); }
    // With the byte of locks that keeps the writers apart (the guard): waits
    // until every writer before has its turn and takes the guard at once
    // when it is free then (Guarded says so). Otherwise the caller, now
    // first in line, waits for the guard and then calls Begin.
    // turnstile: a byte that whoever waits for the guard alone holds
    // exclusively; the guard is not taken at the draw while it is held.
    int Enter(int64_t guard, int64_t turnstile = -1);
    bool Guarded() const { return guarded; }
    // Takes the guard when it is free and nobody holds the turnstile (who
    // does waits for the guard alone and goes first): 1 taken, 0 not, -1 a
    // failure. Asks for the turnstile after the guard, without waiting.
    static int TakeOpen(XBaseStore* locks, int64_t guard, int64_t turnstile);
    // Whether some writer of tickets' counts at ticketAt waits for its turn
    // (more drawn than begun): 1, 0, or -1 when the file cannot be read.
    static int Waiting(XBaseStore* tickets, int64_t ticketAt);
    // Counts the turn begun and lets the next writer in.
    void Begin();
    // Lets the next writer in; call once the table's own lock is given back.
    void Leave();
    // The ticket drawn (-1 before Enter).
    int64_t Ticket() const { return ticket; }
    const String& ErrorText() const { return error; }

  private:
    int64_t SlotAt(int64_t n) const { return base + 1 + n % slots; }
    void CountBegun();
    int Failed(XBaseStore* store);

    XBaseStore* locks;
    int64_t base;
    XBaseStore* tickets;
    int64_t ticketAt;
    int32_t slots;
    int64_t ticket = -1;
    int64_t held = -1;
    bool guarded = false;
    String error;
};

} // namespace vorn
