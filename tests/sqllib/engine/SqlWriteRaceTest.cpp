// A writer process racing packs, ALTER TABLE and index changes of the same
// table, in seeded runs: every statement reported done has its whole effect,
// every one reported failed none, every index holds exactly the live rows'
// keys, and no statement fails for a table another request changed under it.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "engine/foundation/LittleEndian.h"
#include "tests/sqllib/engine/SqlEngineSupport.h"

namespace vorn::test {
namespace {

constexpr int kRuns = 20;
constexpr int kStatements = 25;
constexpr int kRows = 30;
// Changes a run makes at most per statement the writer has reported.
constexpr int kAhead = 8;

enum Kind : int32_t { kInsert, kUpdate, kDelete };

// One statement of the writer and what it reported, with when it began and
// ended (milliseconds into the run).
struct Reported {
    int32_t kind;
    int32_t id;
    int32_t newId;
    int32_t ok;
    int32_t began;
    int32_t ended;
    char message[112];
};

// Milliseconds since start, on the clock both processes share.
int32_t Since(std::chrono::steady_clock::time_point start) {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string NameOf(int32_t kind, int32_t id) {
    return (kind == kUpdate ? "u" : "n") + std::to_string(id % 5);
}

// The writer: requests of five single-row statements, each request with a
// program, a Schema and an engine of its own, as a web request has; every
// outcome goes to fd. Inserts add ids from start + 100; otherwise the rows
// start + 1 .. start + kRows are there and each statement updates (to a new
// id and name) or deletes one the writer believes live.
void Write(const std::string& root, const std::string& table, bool inserts, int start, uint32_t seed,
           std::chrono::steady_clock::time_point began, int fd) {
    auto make = reinterpret_cast<VornDatabase* (*)(VornProgram*)>(SqlHost::Get().Symbol("sqltest_database"));
    auto free = reinterpret_cast<void (*)(VornDatabase*)>(SqlHost::Get().Symbol("sqltest_database_free"));
    std::mt19937 random(seed);
    std::vector<int32_t> live;
    for (int j = 1; j <= kRows; ++j)
        live.push_back(start + j);
    for (int i = 0; i < kStatements;) {
        VornProgram* program = SqlHost::Get().Open(root);
        if (!program) return;
        VornDatabase* database = make(program);
        {
            Schema schema(program);
            // Without its catalog the writer stops short, which the count of outcomes shows.
            if (!schema.Open("db.dbf", -1)) i = kStatements;
            SQLEngine engine(&schema, database);
            for (int n = 0; n < 5 && i < kStatements; ++n, ++i) {
                Reported outcome{kInsert, start + 100 + i, 0, 0, Since(began), 0, {}};
                std::string sql;
                size_t pick = live.empty() ? 0 : random() % live.size();
                if (!inserts && !live.empty()) {
                    outcome.kind = random() % 2 ? kUpdate : kDelete;
                    outcome.newId = outcome.id;
                    outcome.id = live[pick];
                }
                std::string id = std::to_string(outcome.id);
                if (outcome.kind == kInsert)
                    sql = "INSERT INTO " + table + " (id, name) VALUES (" + id + ", '" +
                          NameOf(kInsert, outcome.id) + "')";
                else if (outcome.kind == kUpdate)
                    sql = "UPDATE " + table + " SET id = " + std::to_string(outcome.newId) + ", name = '" +
                          NameOf(kUpdate, outcome.newId) + "' WHERE id = " + id;
                else
                    sql = "DELETE FROM " + table + " WHERE id = " + id;
                int step = -1;
                if (engine.Prepare(sql.data(), static_cast<int32_t>(sql.size())) >= 0) {
                    step = 1;
                    while (step > 0)
                        step = engine.Run();
                }
                outcome.ok = step == 0;
                outcome.ended = Since(began);
                if (!outcome.ok)
                    std::snprintf(outcome.message, sizeof outcome.message, "%s", engine.ErrorText().Text());
                engine.Release();
                if (outcome.ok && outcome.kind != kInsert) {
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
                    if (outcome.kind == kUpdate) live.push_back(outcome.newId);
                }
                (void)!write(fd, &outcome, sizeof outcome);
                usleep(random() % 400);
            }
        }
        free(database);
        SqlHost::Get().Close(program);
    }
}

class SqlWriteRaceTest : public SqlEngineTest {
  protected:
    // One run: a small table packed before it (so that a pack moves the
    // catalog counter before it reaches the raced table), a fresh table with
    // a unique and a second index, a writer process writing it, and change
    // repeated here until the writer is done.
    void Race(int run, bool inserts, const std::function<int(const std::string&, int)>& change) {
        uint32_t seed = 1000u + static_cast<uint32_t>(run);
        int start = run * 1000;
        std::string table = "r" + std::to_string(run);
        ASSERT_TRUE(CreateTable(("a" + table).c_str(), {{"id", 'N', 8, 0}}));
        ASSERT_EQ(Exec("INSERT INTO a" + table + " (id) VALUES (1)"), "");
        ASSERT_TRUE(CreateTable(table.c_str(), {{"id", 'N', 8, 0}, {"name", 'C', 12, 0}}));
        ASSERT_TRUE(CreateIndex(table.c_str(), (table + "_id").c_str(), true, {"id"}));
        ASSERT_TRUE(CreateIndex(table.c_str(), (table + "_name").c_str(), false, {"name"}));
        std::map<int32_t, std::string> expected;
        for (int j = 1; !inserts && j <= kRows; ++j) {
            expected[start + j] = NameOf(kInsert, start + j);
            ASSERT_EQ(Exec("INSERT INTO " + table + " (id, name) VALUES (" + std::to_string(start + j) +
                           ", '" + expected[start + j] + "')"),
                      "");
        }
        // The tables this request keeps open would hold up its own drops.
        schema->DropIdleTables();
        schema->EmptyCache();
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        auto began = std::chrono::steady_clock::now();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(channel[0]);
            Write(root, table, inserts, start, seed, began, channel[1]);
            _exit(0);
        }
        close(channel[1]);
        std::mt19937 random(seed * 7);
        std::vector<Reported> outcomes;
        // Each change: when it began and how long it took (milliseconds).
        std::vector<std::pair<int32_t, int32_t>> made;
        bool open = true;
        for (int k = 0; open;) {
            // The changes start once the writer is under way, then go on
            // beside its statements, at most kAhead of them per statement
            // reported: a writer they hold back is not buried under them
            // (ALTERs would widen its table to the limit of columns).
            auto ahead = [&] { return k >= kAhead * (static_cast<int>(outcomes.size()) + 1); };
            pollfd ready{channel[0], POLLIN, 0};
            while (open && poll(&ready, 1, k == 0 || ahead() ? 1000 : 0) > 0) {
                Reported outcome;
                if (read(channel[0], &outcome, sizeof outcome) != sizeof outcome)
                    open = false;
                else
                    outcomes.push_back(outcome);
                if (k == 0) break;
            }
            if (!open) break;
            if (ahead()) continue;
            int32_t at = Since(began);
            int ok = change(table, k);
            made.emplace_back(at, Since(began) - at);
            EXPECT_TRUE(ok) << "seed " << seed << ": change " << k << " at " << at << " ms took "
                            << made.back().second << " ms, after " << outcomes.size()
                            << " statements: " << schema->ErrorText().Text();
            ++changes;
            ++k;
            schema->EmptyCache();
            usleep(random() % 300);
        }
        close(channel[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(outcomes.size(), static_cast<size_t>(kStatements)) << "seed " << seed;

        // The statements reported done, applied in order; each with its
        // time and the changes made meanwhile, so that one that waited
        // tells what it waited beside.
        std::string statements;
        for (const Reported& o : outcomes) {
            int beside = 0;
            int32_t longest = 0;
            for (const auto& [at, took] : made)
                if (at < o.ended && at + took > o.began) {
                    ++beside;
                    longest = std::max(longest, took);
                }
            statements += std::string("\n  ") + "IUD"[o.kind] + " " + std::to_string(o.id) +
                          (o.kind == kUpdate ? " to " + std::to_string(o.newId) : "") + " at " +
                          std::to_string(o.began) + "-" + std::to_string(o.ended) + " ms beside " +
                          std::to_string(beside) + " changes (longest " + std::to_string(longest) +
                          " ms): " + (o.ok ? "done" : o.message);
        }
        for (const Reported& o : outcomes) {
            if (!o.ok) {
                // A table this request read before another one changed it
                // is never taken for the next statement, and no statement
                // waits for a change until it gives up.
                for (const char* never : {"Invalid column reference", "Timed out waiting for lock"})
                    EXPECT_EQ(std::strstr(o.message, never), nullptr)
                        << "seed " << seed << ", statements:" << statements;
                continue;
            }
            ++done;
            auto row = expected.find(o.id);
            if (o.kind == kInsert) {
                expected[o.id] = NameOf(kInsert, o.id);
            } else if (row != expected.end()) {
                expected.erase(row);
                if (o.kind == kUpdate) expected[o.newId] = NameOf(kUpdate, o.newId);
            }
        }
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        ASSERT_TRUE(ReadDbf(Bytes(table + ".dbf"), &fields, &records));
        std::map<int32_t, std::string> live;
        for (const DbfRecord& r : records) {
            if (r.deleted) continue;
            int32_t id = std::atoi(r.values.at("ID").c_str());
            EXPECT_EQ(live.count(id), 0u) << "seed " << seed << ": id " << id << " twice";
            live[id] = r.values.at("NAME");
        }
        EXPECT_EQ(live, expected) << "seed " << seed << ", statements:" << statements;
        EXPECT_TRUE(IndexesAgree(table)) << "seed " << seed;
        schema->DropIdleTables();
        schema->EmptyCache();
        ASSERT_TRUE(schema->DropTable(table.c_str(), -1)) << schema->ErrorText().Text();
        ASSERT_TRUE(schema->DropTable(("a" + table).c_str(), -1)) << schema->ErrorText().Text();
    }

    // Every run with a writer of the kind, racing packs (with an index of
    // the raced table made and dropped between them, so that a writer finds
    // the catalog changed while a pack holds it) or ALTERs.
    void RaceAll(bool inserts, bool alter) {
        for (int run = 0; run < kRuns && !HasFatalFailure(); ++run)
            Race(run, inserts, [&](const std::string& table, int k) {
                std::string index = table + "_x" + std::to_string(k - k % 3),
                            column = "e" + std::to_string(k);
                ColumnDefinitionList added;
                Columns(added, {{column.c_str(), 'N', 3, 0}});
                if (alter) return schema->AlterTableAdd(table.c_str(), -1, added);
                if (k % 3 == 1) return CreateIndex(table.c_str(), index.c_str(), false, {"name", "id"});
                return k % 3 == 2 ? schema->DropIndex(index.c_str(), -1) : schema->Pack();
            });
        EXPECT_GT(done, 0);
        EXPECT_GT(changes, kRuns);
    }

    // Statements that succeeded and changes made, over all runs: the race ran.
    int done = 0;
    int changes = 0;
};

TEST_F(SqlWriteRaceTest, InsertsRacingPackLeaveExactlyTheRowsReportedDone) {
    RaceAll(true, false);
}
TEST_F(SqlWriteRaceTest, InsertsRacingAlterLeaveExactlyTheRowsReportedDone) {
    RaceAll(true, true);
}
TEST_F(SqlWriteRaceTest, UpdatesAndDeletesRacingPackHaveExactlyTheEffectsReportedDone) {
    RaceAll(false, false);
}
TEST_F(SqlWriteRaceTest, UpdatesAndDeletesRacingAlterHaveExactlyTheEffectsReportedDone) {
    RaceAll(false, true);
}

// A statement compiled against the table as an ALTER left it never runs on a
// table this request kept from before the ALTER. The ALTER is held at the
// catalog counter by a reader of the catalog's index; the writer compiles
// with its cache of tables emptied (the counter moved since its last
// compile), then runs with a table kept from its last statement.
TEST_F(SqlWriteRaceTest, AStatementNeverRunsOnATableKeptFromBeforeAnAlter) {
    ASSERT_TRUE(CreateTable("k", {{"id", 'N', 8, 0}, {"name", 'C', 12, 0}}));
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto make =
            reinterpret_cast<VornDatabase* (*)(VornProgram*)>(SqlHost::Get().Symbol("sqltest_database"));
        auto free = reinterpret_cast<void (*)(VornDatabase*)>(SqlHost::Get().Symbol("sqltest_database_free"));
        VornProgram* own = SqlHost::Get().Open(root);
        VornDatabase* base = make(own);
        char outcome[160] = "not run";
        {
            Schema mine(own);
            SQLEngine engine(&mine, base);
            char step = 0;
            auto run = [&](const std::string& sql, bool pause) {
                int state = engine.Prepare(sql.data(), static_cast<int32_t>(sql.size())) >= 0 ? 1 : -1;
                if (pause) {
                    (void)!write(up[1], "p", 1);
                    (void)!read(down[0], &step, 1);
                }
                while (state > 0)
                    state = engine.Run();
                std::snprintf(outcome, sizeof outcome, "%s", state == 0 ? "" : engine.ErrorText().Text());
                engine.Release();
            };
            if (mine.Open("db.dbf", -1)) {
                run("INSERT INTO k (id, name) VALUES (1, 'a')", true);
                (void)!write(up[1], "k", 1);
                (void)!read(down[0], &step, 1);
                run("INSERT INTO k (id, name) VALUES (2, 'b')", false);
            }
        }
        (void)!write(up[1], outcome, sizeof outcome);
        free(base);
        SqlHost::Get().Close(own);
        _exit(0);
    }
    char step = 0;
    // Between the first statement's compile and run the counter moves.
    ASSERT_EQ(read(up[0], &step, 1), 1);
    ASSERT_TRUE(CreateTable("other", {{"id", 'N', 8, 0}}));
    (void)!write(down[1], "g", 1);
    ASSERT_EQ(read(up[0], &step, 1), 1);
    VornProgram* holding = SqlHost::Get().Open(root);
    {
        Schema holder(holding);
        ASSERT_TRUE(holder.Open("db.dbf", -1));
        XBaseStore* index = holder.CatalogIndex1()->File().Store();
        ASSERT_TRUE(index->Lock(false, 0, kIndexHeaderSize));
        schema->DropIdleTables();
        schema->EmptyCache();
        int altered = -1;
        std::thread alter([&] {
            ColumnDefinitionList added;
            Columns(added, {{"e1", 'N', 3, 0}});
            altered = schema->AlterTableAdd("k", -1, added);
        });
        usleep(200000);
        (void)!write(down[1], "g", 1);
        usleep(200000);
        index->Unlock(0, kIndexHeaderSize);
        alter.join();
        EXPECT_EQ(altered, 1) << schema->ErrorText().Text();
    }
    SqlHost::Get().Close(holding);
    char outcome[160] = {};
    ASSERT_EQ(read(up[0], outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // It may fail for the table it had open being replaced, not for a column
    // its table lacks; and it leaves a row exactly when it says so.
    EXPECT_EQ(std::strstr(outcome, "Invalid column reference"), nullptr) << outcome;
    std::vector<std::string> rows =
        outcome[0] ? std::vector<std::string>{"1"} : std::vector<std::string>{"1", "2"};
    EXPECT_EQ(Lines("SELECT id FROM k"), rows) << outcome;
}

// Multi-row UPDATEs and DELETEs, some reading the other table (so that two
// statements hold the two tables in both orders), beside a process adding
// and dropping a column of each table in turn: every statement waits for
// the rebuild it meets and changes all of its rows (before the mend one in
// twenty failed with "The file was removed or replaced", part of its rows
// changed), and none waits out the lock time-out.
TEST_F(SqlWriteRaceTest, MultiRowStatementsBesideAltersChangeAllTheirRows) {
    constexpr int kRows = 120;
    constexpr uint32_t kSeed = 4001;
    for (const char* table : {"w", "v"}) {
        ASSERT_TRUE(CreateTable(table, {{"id", 'N', 8, 0}, {"grp", 'N', 8, 0}}));
        ASSERT_TRUE(CreateIndex(table, (std::string(table) + "_id").c_str(), true, {"id"}));
        for (int i = 1; i <= kRows; ++i)
            ASSERT_EQ(Exec(std::string("INSERT INTO ") + table + " (id, grp) VALUES (" + std::to_string(i) +
                           ", 0)"),
                      "");
    }
    schema->DropIdleTables();
    schema->EmptyCache();
    std::mt19937 altering(kSeed);
    // The ALTERs made so far, seen by both processes.
    auto* altered = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(altered, MAP_FAILED);
    new (altered) std::atomic<int>(0);
    Beside other(root, [&](int k, Schema& theirs) {
        const char* table = k % 4 < 2 ? "w" : "v";
        ColumnDefinitionList added;
        Columns(added, {{"extra", 'N', 3, 0}});
        int ok = k % 2 == 0 ? theirs.AlterTableAdd(table, -1, added) : theirs.AlterTableDrop(table, -1, "extra", -1);
        ++*altered;
        usleep(1000 + altering() % 8000);
        return ok ? std::string() : std::string(theirs.ErrorText().Text());
    });
    std::mt19937 random(kSeed * 5);
    std::map<int, int> w, v;
    for (int i = 1; i <= kRows; ++i)
        w[i] = v[i] = 0;
    std::string failure;
    auto start = std::chrono::steady_clock::now();
    int statements = 0;
    // Four seconds, and beside a dozen ALTERs however loaded the machine.
    auto running = [&] {
        auto spent = std::chrono::steady_clock::now() - start;
        return spent < std::chrono::seconds(4) || (altered->load() <= 10 && spent < std::chrono::seconds(60));
    };
    for (int k = 1; failure.empty() && running(); ++k) {
        int low = 1 + static_cast<int>(random() % 20), high = kRows - static_cast<int>(random() % 20);
        std::string range = " >= " + std::to_string(low) + " AND id <= " + std::to_string(high);
        std::string sql;
        switch (k % 4) {
        case 0:
            sql = "UPDATE w SET grp = " + std::to_string(k) + " WHERE id" + range;
            for (auto& [id, grp] : w)
                if (id >= low && id <= high) grp = k;
            break;
        case 1:
            sql = "UPDATE v SET grp = " + std::to_string(k) + " WHERE id" + range +
                  " AND id IN (SELECT id FROM w)";
            for (auto& [id, grp] : v)
                if (id >= low && id <= high && w.count(id)) grp = k;
            break;
        case 2:
            sql = "UPDATE w SET grp = " + std::to_string(k) + " WHERE id" + range +
                  " AND id IN (SELECT id FROM v)";
            for (auto& [id, grp] : w)
                if (id >= low && id <= high && v.count(id)) grp = k;
            break;
        default: {
            // Half the rows of one table go and come back.
            std::map<int, int>& rows = k % 8 == 3 ? w : v;
            std::string table = k % 8 == 3 ? "w" : "v";
            sql = "DELETE FROM " + table + " WHERE id" + range;
            std::string error = Exec(sql);
            ++statements;
            if (!error.empty()) {
                failure = sql + ": " + error;
                break;
            }
            for (int id = low; id <= high; ++id) rows.erase(id);
            for (int id = low; id <= high && failure.empty(); id += 2) {
                sql = "INSERT INTO " + table + " (id, grp) VALUES (" + std::to_string(id) + ", " +
                      std::to_string(k) + ")";
                error = Exec(sql);
                ++statements;
                if (!error.empty()) failure = sql + ": " + error;
                rows[id] = k;
            }
            continue;
        }
        }
        std::string error = Exec(sql);
        ++statements;
        if (!error.empty()) failure = sql + ": " + error;
    }
    std::vector<std::string> alters = other.Stop();
    EXPECT_EQ(failure, "") << "seed " << kSeed << ", statement " << statements;
    for (size_t i = 0; i < alters.size(); ++i) EXPECT_EQ(alters[i], "") << "seed " << kSeed << ", ALTER " << i + 1;
    EXPECT_GT(alters.size(), 10u);
    munmap(altered, sizeof(std::atomic<int>));
    for (const auto& [table, rows] : {std::pair{"w", &w}, std::pair{"v", &v}}) {
        std::vector<std::string> expected;
        for (const auto& [id, grp] : *rows) expected.push_back(std::to_string(id) + "|" + std::to_string(grp));
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> found = Lines(std::string("SELECT id, grp FROM ") + table);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << "seed " << kSeed << ", table " << table;
        EXPECT_TRUE(IndexesAgree(table)) << table;
    }
}

// Two writers of one table, each changing only rows of its own through the
// index of the column the other changes, beside a third writer killed at
// random points: every statement succeeds, and after each one a scan
// finds exactly the rows the statements reported (before the writers took
// turns at a table, an UPDATE or DELETE reported done while its walk had
// skipped some of its rows).
TEST_F(SqlWriteRaceTest, TwoWritersThroughTheIndexTheOtherChangesChangeEveryMatchedRow) {
    constexpr uint32_t kSeed = 5601;
    constexpr int kGroups = 4, kPerGroup = 40;
    ASSERT_TRUE(CreateTable("m", {{"id", 'N', 8, 0}, {"own", 'N', 4, 0}, {"grp", 'N', 4, 0}}));
    ASSERT_TRUE(CreateIndex("m", "m_grp", false, {"grp"}));
    // A writer's rows (own) as its statements left them: id -> grp.
    struct Writer {
        int own;
        int nextId;
        std::map<int, int> rows;
    };
    // Runs one of the writer's statements on engine and checks its rows by a
    // scan: "" or what went wrong.
    auto step = [](SQLEngine& engine, SQLEngine& reader, VornDatabaseView* view, Writer& w, std::mt19937& random) {
        int kind = static_cast<int>(random() % 3);
        int from = static_cast<int>(random() % kGroups), to = static_cast<int>(random() % kGroups);
        std::string own = std::to_string(w.own), sql;
        if (kind == 0)
            sql = "INSERT INTO m (id, own, grp) VALUES (" + std::to_string(w.nextId) + ", " + own + ", " +
                  std::to_string(from) + ")";
        else if (kind == 1)
            sql = "UPDATE m SET grp = " + std::to_string(to) + " WHERE own = " + own + " AND grp = " +
                  std::to_string(from);
        else
            sql = "DELETE FROM m WHERE own = " + own + " AND grp = " + std::to_string(from);
        auto run = [](SQLEngine& e, VornDatabaseView* v, const std::string& text, std::vector<std::string>* rows) {
            e.SetView(v);
            int result = e.Prepare(text.data(), static_cast<int32_t>(text.size()));
            while (result >= 0 && (result = e.Run()) > 0) {
                if (!rows) continue;
                int32_t n = 0, m = 0;
                const char* id = e.ResultAt(0)->Text(&n);
                const char* grp = e.ResultAt(1)->Text(&m);
                rows->push_back(std::string(id, static_cast<size_t>(n)) + "|" + std::string(grp, static_cast<size_t>(m)));
            }
            std::string error = result < 0 ? e.ErrorText().Text() : "";
            e.Release();
            return error;
        };
        std::string error = run(engine, nullptr, sql, nullptr);
        if (!error.empty()) return sql + ": " + error;
        if (kind == 0) w.rows[w.nextId++] = from;
        for (auto it = w.rows.begin(); kind != 0 && it != w.rows.end();) {
            if (it->second != from)
                ++it;
            else if (kind == 2)
                it = w.rows.erase(it);
            else
                (it++)->second = to;
        }
        // A scan, not the index the statements walk, tells what is there.
        std::vector<std::string> found, expected;
        error = run(reader, view, "SELECT id, grp FROM m WHERE own + 0 = " + own, &found);
        if (!error.empty()) return "scan: " + error;
        for (const auto& [id, grp] : w.rows) expected.push_back(std::to_string(id) + "|" + std::to_string(grp));
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        if (found == expected) return std::string();
        std::vector<std::string> wrong;
        std::set_symmetric_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                                      std::back_inserter(wrong));
        return sql + " reported done, yet " + std::to_string(wrong.size()) + " of its writer's rows (id|grp) differ, " +
               wrong[0] + " first";
    };
    Writer mine{1, 1, {}}, theirs{2, 100000, {}};
    for (Writer* w : {&mine, &theirs})
        for (int i = 0; i < kGroups * kPerGroup; ++i, ++w->nextId) {
            w->rows[w->nextId] = i % kGroups;
            ASSERT_EQ(Exec("INSERT INTO m (id, own, grp) VALUES (" + std::to_string(w->nextId) + ", " +
                           std::to_string(w->own) + ", " + std::to_string(i % kGroups) + ")"),
                      "");
        }
    schema->DropIdleTables();
    schema->EmptyCache();
    auto make = reinterpret_cast<VornDatabase* (*)(VornProgram*)>(SqlHost::Get().Symbol("sqltest_database"));
    // The other writer, in a process of its own.
    std::unique_ptr<SQLEngine> theirEngine, theirReader;
    VornDatabaseView* theirView = nullptr;
    std::mt19937 theirRandom(kSeed + 1);
    Beside other(root, [&](int, Schema& schema) {
        if (!theirEngine) {
            VornDatabase* database = make(schema.Program());
            theirEngine = std::make_unique<SQLEngine>(&schema, database);
            theirReader = std::make_unique<SQLEngine>(&schema, database);
            theirView = vrDatabase_AddView(database, "w", 1, nullptr);
        }
        return step(*theirEngine, *theirReader, theirView, theirs, theirRandom);
    });
    std::mt19937 random(kSeed);
    VornDatabaseView* view = vrDatabase_AddView(database, "mine", 4, nullptr);
    std::string failure;
    int done = 0, kills = 0;
    auto start = std::chrono::steady_clock::now();
    while (failure.empty() && (done < 300 || std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
        if (done % 50 == 25) {
            // A third writer killed wherever it is.
            pid_t child = fork();
            if (child == 0) {
                VornProgram* own = SqlHost::Get().Open(root);
                Schema killed(own);
                if (!killed.Open("db.dbf", -1)) _exit(1);
                SQLEngine engine(&killed, make(own));
                for (int n = 0;; ++n) {
                    std::string sql = "INSERT INTO m (id, own, grp) VALUES (" + std::to_string(900000 + n) +
                                      ", 3, " + std::to_string(n % kGroups) + ")";
                    if (engine.Prepare(sql.data(), static_cast<int32_t>(sql.size())) >= 0)
                        while (engine.Run() > 0) {
                        }
                    engine.Release();
                }
            }
            usleep(1000 + random() % 8000);
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            ++kills;
        }
        failure = step(*statements, *queries, view, mine, random);
        ++done;
    }
    std::vector<std::string> reports = other.Stop();
    EXPECT_EQ(failure, "") << "after " << done << " statements";
    size_t theirFailures = 0;
    for (const std::string& report : reports)
        if (!report.empty() && theirFailures++ < 3) ADD_FAILURE() << "the other writer: " << report;
    EXPECT_GE(reports.size(), 20u) << "the other writer hardly ran";
    EXPECT_GT(kills, 0);
    EXPECT_TRUE(IndexesAgree("m"));
}

// Thirty visitors at once, each a process doing what the example page does
// without its lock file: open the database (or else create it), create the
// table when it is missing, insert a row. Into a database that exists every
// insert succeeds and stays; thirty first visitors make one database, never
// read a catalog half made, and leave it usable. Before the mend visitors
// failed with "Unknown table", "datafile already exists" and "File is
// corrupt", and rounds lost rows or left the table's file without its row.
TEST_F(SqlWriteRaceTest, ThirtyVisitorsAtOnceMakeOneDatabaseAndLoseNoRow) {
    constexpr int kVisitors = 30;
    struct Visit {
        int32_t visitor;
        int32_t ok;
        char message[150];
    };
    for (int round = 0; round < 6 && !HasFatalFailure(); ++round) {
        // Rounds 3 to 5 start without the database.
        bool first = round >= 3;
        std::string folder = "r" + std::to_string(round);
        std::filesystem::create_directory(Path(folder));
        std::string book = folder + "/book.dbf";
        if (!first) {
            Schema made(program);
            ASSERT_TRUE(made.Create(book.c_str(), -1)) << made.ErrorText().Text();
        }
        int go[2], report[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(report), 0);
        std::vector<pid_t> children;
        for (int v = 0; v < kVisitors; ++v) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(go[1]);
                close(report[0]);
                auto make =
                    reinterpret_cast<VornDatabase* (*)(VornProgram*)>(SqlHost::Get().Symbol("sqltest_database"));
                VornProgram* own = SqlHost::Get().Open(root);
                Visit visit{v, 0, {}};
                {
                    Schema mine(own);
                    SQLEngine engine(&mine, make(own));
                    char byte = 0;
                    (void)!read(go[0], &byte, 1);
                    auto run = [&](const std::string& sql) {
                        int step = engine.Prepare(sql.data(), static_cast<int32_t>(sql.size())) >= 0 ? 1 : -1;
                        while (step > 0) step = engine.Run();
                        std::string error = step == 0 ? "" : engine.ErrorText().Text();
                        engine.Release();
                        return error;
                    };
                    std::string error;
                    if (!mine.Open(book.c_str(), -1) && (!first || !mine.Create(book.c_str(), -1)))
                        error = std::string("open: ") + mine.ErrorText().Text();
                    if (error.empty() && !mine.FindTableRow("people", -1)) {
                        std::string made = run("CREATE TABLE people (name CHAR(20), n NUMERIC(4))");
                        if (!made.empty() && made.find("already exists") == std::string::npos)
                            error = "create table: " + made;
                    }
                    if (error.empty())
                        error = run("INSERT INTO people VALUES ('v" + std::to_string(v) + "', " + std::to_string(v) +
                                    ")");
                    visit.ok = error.empty();
                    std::snprintf(visit.message, sizeof visit.message, "%s", error.c_str());
                }
                (void)!write(report[1], &visit, sizeof visit);
                SqlHost::Get().Close(own);
                _exit(0);
            }
            children.push_back(child);
        }
        close(go[0]);
        close(report[1]);
        close(go[1]);
        std::set<std::string> succeeded;
        for (int v = 0; v < kVisitors; ++v) {
            Visit visit{};
            ASSERT_EQ(read(report[0], &visit, sizeof visit), static_cast<ssize_t>(sizeof visit)) << "round " << round;
            std::string message = visit.message;
            // A first visit may meet the database made again by a later one
            // (VrCREATE empties a database that exists): a clear refusal.
            bool clear = first && (message.find("removed or replaced") != std::string::npos ||
                                   message.find("Unknown table") != std::string::npos ||
                                   message.find("No such file") != std::string::npos);
            EXPECT_TRUE(visit.ok || clear) << "round " << round << ", visitor " << visit.visitor << ": " << message;
            EXPECT_EQ(message.find("open:"), std::string::npos) << "round " << round << ": " << message;
            if (visit.ok) succeeded.insert("v" + std::to_string(visit.visitor));
        }
        close(report[0]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        std::set<std::string> names;
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        if (Exists(folder + "/people.dbf")) {
            ASSERT_TRUE(ReadDbf(Bytes(folder + "/people.dbf"), &fields, &records)) << "round " << round;
            for (const DbfRecord& r : records)
                if (!r.deleted) names.insert(r.values.at("NAME"));
        }
        // A row is there only when its insert said so; into a database that
        // exists, every one.
        EXPECT_TRUE(std::includes(succeeded.begin(), succeeded.end(), names.begin(), names.end()))
            << "round " << round;
        if (!first) {
            EXPECT_EQ(names.size(), static_cast<size_t>(kVisitors)) << "round " << round;
        }
        // The database goes on: its catalog opens and takes new tables.
        Schema after(program);
        ASSERT_TRUE(after.Open(book.c_str(), -1)) << after.ErrorText().Text();
        ColumnDefinitionList columns;
        Columns(columns, {{"x", 'N', 3, 0}});
        EXPECT_TRUE(after.CreateTable("more", -1, columns)) << after.ErrorText().Text();
        if (!after.FindTableRow("people", -1)) {
            EXPECT_TRUE(after.CreateTable("people", -1, columns)) << after.ErrorText().Text();
        }
        EXPECT_FALSE(after.CreateTable("people", -1, columns));
        EXPECT_STREQ(after.ErrorText().Text(), "Table 'people' already exists");
    }
}

// Requests making the database again (VrCREATE of one that exists) and its
// tables, beside requests that open it, make its table when it is missing
// and write it, in seeded rounds: each request meets one whole catalog and
// whole table files or is refused clearly (a file removed or replaced, the
// table unknown or its file gone), and each round ends with every table
// file named by the catalog and every named file there. Before the mend
// requests read table files still being written ("File is corrupt"), took
// an old catalog's data file with a new one's index (an INSERT into
// another table), and found a file of the old catalog in the way of the
// new one's table for good ("datafile already exists").
TEST_F(SqlWriteRaceTest, ADatabaseMadeAgainBesideItsUsersShowsOnlyWholeFiles) {
    constexpr uint32_t kSeed = 5150;
    constexpr int kRounds = 4;
    constexpr int kUsers = 8;
    constexpr int kMakers = 3;
    constexpr int kRequests = 24;
    struct Report {
        int32_t process;
        int32_t request;
        char message[150];
    };
    for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
        uint32_t seed = kSeed + 100u * static_cast<uint32_t>(round);
        std::string folder = "m" + std::to_string(round) + "/";
        std::filesystem::create_directory(Path(folder));
        const std::string book = folder + "book.dbf";
        {
            Schema made(program);
            ASSERT_TRUE(made.Create(book.c_str(), -1)) << made.ErrorText().Text();
        }
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kUsers + kMakers; ++p) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child != 0) {
                children.push_back(child);
                continue;
            }
            close(report[0]);
            auto make =
                reinterpret_cast<VornDatabase* (*)(VornProgram*)>(SqlHost::Get().Symbol("sqltest_database"));
            auto free =
                reinterpret_cast<void (*)(VornDatabase*)>(SqlHost::Get().Symbol("sqltest_database_free"));
            std::mt19937 random(seed + static_cast<uint32_t>(p));
            bool maker = p >= kUsers;
            VornProgram* own = SqlHost::Get().Open(root);
            for (int r = 0; r < kRequests; ++r) {
                Report out{p, r, {}};
                VornDatabase* database = make(own);
                {
                    Schema mine(own);
                    SQLEngine engine(&mine, database);
                    // A table made by another request at the same time is no failure.
                    auto run = [&](const std::string& sql) {
                        int step = engine.Prepare(sql.data(), static_cast<int32_t>(sql.size())) >= 0 ? 1 : -1;
                        while (step > 0)
                            step = engine.Run();
                        std::string error = step == 0 ? "" : engine.ErrorText().Text();
                        engine.Release();
                        bool made = error == "Table 'people' already exists" ||
                                    error == "Table 'other' already exists";
                        return made ? std::string() : error;
                    };
                    usleep(random() % (maker ? 8000 : 3000));
                    std::string error;
                    if (!(maker ? mine.Create(book.c_str(), -1) : mine.Open(book.c_str(), -1)))
                        error = std::string(maker ? "create: " : "open: ") + mine.ErrorText().Text();
                    // Half the catalogs have another table first, so that a
                    // row's place in one is another table's in the next.
                    if (error.empty() && maker && random() % 2)
                        error = run("CREATE TABLE other (x NUMERIC(3))");
                    if (error.empty() && !mine.FindTableRow("people", -1))
                        error = run("CREATE TABLE people (name CHAR(20), n NUMERIC(6))");
                    for (int k = 0; error.empty() && k < 4; ++k) {
                        usleep(random() % 1500);
                        error = run(k % 2 ? "DELETE FROM people WHERE n < 0"
                                          : "INSERT INTO people VALUES ('p" + std::to_string(p) + "', " +
                                                std::to_string(r) + ")");
                    }
                    std::snprintf(out.message, sizeof out.message, "%s", error.c_str());
                }
                free(database);
                (void)!write(report[1], &out, sizeof out);
            }
            SqlHost::Get().Close(own);
            _exit(0);
        }
        close(report[1]);
        int reports = 0, refused = 0;
        for (Report out{}; read(report[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out); ++reports) {
            std::string message = out.message;
            if (message.empty()) continue;
            ++refused;
            bool clear = message.find("The file was removed or replaced") != std::string::npos ||
                         message == "Unknown table 'people'" ||
                         message.find("No such file") != std::string::npos;
            EXPECT_TRUE(clear) << "seed " << seed << ", process " << out.process << ", request "
                               << out.request << ": " << message;
        }
        close(report[0]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(reports, (kUsers + kMakers) * kRequests);
        // How many requests a maker's Create overtakes depends on the
        // machine's load (a quarter to a half quiet, an eighth loaded).
        EXPECT_GT(reports - refused, 0) << "seed " << seed;
        Schema after(program);
        ASSERT_TRUE(after.Open(book.c_str(), -1)) << after.ErrorText().Text();
        std::set<std::string> named{book, folder + "book.vrx", folder + "booki.vrx"};
        // The writers' tickets, once a writer had to queue.
        if (Exists(folder + "book.vrq")) named.insert(folder + "book.vrq");
        // The catalog's journal, once the catalog was written.
        if (Exists(folder + "book.vrj")) named.insert(folder + "book.vrj");
        // The files of drops not all gone, while they are not.
        if (Exists(folder + "book.vrd")) named.insert(folder + "book.vrd");
        VornSQLTable& catalog = after.Catalog()->Data();
        for (int32_t r = 1; r <= catalog.RecordCount(); ++r) {
            ASSERT_TRUE(catalog.ReadRecord(r));
            if (catalog.Deleted()) continue;
            std::string file = folder + catalog.Field("FILE")->Value();
            named.insert(file);
            // A table written has its journal beside it.
            std::string journal = file.substr(0, file.rfind('.')) + ".jnl";
            if (Exists(journal)) named.insert(journal);
            std::string name = catalog.Field("TABLE")->Value();
            EXPECT_NE(after.GetTable(name.c_str()), nullptr) << name << ": " << after.ErrorText().Text();
        }
        std::set<std::string> files;
        for (const std::string& file : Files())
            if (file.rfind(folder, 0) == 0) files.insert(file);
        EXPECT_EQ(files, named) << "seed " << seed;
        ColumnDefinitionList columns;
        Columns(columns, {{"x", 'N', 3, 0}});
        EXPECT_TRUE(after.CreateTable("more", -1, columns)) << after.ErrorText().Text();
    }
}

// A statement of a database that is made again under it, holding the old
// catalog's locks, writes and undoes only the files it opened: before the
// mend it opened its journal by name after the new table had made its own,
// wrote into that, and its undo cut the new table's file back by name.
TEST_F(SqlWriteRaceTest, AStatementOfADatabaseMadeAgainUnderItLeavesTheNewFilesAlone) {
    ASSERT_TRUE(CreateTable("p", {{"n", 'N', 6, 0}}));
    schema->DropIdleTables();
    schema->EmptyCache();
    Stepped writer(root, [](Stepped& self, VornProgram* own) {
        char step = 0;
        {
            Schema old(own);
            Table* table = old.Open("db.dbf", -1) ? old.GetTable("p", -1) : nullptr;
            uint32_t counter = 0;
            bool held = table && old.LockTable(table->CatalogRow(), TableLock::Write, table->Data().Name()) &&
                        old.CatalogCounter(&counter) && table->BeginWriting(counter);
            step = held ? 1 : 0;
            self.Tell(step);
            if (held && self.AwaitGo()) {
                table->Data().Field("N")->SetValue("7", 1);
                // Written, then failed: its undo puts back what it wrote.
                step = table->Insert() ? 2 : 3;
                table->EndWriting(false);
                old.UnlockTable(table->CatalogRow());
            }
        }
        self.Tell(step);
    });
    ASSERT_EQ(writer.Heard(), 1) << "the old database's writer holds its table";
    ASSERT_TRUE(schema->Create("db.dbf", -1)) << schema->ErrorText().Text();
    ASSERT_TRUE(CreateTable("p", {{"n", 'N', 6, 0}}));
    for (const char* n : {"1", "2", "3"})
        ASSERT_EQ(Exec(std::string("INSERT INTO p VALUES (") + n + ")"), "");
    ASSERT_TRUE(writer.Go());
    EXPECT_EQ(writer.Heard(), 2) << "the old writer wrote its own file";
    int status = writer.Wait();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The next statement finds no live journal to put back, and the rows.
    ASSERT_EQ(Exec("INSERT INTO p VALUES (4)"), "");
    std::vector<DbfField> fields;
    std::vector<DbfRecord> records;
    ASSERT_TRUE(ReadDbf(Bytes("p.dbf"), &fields, &records));
    std::multiset<std::string> live;
    for (const DbfRecord& r : records)
        if (!r.deleted) live.insert(r.values.at("N"));
    EXPECT_EQ(live, (std::multiset<std::string>{"1", "2", "3", "4"}));
}

// A writer process killed at a random point of its statements, 100 times,
// with inserts of this process between the kills: no unique key is ever held
// by two live records, and the table and every index agree at once, with no
// repair (before the journal a pack had to mend them; before that ids were
// found twice, and records were left in no index).
TEST_F(SqlWriteRaceTest, AWriterKilledAtAnyPointLeavesTheTableAndItsIndexesInStep) {
    constexpr uint32_t kSeed = 4444;
    constexpr int kKills = 100;
    constexpr int kIds = 40;
    ASSERT_TRUE(CreateTable("k", {{"id", 'N', 8, 0}, {"name", 'C', 12, 0}, {"grp", 'N', 4, 0}}));
    ASSERT_TRUE(CreateIndex("k", "k_id", true, {"id"}));
    ASSERT_TRUE(CreateIndex("k", "k_name", false, {"name"}));
    ASSERT_TRUE(CreateIndex("k", "k_gn", true, {"grp", "name"}));
    for (int i = 1; i <= kIds / 2; ++i)
        ASSERT_EQ(Exec("INSERT INTO k VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                       std::to_string(i) + ")"),
                  "");
    schema->DropIdleTables();
    schema->EmptyCache();
    std::mt19937 random(kSeed);
    auto statement = [](std::mt19937& r) {
        std::string id = std::to_string(1 + r() % kIds), other = std::to_string(1 + r() % kIds);
        switch (r() % 5) {
        case 0:
            return "INSERT INTO k VALUES (" + id + ", 'n" + other + "', " + other + ")";
        case 1:
            return "UPDATE k SET id = " + other + ", name = 'u" + id + "' WHERE id = " + id;
        case 2:
            return "UPDATE k SET grp = grp + 1, name = 'm" + other + "' WHERE id >= " + id + " AND id <= " + id +
                   " + 5";
        case 3:
            return "UPDATE k SET id = id + 1 WHERE id >= " + id;
        default:
            return "DELETE FROM k WHERE id = " + id;
        }
    };
    auto twice = [&]() -> std::string {
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        if (!ReadDbf(Bytes("k.dbf"), &fields, &records)) return "unreadable";
        std::set<std::string> ids, groups;
        for (const DbfRecord& r : records) {
            if (r.deleted) continue;
            if (!ids.insert(r.values.at("ID")).second) return "id " + r.values.at("ID") + " twice";
            if (!groups.insert(OracleKey(r, fields, {"grp", "name"})).second) return "grp and name twice";
        }
        return "";
    };
    for (int round = 0; round < kKills && !HasFatalFailure(); ++round) {
        uint32_t seed = kSeed + static_cast<uint32_t>(round);
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(started[0]);
            auto make =
                reinterpret_cast<VornDatabase* (*)(VornProgram*)>(SqlHost::Get().Symbol("sqltest_database"));
            VornProgram* own = SqlHost::Get().Open(root);
            Schema mine(own);
            SQLEngine engine(&mine, make(own));
            std::mt19937 r(seed);
            if (!mine.Open("db.dbf", -1)) _exit(1);
            for (int n = 0;; ++n) {
                std::string sql = statement(r);
                if (engine.Prepare(sql.data(), static_cast<int32_t>(sql.size())) >= 0)
                    while (engine.Run() > 0) {
                    }
                engine.Release();
                // Under way: the kill comes within the next few statements.
                if (n == 0) (void)!write(started[1], "s", 1);
            }
        }
        close(started[1]);
        char byte = 0;
        ASSERT_EQ(read(started[0], &byte, 1), 1) << "seed " << seed;
        close(started[0]);
        usleep(static_cast<useconds_t>(random() % 6000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // What the killed writer left is used at once: each live id is
        // refused again, and others' statements go on.
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        ASSERT_TRUE(ReadDbf(Bytes("k.dbf"), &fields, &records));
        std::vector<std::string> statements;
        for (const DbfRecord& r : records)
            if (!r.deleted)
                statements.push_back("INSERT INTO k VALUES (" + r.values.at("ID") + ", 'again', " +
                                     std::to_string(statements.size() + 5000) + ")");
        for (int n = 0; n < 3; ++n) statements.push_back(statement(random));
        for (const std::string& sql : statements) {
            std::string error = Exec(sql);
            EXPECT_TRUE(error.empty() || error.find("UNIQUE") != std::string::npos)
                << "seed " << seed << ": " << sql << ": " << error;
        }
        EXPECT_EQ(twice(), "") << "seed " << seed;
        ASSERT_TRUE(IndexesAgree("k")) << "seed " << seed;
    }
}

} // namespace
} // namespace vorn::test
