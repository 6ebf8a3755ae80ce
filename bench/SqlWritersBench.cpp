// Concurrent SQL writers here and in SQLite 3: processes forked from this
// program write one table t (id N(10) with a unique index, own N(5), grp
// N(10) with an index, v N(10)) at the same time, each only its own rows
// (own = its number; ids interleaved, so that all share the table's blocks).
// Workloads:
//   single: UPDATE t SET v = ? WHERE id = ?, one row a statement, each
//           process walking its own ids in turn;
//   multi:  UPDATE t SET grp = ? WHERE own = ? AND grp = ?, each process's
//           rows in groups of equal size (grp values of their own), every
//           statement moving one whole group to a new grp value;
//   tables: single's statement on two tables t and u (the same rows), each
//           process writing them in turn, every process both;
//   insert: INSERT INTO t VALUES (?, ?, ?, ?), one new row a statement, by
//           one process;
//   readers: single's writers while more processes (4) read every row of t
//           again and again (SELECT id, own, grp, v FROM t), so that some
//           reader holds the table at almost every moment.
// Besides the rate, the longest any one statement took from its start to
// its end (waits for the other writers and the readers included): with
// writers served in the order they asked, about as long as the statements
// queued ahead of it take.
// Then the undo: one UPDATE of every row of a table of 5,000, 10,000 and
// 20,000 rows that fails at its last row (a value too wide for its column),
// timed beside the same UPDATE succeeding; its time per row must not grow
// with the rows.
// Every statement is prepared anew and runs on its own (autocommit), as a
// script's query does. After a warm-up every process counts the statements
// it finished in the same measured window; rows changed per second are their
// sum. SQLite runs with journal_mode=WAL and synchronous=NORMAL (no sync at a
// commit), with its default journal mode and synchronous level, then with
// synchronous=OFF (no fsync; vornsql never syncs); each process has its
// own connection with a busy timeout, and a statement that still meets
// SQLITE_BUSY is run again (counted). vornsql's lock waits are set as a
// deployment's defaults set them (pauses doubling up to 100 ms, 30 s time-out).
//
// After each run every row is read back and compared with what the
// statements that reported success said it must hold (a failed statement
// ends its process's run); for multi, each group is also counted by its grp,
// and SQLite's count of changed rows is checked after every statement. The
// check is then shown to catch a wrong row: one row is changed behind it and
// the check must fail. A run with a failed statement or a wrong row is
// marked "!", its failures are listed and the program ends with status 1.
//
//   sqlwriters_bench [seconds measured] [processes] [rows per process] [rows per group]
//                    [single|multi|tables|insert|readers|undo] [reading processes]
//   (3 s, 4 processes, 10,000 rows each, groups of 50 rows, every workload, inserts by one
//   process; 0.5 s warm-up)
#include <dlfcn.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sqllib/binding/HostBinding.h"
#include "sqllib/engine/SqlDriver.h"
#include "sqllib/engine/SqlEngine.h"
#include "sqllib/store/Schema.h"

