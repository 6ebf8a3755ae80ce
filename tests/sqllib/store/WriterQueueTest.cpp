// Writers served in the order they asked: processes queue behind one that
// holds its turn, one after another (each has drawn its ticket before the
// next starts), and the order in which they get their turns is the order in
// which they asked, whoever of them dies waiting and however often the
// slots went round. Nothing here is timed: the order shows it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "sqllib/store/VornSQLTable.h"
#include "sqllib/store/WriterQueue.h"
#include "tests/sqllib/store/SqlStoreSupport.h"

namespace vorn::test {
namespace {

class WriterQueueTest : public SqlStoreTest {
  protected:
    static constexpr size_t kTicketsAt = 16;
    // The tickets drawn so far, as the counter file holds them.
    int64_t Drawn(const std::string& name) {
        std::string bytes = Bytes(name);
        int64_t n = 0;
        for (size_t i = std::min<size_t>(bytes.size(), kTicketsAt + 8); i-- > kTicketsAt;)
            n = n << 8 | static_cast<uint8_t>(bytes[i]);
        return n;
    }
    // Waits (bounded) until the counter reaches count.
    bool AwaitDrawn(const std::string& name, int64_t count) {
        for (int i = 0; i < 20000; ++i) {
            if (Drawn(name) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Whether someone holds the table's turnstile exclusively.
    bool TurnstileClosed(int32_t row) {
        const off_t turnstile = static_cast<off_t>(kSQLTableLocks + 4 * static_cast<int64_t>(row) + 3);
        int fd = open(Path("db.dbf").c_str(), O_RDONLY);
        struct flock probe{};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = turnstile;
        probe.l_len = 1;
        bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        if (fd >= 0) close(fd);
        return held;
    }
    // A process that waits for its turn (enter), writes its id to "order",
    // and ends its turn.
    template <typename Turn>
    pid_t Writer(int id, Turn turn) {
        pid_t pid = fork();
        if (pid != 0) return pid;
        VornProgram* own = SqlHost::Get().Open(root);
        bool ok = turn(own, [&] {
            FILE* order = std::fopen(Path("order").c_str(), "a");
            if (order) std::fprintf(order, "%d ", id);
            if (order) std::fclose(order);
        });
        SqlHost::Get().Close(own);
        _exit(ok ? 0 : 1);
    }
};

// The primitive alone: the parent holds the first turn; writers ask one after
// another; some are killed while they wait.
TEST_F(WriterQueueTest, TurnsComeInTheOrderAskedWhoeverDiesWaitingAndAsTheSlotsGoRound) {
    struct Case {
        const char* name;
        int32_t slots;
        int writers;
        std::vector<int> killed;
        int rounds;
        int64_t drawn = 0, begun = 0; // the counts found in the file
    } cases[] = {
        {"in order", WriterQueue::kSlots, 6, {}, 1},
        {"a dead waiter in the middle", WriterQueue::kSlots, 6, {3}, 1},
        {"dead waiters one after the other and last", WriterQueue::kSlots, 7, {2, 3, 7}, 1},
        {"slots going round", 4, 3, {2}, 5},
        // Counts another program wrote: more turns begun than tickets drawn,
        // a count near its end.
        {"more turns than tickets", WriterQueue::kSlots, 4, {2}, 1, 70000, 1 << 30},
        {"a count near its end", WriterQueue::kSlots, 3, {}, 1, INT64_MAX - 20, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path("order"));
        std::filesystem::remove(Path("tickets"));
        std::string counts(kTicketsAt + 16, '\0');
        for (int i = 0; i < 8; ++i) {
            counts[kTicketsAt + i] = static_cast<char>(static_cast<uint64_t>(c.drawn) >> (8 * i));
            counts[kTicketsAt + 8 + i] = static_cast<char>(static_cast<uint64_t>(c.begun) >> (8 * i));
        }
        std::ofstream(Path("tickets"), std::ios::binary) << counts;
        VornSQLFiles files(program);
        std::unique_ptr<XBaseStore> locks(files.Open("locks", -1, kSQLOpenOrCreate));
        std::unique_ptr<XBaseStore> tickets(files.Open("tickets", -1, kSQLOpenOrCreate));
        ASSERT_TRUE(locks && tickets);
        auto turn = [&](VornProgram* own, const std::function<void()>& work) {
            VornSQLFiles theirs(own);
            std::unique_ptr<XBaseStore> l(theirs.Open("locks", -1, kSQLOpenReadWrite));
            std::unique_ptr<XBaseStore> t(theirs.Open("tickets", -1, kSQLOpenReadWrite));
            if (!l || !t) return false;
            WriterQueue queue(l.get(), 100, t.get(), kTicketsAt, c.slots);
            if (!queue.Enter()) return false;
            work();
            queue.Leave();
            return true;
        };
        std::string expected;
        int64_t drawn = c.drawn;
        for (int round = 0; round < c.rounds; ++round) {
            WriterQueue first(locks.get(), 100, tickets.get(), kTicketsAt, c.slots);
            ASSERT_TRUE(first.Enter()) << first.ErrorText().Text();
            EXPECT_EQ(first.Ticket(), drawn);
            std::vector<pid_t> pids;
            for (int w = 1; w <= c.writers; ++w) {
                int id = round * 100 + w;
                pids.push_back(Writer(id, turn));
                ASSERT_TRUE(AwaitDrawn("tickets", ++drawn + 1));
                bool dies = std::find(c.killed.begin(), c.killed.end(), w) != c.killed.end();
                if (dies) kill(pids.back(), SIGKILL);
                if (!dies) expected += std::to_string(id) + " ";
            }
            ++drawn;
            first.Leave();
            for (size_t i = 0; i < pids.size(); ++i) {
                int status = 0;
                waitpid(pids[i], &status, 0);
                bool dies = std::find(c.killed.begin(), c.killed.end(), static_cast<int>(i) + 1) != c.killed.end();
                EXPECT_TRUE(dies ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
        }
        EXPECT_EQ(Bytes("order"), expected);
    }
}

// Through the catalog, as writing statements take a table: the write byte
// goes to the writers in the order they asked, one of them killed waiting.
TEST_F(WriterQueueTest, WritersOfATableGetItInTheOrderTheyAsked) {
    CreateDatabase();
    ASSERT_TRUE(CreateTable("t", {{"id", 'N', 5, 0}}));
    const int32_t row = schema->TableRow("t", 1);
    ASSERT_GT(row, 0);
    const size_t at = 16 * static_cast<size_t>(row);
    auto drawn = [&] {
        std::string bytes = Bytes("db.vrq");
        int64_t n = 0;
        for (size_t i = std::min(bytes.size(), at + 8); i-- > at;)
            n = n << 8 | static_cast<uint8_t>(bytes[i]);
        return n;
    };
    auto turn = [&](VornProgram* own, const std::function<void()>& work) {
        Schema theirs(own);
        if (!theirs.Open("db.dbf", -1) || !theirs.LockTable(row, TableLock::Write, String("t"))) return false;
        work();
        theirs.UnlockTable(row);
        return true;
    };
    ASSERT_TRUE(schema->LockTable(row, TableLock::Write, String("t"))) << schema->ErrorText().Text();
    int64_t first = drawn();
    std::vector<pid_t> pids;
    const int killed = 3;
    std::string expected;
    for (int w = 1; w <= 6; ++w) {
        pids.push_back(Writer(w, turn));
        for (int i = 0; i < 20000 && drawn() < first + w; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(drawn(), first + w);
        if (w == killed)
            kill(pids.back(), SIGKILL);
        else
            expected += std::to_string(w) + " ";
    }
    schema->UnlockTable(row);
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        waitpid(pids[i], &status, 0);
        EXPECT_TRUE(static_cast<int>(i) + 1 == killed ? WIFSIGNALED(status)
                                                       : WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Bytes("order"), expected);
}

// Readers that keep reading, their holds overlapping, hold back one who waits
// for the write byte exclusively (a writer at the head of the queue, a
// rebuild) by one hold each at most: once it waits, it holds the turnstile
// byte, which no new reading batch passes. Counted in the order of the
// holds, not timed; the readers go on reading after its turn.
TEST_F(WriterQueueTest, ReadersThatKeepReadingLetAWaitingWriterIn) {
    CreateDatabase();
    ASSERT_TRUE(CreateTable("t", {{"id", 'N', 5, 0}}));
    const int32_t row = schema->TableRow("t", 1);
    ASSERT_GT(row, 0);
    auto closed = [&] { return TurnstileClosed(row); };
    auto count = [&](char c) {
        std::string order = Bytes("order");
        return static_cast<int>(std::count(order.begin(), order.end(), c));
    };
    const int kReaders = 3;
    for (TableLock kind : {TableLock::Write, TableLock::Rebuild}) {
        SCOPED_TRACE(kind == TableLock::Write ? "writer" : "rebuild");
        std::filesystem::remove(Path("order"));
        // Each reader holds the write byte shared, notes an R under the hold
        // and lets go, again and again, until it has read a few times after
        // the W (or gives up after many).
        std::vector<pid_t> readers;
        for (int r = 0; r < kReaders; ++r)
            readers.push_back(Writer(0, [&](VornProgram* own, const std::function<void()>&) {
                Schema theirs(own);
                if (!theirs.Open("db.dbf", -1)) return false;
                int after = 0;
                for (int i = 0; i < 200000 && after < 20; ++i) {
                    if (!theirs.HoldWriteByte(row, String("t"))) return false;
                    int fd = open(Path("order").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
                    bool noted = fd >= 0 && write(fd, "R", 1) == 1;
                    if (fd >= 0) close(fd);
                    theirs.ReleaseWriteByte(row);
                    if (!noted) return false;
                    if (after > 0 || Bytes("order").find('W') != std::string::npos) ++after;
                }
                return after >= 20;
            }));
        // The parent joins the readers: its hold keeps the byte held until the
        // writer waits for it, so it surely waits behind them.
        ASSERT_TRUE(schema->HoldWriteByte(row, String("t"))) << schema->ErrorText().Text();
        for (int i = 0; i < 20000 && count('R') < kReaders * 10; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pid_t writer = Writer(0, [&](VornProgram* own, const std::function<void()>&) {
            Schema theirs(own);
            if (!theirs.Open("db.dbf", -1) || !theirs.LockTable(row, kind, String("t"))) return false;
            int fd = open(Path("order").c_str(), O_WRONLY | O_APPEND);
            bool noted = fd >= 0 && write(fd, "W", 1) == 1;
            if (fd >= 0) close(fd);
            theirs.UnlockTable(row);
            return noted;
        });
        bool waiting = false;
        for (int i = 0; i < 20000 && !(waiting = closed()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(waiting) << "the waiting writer never closed the turnstile";
        const int before = count('R');
        schema->ReleaseWriteByte(row);
        int status = 0;
        waitpid(writer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (pid_t reader : readers) {
            waitpid(reader, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader stopped reading";
        }
        // Past the turnstile before it closed: one hold of each reader at most.
        std::string order = Bytes("order");
        size_t w = order.find('W');
        ASSERT_NE(w, std::string::npos);
        EXPECT_LE(static_cast<int>(w), before + kReaders) << order.substr(0, 200);
        // Each reader read 20 times after it saw the W, the first of them
        // perhaps noted just before.
        EXPECT_GE(order.size() - w - 1, static_cast<size_t>(kReaders * 19));
    }
}

// A writer that takes the table again the moment it ends a statement lets
// in one who waits for it (a writer first in its queue, or a reader) once
// the waiter has closed the turnstile: its next statement comes after the
// waiter's turn, although it asks before the waiter is woken (stopped for
// the while). Counted in the order of the turns, not timed.
TEST_F(WriterQueueTest, AWriterThatTakesTheTableAgainLetsAWaitingOneIn) {
    CreateDatabase();
    ASSERT_TRUE(CreateTable("t", {{"id", 'N', 5, 0}}));
    const int32_t row = schema->TableRow("t", 1);
    ASSERT_GT(row, 0);
    auto closed = [&] { return TurnstileClosed(row); };
    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader waits" : "a writer waits");
        std::filesystem::remove(Path("order"));
        ASSERT_TRUE(schema->LockTable(row, TableLock::Write, String("t"))) << schema->ErrorText().Text();
        pid_t waiter = Writer(1, [&](VornProgram* own, const std::function<void()>& work) {
            Schema theirs(own);
            if (!theirs.Open("db.dbf", -1)) return false;
            if (reader ? !theirs.HoldWriteByte(row, String("t")) : !theirs.LockTable(row, TableLock::Write, String("t")))
                return false;
            work();
            if (reader)
                theirs.ReleaseWriteByte(row);
            else
                theirs.UnlockTable(row);
            return true;
        });
        bool shut = false;
        for (int i = 0; i < 20000 && !(shut = closed()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(shut) << "the waiter never closed the turnstile";
        kill(waiter, SIGSTOP);
        std::thread resume([waiter] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(waiter, SIGCONT);
        });
        schema->UnlockTable(row);
        bool again = schema->LockTable(row, TableLock::Write, String("t"));
        resume.join();
        EXPECT_TRUE(again) << schema->ErrorText().Text();
        EXPECT_EQ(Bytes("order"), "1 ") << "the writer took the table again past a closed turnstile";
        if (again) schema->UnlockTable(row);
        int status = 0;
        waitpid(waiter, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

} // namespace
} // namespace vorn::test