namespace {

constexpr double kWarmup = 0.5;
// A deployment's "filedelay" and "filetimeout".
constexpr int32_t kFileDelay = 100;
constexpr int32_t kFileTimeout = 30;
constexpr int kBusyTimeout = 30000;
constexpr int64_t kGroupBase = 100000000;

void Fail(const char* what, const char* detail) {
    std::fprintf(stderr, "sqlwriters_bench: %s: %s\n", what, detail ? detail : "");
    std::exit(1);
}

int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

enum Workload { kSingle, kMulti, kTables, kInsert, kReaders };
enum Engine { kOurs, kLite, kLiteNoSync, kLiteWal };

struct Shape {
    int processes = 4;
    int rows = 10000; // per process
    int groupRows = 50;
    int readers = 4; // reading processes beside the writers of readers
    double seconds = 3;
    int Groups() const { return rows / groupRows; }
    int64_t Id(int own, int j) const { return static_cast<int64_t>(j) * processes + own + 1; }
    // Insert k of process own: past every row made at the start.
    int64_t NewId(int own, int64_t k) const { return Id(own, rows) + k * processes; }
};

// What a row must hold after a process finished n statements. Statement k
// of process own: single sets v = k + 1 on its row k % rows; multi moves
// group k % groups to grp base + groups + k. Groups start at base + group.
struct Row {
    int64_t own, grp, v;
    bool operator==(const Row&) const = default;
};

int64_t GroupValue(const Shape& s, int own, int group, int64_t n) {
    int64_t base = (own + 1) * kGroupBase;
    int groups = s.Groups();
    if (n <= group) return base + group;
    int64_t last = (n - 1 - group) / groups * groups + group;
    return base + groups + last;
}

// tables: statement k goes to table k % 2 (t, u) and sets v = k + 1 on row
// (k / 2) % rows of it; table is that parity. Readers' writers are single's.
Row Expected(const Shape& s, Workload w, int own, int j, int64_t n, int table = 0) {
    Row r{own, GroupValue(s, own, j % s.Groups(), 0), 0};
    if (w == kSingle || w == kReaders) {
        if (n > j) r.v = (n - 1 - j) / s.rows * s.rows + j + 1;
    } else if (w == kTables) {
        int64_t m = (n + 1 - table) / 2; // statements on this table
        if (m > j) r.v = 2 * ((m - 1 - j) / s.rows * s.rows + j) + table + 1;
    } else {
        r.grp = GroupValue(s, own, j % s.Groups(), n);
    }
    return r;
}

// ---- vornsql ----------------------------------------------------------------------------

struct Host {
    VornProgram* (*open)(const char*) = nullptr;
    void (*close)(VornProgram*) = nullptr;
    void (*waits)(VornProgram*, int32_t, int32_t) = nullptr;
    VornDatabase* (*database)(VornProgram*) = nullptr;
    void (*free)(VornDatabase*) = nullptr;
};
Host host;

void BindHost() {
    void* module = dlopen(VORN_SQLBENCH_HOST, RTLD_NOW | RTLD_LOCAL);
    if (!module) Fail("host", dlerror());
    vorn::binding::Bind(module);
    host.open = reinterpret_cast<decltype(host.open)>(dlsym(module, "sqltest_host_open"));
    host.close = reinterpret_cast<decltype(host.close)>(dlsym(module, "sqltest_host_close"));
    host.waits = reinterpret_cast<decltype(host.waits)>(dlsym(module, "sqltest_host_file_waits"));
    host.database = reinterpret_cast<decltype(host.database)>(dlsym(module, "sqltest_database"));
    host.free = reinterpret_cast<decltype(host.free)>(dlsym(module, "sqltest_database_free"));
    if (!host.open || !host.close || !host.waits || !host.database || !host.free)
        Fail("host", "missing entries");
}

VornProgram* OpenProgram(const std::string& directory) {
    VornProgram* program = host.open(directory.c_str());
    if (!program) Fail("host", "no program");
    host.waits(program, kFileDelay, kFileTimeout);
    return program;
}

void MakeOurs(const Shape& s, const std::string& directory, bool both) {
    VornProgram* program = OpenProgram(directory);
    {
        vorn::Schema schema(program);
        if (!schema.Create("db.dbf", -1)) Fail("create", schema.ErrorText().Text());
        std::vector<vorn::IndexColumn> byId = {{"id", -1, 1}}, byGroup = {{"grp", -1, 1}};
        for (const char* name : {"t", "u"}) {
            if (!both && name[0] == 'u') break;
            vorn::ColumnDefinitionList columns;
            for (const char* column : {"id", "own", "grp", "v"})
                columns.Append(new vorn::ColumnDefinition(column, -1, vorn::kXBaseNumeric,
                                                          std::strcmp(column, "own") == 0 ? 5 : 10, 0));
            std::string id = std::string(name) + "_id", group = std::string(name) + "_grp";
            if (!schema.CreateTable(name, -1, columns) || !schema.CreateIndex(name, -1, id.c_str(), -1, 1, byId) ||
                !schema.CreateIndex(name, -1, group.c_str(), -1, 0, byGroup))
                Fail("schema", schema.ErrorText().Text());
            vorn::Table* t = schema.GetTable(name);
            vorn::XBaseField* f[4] = {t->Data().Field("id"), t->Data().Field("own"), t->Data().Field("grp"),
                                      t->Data().Field("v")};
            char text[24];
            for (int j = 0; j < s.rows; ++j)
                for (int own = 0; own < s.processes; ++own) {
                    Row r = Expected(s, kSingle, own, j, 0);
                    int64_t values[4] = {s.Id(own, j), r.own, r.grp, r.v};
                    for (int c = 0; c < 4; ++c) {
                        std::snprintf(text, sizeof text, "%" PRId64, values[c]);
                        f[c]->SetValue(text, -1);
                    }
                    if (!t->Insert()) Fail("insert", t->ErrorText().Text());
                }
        }
    }
    host.close(program);
}

// One process's writing: open, then statements until stop says so.
class OurWriter {
  public:
    explicit OurWriter(const std::string& directory) : d(vorn::SQLDescriptor()) {
        program = OpenProgram(directory);
        database = host.database(program);
        if (!d->open_database(database, "db.dbf", 6, "db", 2, "", 0, "", 0, "", 0))
            Fail("open", d->database_error(database));
    }
    ~OurWriter() {
        d->release_database(database);
        host.free(database);
        host.close(program);
    }
    // "" when done, else the failure.
    std::string Run(const std::string& sql, const std::vector<int64_t>& values, int64_t) {
        return Run(d, database, sql, values);
    }
    static std::string Run(DatabaseLibraryDescriptor* d, VornDatabase* database, const std::string& sql,
                           const std::vector<int64_t>& values) {
        VornVariableList* list = vrVariableList_Allocate();
        for (size_t i = 0; i < values.size(); ++i) {
            std::string name = "p" + std::to_string(i), value = std::to_string(values[i]);
            vrVariableList_SetVariable(list, name.data(), static_cast<int32_t>(name.size()), value.data(),
                                       static_cast<int32_t>(value.size()));
        }
        int32_t ok = d->run_query(database, sql.data(), static_cast<int32_t>(sql.size()), list,
                                  static_cast<int32_t>(values.size()));
        vrVariableList_Free(list);
        return ok ? "" : std::string(d->database_error(database));
    }
    int64_t Retries() const { return 0; }

  private:
    DatabaseLibraryDescriptor* d;
    VornProgram* program = nullptr;
    VornDatabase* database = nullptr;
};

// Every row of t by a scan (id -> row), and the count of rows of one grp.
class OurReader {
  public:
    explicit OurReader(const std::string& directory) {
        program = OpenProgram(directory);
        database = host.database(program);
        schema = std::make_unique<vorn::Schema>(program);
        if (!schema->Open("db.dbf", -1)) Fail("open", schema->ErrorText().Text());
        engine = std::make_unique<vorn::SQLEngine>(schema.get(), database);
    }
    ~OurReader() {
        engine.reset();
        schema.reset();
        host.free(database);
        host.close(program);
    }
    std::vector<std::vector<int64_t>> Select(const std::string& sql) {
        std::vector<std::vector<int64_t>> rows;
        // A query's result columns are a view's variables.
        std::string name = "v" + std::to_string(++views);
        engine->SetView(
            vrDatabase_AddView(database, name.data(), static_cast<int32_t>(name.size()), nullptr));
        if (engine->Prepare(sql.data(), static_cast<int32_t>(sql.size())) < 0)
            Fail(sql.c_str(), engine->ErrorText().Text());
        for (;;) {
            int step = engine->Run();
            if (step < 0) Fail(sql.c_str(), engine->ErrorText().Text());
            if (step == 0) break;
            std::vector<int64_t> row;
            for (int32_t i = 0; i < engine->ResultCount(); ++i) {
                vorn::SQLResult* value = engine->ResultAt(i);
                if (!value || value->Column() == 0) continue;
                int32_t length = 0;
                const char* text = value->Text(&length);
                row.push_back(std::strtoll(std::string(text ? text : "", static_cast<size_t>(length)).c_str(),
                                           nullptr, 10));
            }
            rows.push_back(row);
        }
        engine->Release();
        return rows;
    }
    void Exec(const std::string& sql) {
        std::string failure = TryExec(sql);
        if (!failure.empty()) Fail(sql.c_str(), failure.c_str());
    }
    // "" when done, else the statement's message.
    std::string TryExec(const std::string& sql) {
        engine->SetView(nullptr);
        if (engine->Prepare(sql.data(), static_cast<int32_t>(sql.size())) < 0) return engine->ErrorText().Text();
        int step = 1;
        while (step > 0)
            step = engine->Run();
        std::string failure = step < 0 ? engine->ErrorText().Text() : "";
        engine->Release();
        return failure;
    }

  private:
    VornProgram* program = nullptr;
    VornDatabase* database = nullptr;
    std::unique_ptr<vorn::Schema> schema;
    std::unique_ptr<vorn::SQLEngine> engine;
    int views = 0;
};

// ---- SQLite ------------------------------------------------------------------------------

sqlite3* OpenLite(const std::string& directory, Engine engine) {
    sqlite3* db = nullptr;
    if (sqlite3_open((directory + "/db.sqlite").c_str(), &db) != SQLITE_OK) Fail("sqlite", "open");
    sqlite3_busy_timeout(db, kBusyTimeout);
    if (engine == kLiteNoSync) sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    if (engine == kLiteWal)
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return db;
}

void MakeLite(const Shape& s, const std::string& directory, Engine engine, bool both) {
    sqlite3* db = OpenLite(directory, engine);
    if (sqlite3_exec(db,
                     "CREATE TABLE t (id INTEGER, own INTEGER, grp INTEGER, v INTEGER);"
                     "CREATE UNIQUE INDEX t_id ON t (id); CREATE INDEX t_grp ON t (grp); BEGIN",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("sqlite", sqlite3_errmsg(db));
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (int j = 0; j < s.rows; ++j)
        for (int own = 0; own < s.processes; ++own) {
            Row r = Expected(s, kSingle, own, j, 0);
            sqlite3_bind_int64(insert, 1, s.Id(own, j));
            sqlite3_bind_int64(insert, 2, r.own);
            sqlite3_bind_int64(insert, 3, r.grp);
            sqlite3_bind_int64(insert, 4, r.v);
            if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert", sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
    sqlite3_finalize(insert);
    if (both && sqlite3_exec(db,
                             "CREATE TABLE u (id INTEGER, own INTEGER, grp INTEGER, v INTEGER);"
                             "INSERT INTO u SELECT * FROM t;"
                             "CREATE UNIQUE INDEX u_id ON u (id); CREATE INDEX u_grp ON u (grp)",
                             nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("sqlite", sqlite3_errmsg(db));
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("sqlite", sqlite3_errmsg(db));
    sqlite3_close(db);
}

class LiteWriter {
  public:
    LiteWriter(const std::string& directory, Engine engine) : db(OpenLite(directory, engine)) {}
    ~LiteWriter() { sqlite3_close(db); }
    std::string Run(const std::string& sql, const std::vector<int64_t>& values, int64_t changes) {
        for (;;) {
            sqlite3_stmt* statement = nullptr;
            int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
            if (rc == SQLITE_OK) {
                for (size_t i = 0; i < values.size(); ++i)
                    sqlite3_bind_int64(statement, static_cast<int>(i) + 1, values[i]);
                rc = sqlite3_step(statement);
            }
            sqlite3_finalize(statement);
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                ++retries;
                continue;
            }
            if (rc != SQLITE_DONE) return sqlite3_errmsg(db);
            if (sqlite3_changes(db) != changes)
                return "changed " + std::to_string(sqlite3_changes(db)) + " rows, not " +
                       std::to_string(changes);
            return "";
        }
    }
    int64_t Retries() const { return retries; }

  private:
    sqlite3* db;
    int64_t retries = 0;
};

std::vector<std::vector<int64_t>> LiteSelect(sqlite3* db, const std::string& sql) {
    std::vector<std::vector<int64_t>> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        Fail(sql.c_str(), sqlite3_errmsg(db));
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<int64_t> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i)
            row.push_back(sqlite3_column_int64(statement, i));
        rows.push_back(row);
    }
    if (rc != SQLITE_DONE) Fail(sql.c_str(), sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return rows;
}

// ---- The run ------------------------------------------------------------------------------

// What a process sends back once its window is over.
struct Report {
    int64_t statements = 0; // all it ran, warm-up included
    int64_t measured = 0;   // finished inside the window
    int64_t retries = 0;
    int64_t longest = 0; // ns, of a statement begun inside the window
    char failure[200] = {};
};

std::string Statement(Workload w, int64_t k) {
    if (w == kTables) return k % 2 ? "UPDATE u SET v = ? WHERE id = ?" : "UPDATE t SET v = ? WHERE id = ?";
    return w == kMulti    ? "UPDATE t SET grp = ? WHERE own = ? AND grp = ?"
           : w == kInsert ? "INSERT INTO t VALUES (?, ?, ?, ?)"
                          : "UPDATE t SET v = ? WHERE id = ?";
}

// The grp of the rows process own inserts.
int64_t InsertGroup(int own) { return (own + 1) * kGroupBase - 1; }

template <typename Writer> Report Write(Writer& writer, const Shape& s, Workload w, int own, int64_t start) {
    Report report;
    const int64_t from = start + static_cast<int64_t>(kWarmup * 1e9);
    const int64_t to = from + static_cast<int64_t>(s.seconds * 1e9);
    while (Now() < start)
        usleep(100);
    for (int64_t k = 0;; ++k) {
        std::vector<int64_t> values;
        int64_t changes = 1;
        if (w == kSingle || w == kReaders) {
            int j = static_cast<int>(k % s.rows);
            values = {k + 1, s.Id(own, j)};
        } else if (w == kTables) {
            int j = static_cast<int>(k / 2 % s.rows);
            values = {k + 1, s.Id(own, j)};
        } else if (w == kInsert) {
            values = {s.NewId(own, k), own, InsertGroup(own), k + 1};
        } else {
            int group = static_cast<int>(k % s.Groups());
            values = {GroupValue(s, own, group, k + 1), own, GroupValue(s, own, group, k)};
            changes = s.groupRows;
        }
        int64_t began = Now();
        std::string failure = writer.Run(Statement(w, k), values, changes);
        if (!failure.empty()) {
            std::snprintf(report.failure, sizeof report.failure, "statement %" PRId64 ": %s", k,
                          failure.c_str());
            break;
        }
        report.statements = k + 1;
        int64_t now = Now();
        if (now > to) break;
        if (now >= from) ++report.measured;
        if (began >= from) report.longest = std::max(report.longest, now - began);
    }
    report.retries = writer.Retries();
    return report;
}

// A reader's window: every row of t read again and again; measured counts
// the rows read inside the window, longest the longest SELECT.
template <typename Select> Report Read(Select&& select, const Shape& s, int64_t start) {
    Report report;
    const int64_t from = start + static_cast<int64_t>(kWarmup * 1e9);
    const int64_t to = from + static_cast<int64_t>(s.seconds * 1e9);
    const size_t all = static_cast<size_t>(s.processes) * static_cast<size_t>(s.rows);
    while (Now() < start)
        usleep(100);
    for (int64_t k = 0;; ++k) {
        int64_t began = Now();
        size_t rows = select("SELECT id, own, grp, v FROM t").size();
        if (rows != all) {
            std::snprintf(report.failure, sizeof report.failure, "read %zu rows, not %zu", rows, all);
            break;
        }
        int64_t now = Now();
        if (now > to) break;
        if (now >= from) report.measured += static_cast<int64_t>(rows);
        if (began >= from) report.longest = std::max(report.longest, now - began);
    }
    return report;
}

struct Result {
    double rowsPerSecond = 0;
    double slowest = 0, fastest = 0; // one process's rows per second
    int64_t retries = 0;
    int64_t longest = 0; // ns, the longest statement of any writer
    double readRate = 0; // rows read a second by the readers
    int64_t longestRead = 0;
    std::string wrong; // failed statements and wrong rows
};

// Every row compared with what the statements said; "" when all hold.
std::string Check(const Shape& s, Workload w, const std::vector<int64_t>& statements,
                  const std::vector<std::vector<int64_t>>& rows,
                  const std::map<int64_t, int64_t>& groupCounts, int table = 0) {
    std::map<int64_t, Row> found;
    std::string problems;
    int wrong = 0;
    auto note = [&](const std::string& text) {
        if (++wrong <= 5) problems += "\n  " + text;
    };
    for (const auto& r : rows) {
        if (r.size() != 4 || !found.emplace(r[0], Row{r[1], r[2], r[3]}).second)
            note("id " + std::to_string(r.empty() ? 0 : r[0]) + " twice or malformed");
    }
    size_t inserted = 0;
    for (int own = 0; w == kInsert && own < s.processes; ++own)
        for (int64_t k = 0; k < statements[static_cast<size_t>(own)]; ++k, ++inserted) {
            auto it = found.find(s.NewId(own, k));
            if (it == found.end() || !(it->second == Row{own, InsertGroup(own), k + 1}))
                note("inserted id " + std::to_string(s.NewId(own, k)) + " missing or wrong");
        }
    for (int own = 0; own < s.processes; ++own)
        for (int j = 0; j < s.rows; ++j) {
            Row want = Expected(s, w == kInsert ? kSingle : w, own, j,
                                w == kInsert ? 0 : statements[static_cast<size_t>(own)], table);
            auto it = found.find(s.Id(own, j));
            if (it == found.end()) {
                note("id " + std::to_string(s.Id(own, j)) + " missing");
            } else if (!(it->second == want)) {
                note("id " + std::to_string(s.Id(own, j)) + ": own " + std::to_string(it->second.own) +
                     " grp " + std::to_string(it->second.grp) + " v " + std::to_string(it->second.v) +
                     ", expected own " + std::to_string(want.own) + " grp " + std::to_string(want.grp) +
                     " v " + std::to_string(want.v));
            }
        }
    if (found.size() != static_cast<size_t>(s.processes) * static_cast<size_t>(s.rows) + inserted)
        note(std::to_string(found.size()) + " rows, not " +
             std::to_string(static_cast<size_t>(s.processes * s.rows) + inserted));
    for (const auto& [grp, count] : groupCounts)
        if (count != s.groupRows)
            note("grp " + std::to_string(grp) + ": " + std::to_string(count) + " rows by its grp, not " +
                 std::to_string(s.groupRows));
    if (wrong > 5) problems += "\n  ... " + std::to_string(wrong) + " in all";
    return problems;
}

// Reads the database back and checks it ("" when every row holds); then
// changes one row behind the statements' backs, and the check must see it.
std::string Verify(const Shape& s, Workload w, Engine engine, const std::string& directory,
                   const std::vector<int64_t>& statements) {
    const std::string all = "SELECT id, own, grp, v FROM t", allOfU = "SELECT id, own, grp, v FROM u";
    auto groups = [&](auto&& select) {
        std::map<int64_t, int64_t> counts;
        for (int own = 0; w == kMulti && own < s.processes; ++own)
            for (int g = 0; g < s.Groups(); ++g) {
                int64_t grp = GroupValue(s, own, g, statements[static_cast<size_t>(own)]);
                auto rows = select("SELECT COUNT(*) FROM t WHERE grp = " + std::to_string(grp));
                counts[grp] = rows.empty() || rows[0].empty() ? -1 : rows[0][0];
            }
        return counts;
    };
    std::string problems, afterTamper;
    const std::string tamper = "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(s.Id(0, s.rows / 2));
    if (engine == kOurs) {
        OurReader reader(directory);
        auto select = [&](const std::string& sql) { return reader.Select(sql); };
        problems = Check(s, w, statements, reader.Select(all), groups(select));
        if (w == kTables) problems += Check(s, w, statements, reader.Select(allOfU), {}, 1);
        reader.Exec(tamper);
        afterTamper = Check(s, w, statements, reader.Select(all), {});
    } else {
        sqlite3* db = OpenLite(directory, engine);
        auto select = [&](const std::string& sql) { return LiteSelect(db, sql); };
        problems = Check(s, w, statements, LiteSelect(db, all), groups(select));
        if (w == kTables) problems += Check(s, w, statements, LiteSelect(db, allOfU), {}, 1);
        if (sqlite3_exec(db, tamper.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail("sqlite", sqlite3_errmsg(db));
        afterTamper = Check(s, w, statements, LiteSelect(db, all), {});
        sqlite3_close(db);
    }
    if (afterTamper.empty()) Fail("check", "a row changed behind the statements went unseen");
    return problems;
}

Result RunOnce(const Shape& s, Workload w, Engine engine, const std::string& root) {
    std::string directory = root + "/run";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directory(directory);
    if (engine == kOurs)
        MakeOurs(s, directory, w == kTables);
    else
        MakeLite(s, directory, engine, w == kTables);
    const int readers = w == kReaders ? s.readers : 0;
    struct Child {
        pid_t pid;
        int ready, go, report;
    };
    std::vector<Child> children;
    for (int own = 0; own < s.processes + readers; ++own) {
        int ready[2], go[2], report[2];
        if (pipe(ready) != 0 || pipe(go) != 0 || pipe(report) != 0) Fail("pipe", std::strerror(errno));
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) Fail("fork", std::strerror(errno));
        if (pid == 0) {
            for (const Child& c : children) {
                close(c.ready);
                close(c.go);
                close(c.report);
            }
            close(ready[0]);
            close(go[1]);
            close(report[0]);
            Report out;
            auto work = [&](auto& writer) {
                char byte = 1;
                int64_t start = 0;
                if (write(ready[1], &byte, 1) != 1 || read(go[0], &start, sizeof start) != sizeof start)
                    _exit(2);
                out = Write(writer, s, w, own, start);
            };
            if (own >= s.processes) {
                char byte = 1;
                int64_t start = 0;
                if (write(ready[1], &byte, 1) != 1 || read(go[0], &start, sizeof start) != sizeof start)
                    _exit(2);
                if (engine == kOurs) {
                    OurReader reader(directory);
                    out = Read([&](const std::string& sql) { return reader.Select(sql); }, s, start);
                } else {
                    sqlite3* db = OpenLite(directory, engine);
                    out = Read([&](const std::string& sql) { return LiteSelect(db, sql); }, s, start);
                    sqlite3_close(db);
                }
            } else if (engine == kOurs) {
                OurWriter writer(directory);
                work(writer);
            } else {
                LiteWriter writer(directory, engine);
                work(writer);
            }
            _exit(write(report[1], &out, sizeof out) == sizeof out ? 0 : 3);
        }
        close(ready[1]);
        close(go[0]);
        close(report[1]);
        children.push_back({pid, ready[0], go[1], report[0]});
    }
    // Every process opened its database; all start together.
    for (const Child& c : children) {
        char byte;
        if (read(c.ready, &byte, 1) != 1) Fail("process", "ended before it was ready");
    }
    int64_t start = Now() + 20000000;
    for (const Child& c : children)
        if (write(c.go, &start, sizeof start) != sizeof start) Fail("process", "not started");
    Result result;
    result.slowest = 1e300;
    std::vector<int64_t> statements;
    std::string failures;
    int own = 0;
    for (const Child& c : children) {
        Report report;
        if (read(c.report, &report, sizeof report) != sizeof report) Fail("process", "no report");
        int status = 0;
        waitpid(c.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("process", "did not end well");
        if (report.failure[0]) failures += "\n  process " + std::to_string(own) + ", " + report.failure;
        close(c.ready);
        close(c.go);
        close(c.report);
        if (own++ >= s.processes) {
            result.readRate += static_cast<double>(report.measured) / s.seconds;
            result.longestRead = std::max(result.longestRead, report.longest);
            continue;
        }
        double rate = static_cast<double>(report.measured) * (w == kMulti ? s.groupRows : 1) / s.seconds;
        result.rowsPerSecond += rate;
        result.slowest = std::min(result.slowest, rate);
        result.fastest = std::max(result.fastest, rate);
        result.retries += report.retries;
        result.longest = std::max(result.longest, report.longest);
        statements.push_back(report.statements);
    }
    result.wrong = failures + Verify(s, w, engine, directory, statements);
    std::filesystem::remove_all(directory);
    return result;
}

// A failing UPDATE of every row, N rows: it fails at its last row, after
// each row's record and unique key are written, and undoes them all. Its
// time beside the same UPDATE succeeding, per row; "" when every run left
// the rows as they were (failed) or all changed (succeeded).
std::string UndoCost(const std::string& root) {
    std::string wrong;
    std::printf("\nundo: UPDATE t SET id = id + 100000000, grp = grp + 1, v = v * 10 + 1 of every row, the last "
                "row's v too wide\n");
    std::printf("%8s %14s %14s %14s\n", "rows", "failing", "per row", "succeeding");
    for (int rows : {5000, 10000, 20000}) {
        Shape s;
        s.processes = 1;
        s.rows = rows;
        std::string directory = root + "/undo";
        std::filesystem::remove_all(directory);
        std::filesystem::create_directory(directory);
        MakeOurs(s, directory, false);
        const std::string update = "UPDATE t SET id = id + 100000000, grp = grp + 1, v = v * 10 + 1 WHERE id + 0 > 0";
        const std::string last = std::to_string(s.Id(0, rows - 1));
        double failing = 0, succeeding = 0;
        {
            OurReader reader(directory);
            reader.Exec("UPDATE t SET v = 1000000000 WHERE id = " + last);
            int64_t start = Now();
            std::string failure = reader.TryExec(update);
            failing = static_cast<double>(Now() - start) / 1e9;
            auto moved = reader.Select("SELECT COUNT(*) FROM t WHERE id > 100000000 OR v = 1");
            if (failure.empty() || moved.empty() || moved[0].empty() || moved[0][0] != 0)
                wrong += "\n  undo of " + std::to_string(rows) + " rows: " +
                         (failure.empty() ? std::string("succeeded") : "rows left changed");
            reader.Exec("UPDATE t SET v = 0 WHERE id = " + last);
            start = Now();
            failure = reader.TryExec(update);
            succeeding = static_cast<double>(Now() - start) / 1e9;
            moved = reader.Select("SELECT COUNT(*) FROM t WHERE id > 100000000 AND v = 1");
            if (!failure.empty() || moved.empty() || moved[0].empty() || moved[0][0] != rows)
                wrong += "\n  update of " + std::to_string(rows) + " rows: " + failure;
        }
        std::printf("%8d %12.3f s %11.1f us %12.3f s\n", rows, failing, failing * 1e6 / rows, succeeding);
        std::filesystem::remove_all(directory);
    }
    return wrong;
}

std::string FirstLine(const char* path, const char* prefix) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!prefix || line.rfind(prefix, 0) == 0) return line;
    return "";
}

std::string LiteSetting(const std::string& root, const char* pragma) {
    sqlite3* db = nullptr;
    std::string value = "?";
    if (sqlite3_open((root + "/probe.sqlite").c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, (std::string("PRAGMA ") + pragma).c_str(), -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    std::filesystem::remove(root + "/probe.sqlite");
    return value;
}

} // namespace

int main(int argc, char** argv) {
    Shape s;
    if (argc > 1) s.seconds = std::max(0.1, std::atof(argv[1]));
    if (argc > 2) s.processes = std::clamp(std::atoi(argv[2]), 1, 90);
    if (argc > 3) s.rows = std::max(1, std::atoi(argv[3]));
    if (argc > 4) s.groupRows = std::clamp(std::atoi(argv[4]), 1, s.rows);
    s.rows = s.rows / s.groupRows * s.groupRows;
    std::string only = argc > 5 ? argv[5] : "";
    if (argc > 6) s.readers = std::clamp(std::atoi(argv[6]), 1, 90);
    char pattern[] = "/tmp/vorn-sqlwriters-bench-XXXXXX";
    if (!mkdtemp(pattern)) Fail("directory", "mkdtemp failed");
    std::string root = pattern;
    BindHost();

    std::string synchronous = LiteSetting(root, "synchronous");
    const char* levels[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
    int level = std::atoi(synchronous.c_str());
    struct statfs fs {};
    statfs(root.c_str(), &fs);
    std::string load = FirstLine("/proc/loadavg", nullptr);
    std::string cpu = FirstLine("/proc/cpuinfo", "model name");
    cpu = cpu.substr(std::min(cpu.size(), cpu.find(':') == std::string::npos ? 0 : cpu.find(':') + 2));
    std::printf(
        "sqlwriters_bench: %d processes, %d rows each (%d in t), groups of %d rows; %.1f s warm-up, %.1f s "
        "measured\n",
        s.processes, s.rows, s.processes * s.rows, s.groupRows, kWarmup, s.seconds);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::printf("machine: %d CPUs, %s; load average %s\n", usable, cpu.c_str(), load.c_str());
    std::printf("files in %s (file system magic 0x%lx)\n", root.c_str(),
                static_cast<unsigned long>(fs.f_type));
    std::printf("SQLite %s: journal_mode=%s, synchronous=%s (%s) by default; autocommit, busy timeout %d s\n",
                sqlite3_libversion(), LiteSetting(root, "journal_mode").c_str(), synchronous.c_str(),
                level >= 0 && level <= 3 ? levels[level] : "?", kBusyTimeout / 1000);
    std::printf("rows changed per second, all processes together (slowest-fastest process); ratio = vornsql "
                "/ SQLite\n\n");
    std::printf("%-40s %20s %20s %6s %20s %6s %20s %6s\n", "", "vornsql", "SQLite WAL NORMAL", "ratio",
                "SQLite default", "ratio", "SQLite sync=OFF", "ratio");
    const char* names[] = {"single: UPDATE t SET v = ? WHERE id = ?",
                           "multi: UPDATE t SET grp = ? WHERE own = ? AND grp = ?",
                           "tables: single's UPDATE on t and u in turn",
                           "insert: INSERT INTO t VALUES (?, ?, ?, ?)",
                           "readers: single's UPDATEs beside processes reading all of t"};
    const char* words[] = {"single", "multi", "tables", "insert", "readers"};
    const char* engines[] = {"vornsql", "SQLite", "SQLite sync=OFF", "SQLite WAL NORMAL"};
    int64_t retries = 0;
    std::string wrong;
    for (Workload w : {kSingle, kMulti, kTables, kInsert, kReaders}) {
        if (!only.empty() && only != words[w]) continue;
        Shape shape = s;
        if (w == kInsert) shape.processes = 1;
        Result r[4];
        for (Engine e : {kOurs, kLiteWal, kLite, kLiteNoSync}) {
            r[e] = RunOnce(shape, w, e, root);
            if (!r[e].wrong.empty())
                wrong += std::string("\n") + names[w] + ", " + engines[e] + ":" + r[e].wrong;
        }
        retries += r[kLite].retries + r[kLiteNoSync].retries + r[kLiteWal].retries;
        // A run with a failed statement or a wrong row is marked "!".
        auto cell = [](const Result& x) {
            char text[64];
            std::snprintf(text, sizeof text, "%s%.0f (%.0f-%.0f)", x.wrong.empty() ? "" : "! ",
                          x.rowsPerSecond, x.slowest, x.fastest);
            return std::string(text);
        };
        std::string rows = w == kMulti ? "  " + std::to_string(s.groupRows) + " rows a statement"
                                       : "  1 row a statement, " + std::to_string(shape.processes) + " process" +
                                             (shape.processes > 1 ? "es" : "") +
                                             (w == kReaders ? ", " + std::to_string(s.readers) + " reading" : "");
        std::printf("%s\n%-40s %20s %20s %6.2f %20s %6.2f %20s %6.2f\n", names[w], rows.c_str(),
                    cell(r[kOurs]).c_str(), cell(r[kLiteWal]).c_str(), r[kOurs].rowsPerSecond / r[kLiteWal].rowsPerSecond,
                    cell(r[kLite]).c_str(), r[kOurs].rowsPerSecond / r[kLite].rowsPerSecond,
                    cell(r[kLiteNoSync]).c_str(), r[kOurs].rowsPerSecond / r[kLiteNoSync].rowsPerSecond);
        auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
        std::printf("%-40s %17.1f ms %17.1f ms %6s %17.1f ms %6s %17.1f ms\n", "  longest statement",
                    ms(r[kOurs].longest), ms(r[kLiteWal].longest), "", ms(r[kLite].longest), "",
                    ms(r[kLiteNoSync].longest));
        if (w != kReaders) continue;
        std::printf("%-40s %20.0f %20.0f %6s %20.0f %6s %20.0f\n", "  rows read a second", r[kOurs].readRate,
                    r[kLiteWal].readRate, "", r[kLite].readRate, "", r[kLiteNoSync].readRate);
        std::printf("%-40s %17.1f ms %17.1f ms %6s %17.1f ms %6s %17.1f ms\n", "  longest SELECT",
                    ms(r[kOurs].longestRead), ms(r[kLiteWal].longestRead), "", ms(r[kLite].longestRead), "",
                    ms(r[kLiteNoSync].longestRead));
    }
    if (only.empty() || only == "undo") wrong += UndoCost(root);
    std::printf("\nSQLite statements run again after SQLITE_BUSY: %" PRId64 "\n", retries);
    std::printf("load average after: %s\n", FirstLine("/proc/loadavg", nullptr).c_str());
    std::filesystem::remove_all(root);
    if (!wrong.empty()) {
        std::printf("WRONG RESULTS (the figures marked ! count them):%s\n", wrong.c_str());
        return 1;
    }
    std::printf("every row checked after each run: as the statements that reported success left it "
                "(and the check caught a row changed behind it)\n");
    return 0;
}
