// Writing statements killed at any write of theirs (a child process stopped
// by SIGKILL at its n-th write: of the journal, a record, a memo, an index
// page, or of the undo of a statement that fails), and sometimes whoever
// puts them back killed too: whoever comes next, reader or writer, finds
// the statement whole or absent, every index equal to a scan, and its own
// statements change every row they match.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "engine/foundation/Config.h"
#include "sqllib/front/SqlMessages.h"
#include "tests/sqllib/engine/SqlEngineSupport.h"

namespace vorn::test {
namespace {

class SqlJournalTest : public SqlEngineTest {
  protected:
    // A database of its own in folder, opened by this process.
    struct Session {
        Session(VornProgram* program, const std::string& folder)
            : schema(program), free(reinterpret_cast<void (*)(VornDatabase*)>(
                                   SqlHost::Get().Symbol("sqltest_database_free"))) {
            auto make =
                reinterpret_cast<VornDatabase* (*)(VornProgram*)>(SqlHost::Get().Symbol("sqltest_database"));
            opened = schema.Open((folder + "db.dbf").c_str(), -1);
            database = make(program);
            engine = std::make_unique<SQLEngine>(&schema, database);
        }
        ~Session() {
            engine.reset();
            free(database);
        }
        std::string Exec(const std::string& sql) {
            // A query runs on a view, as VrOPENVIEW runs it.
            engine->SetView(sql.rfind("SELECT", 0) == 0 ? vrDatabase_AddView(database, "v", 1, nullptr) : nullptr);
            std::string error;
            if (engine->Prepare(sql.data(), static_cast<int32_t>(sql.size())) < 0) {
                error = engine->ErrorText().Text();
            } else {
                int step = 0;
                while ((step = engine->Run()) > 0) {
                }
                if (step < 0) error = engine->ErrorText().Text();
            }
            engine->Release();
            return error;
        }
        Schema schema;
        void (*free)(VornDatabase*);
        VornDatabase* database = nullptr;
        std::unique_ptr<SQLEngine> engine;
        bool opened = false;
    };

    // The test's files copied into folder.
    void CopyInto(const std::string& folder) {
        std::filesystem::create_directory(Path(folder));
        for (const auto& entry : std::filesystem::directory_iterator(root))
            if (entry.is_regular_file())
                std::filesystem::copy_file(entry.path(), Path(folder + entry.path().filename().string()));
    }

    // The live rows of table k in folder, each "id|grp|name|note".
    std::multiset<std::string> Rows(const std::string& folder, const std::string& table = "k") {
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        std::multiset<std::string> rows;
        EXPECT_TRUE(ReadDbf(Bytes(folder + table + ".dbf"), &fields, &records)) << folder;
        for (const DbfRecord& r : records) {
            if (r.deleted) continue;
            std::string row;
            for (const DbfField& f : fields) row += (f.type == 'M' ? "" : r.values.at(f.name)) + "|";
            rows.insert(row);
        }
        return rows;
    }

    // Runs sql in a child process over folder, killed before its write or
    // file deletion number kill (0: never); how many it made when it ran to
    // its end.
    int64_t RunChild(const std::string& folder, const std::string& sql, int32_t kill, bool* killed) {
        return RunChildWork(
            folder, [&](Session& session) { session.Exec(sql); }, kill, killed);
    }
    int64_t RunChildWork(const std::string& folder, const std::function<void(Session&)>& work, int32_t kill,
                         bool* killed) {
        int out[2];
        if (pipe(out) != 0) return -1;
        pid_t child = fork();
        if (child == 0) {
            close(out[0]);
            VornProgram* own = SqlHost::Get().Open(root);
            int64_t writes = -1;
            {
                Session session(own, folder);
                session.schema.Files().Faults().Reset();
                session.schema.Files().Faults().killWrite = kill;
                if (session.opened) work(session);
                writes = session.schema.Files().Faults().writes + session.schema.Files().Faults().deletes;
            }
            (void)!write(out[1], &writes, sizeof writes);
            _exit(0);
        }
        close(out[1]);
        int64_t writes = -1;
        if (read(out[0], &writes, sizeof writes) != static_cast<ssize_t>(sizeof writes)) writes = -1;
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        return writes;
    }

    // Tables t0 to t5, table tN with N + 1 rows and a unique index on id,
    // and a table dropped: rows enough for trees of several pages in both
    // catalog indexes, a deleted one among them.
    void MakeTables() {
        for (int t = 0; t < 6; ++t) {
            std::string name = "t" + std::to_string(t);
            ASSERT_TRUE(CreateTable(name.c_str(), {{"id", 'N', 6, 0}, {"name", 'C', 10, 0}}));
            ASSERT_TRUE(CreateIndex(name.c_str(), (name + "_id").c_str(), true, {"id"}));
            for (int i = 1; i <= t + 1; ++i)
                ASSERT_EQ(Exec("INSERT INTO " + name + " VALUES (" + std::to_string(i) + ", 'r')"), "");
        }
        ASSERT_TRUE(CreateTable("gone", {{"id", 'N', 6, 0}}));
        ASSERT_TRUE(schema->DropTable("gone", -1));
        schema->DropIdleTables();
        schema->EmptyCache();
    }

    // Through the session: every table of MakeTables but those dropped is
    // found and each of its rows reached through its index, which agrees
    // with a scan; "" or what went wrong.
    std::string EveryTableFound(Session& session, const std::string& folder, std::set<int> dropped = {}) {
        for (int t = 0; t < 6; ++t) {
            std::string name = "t" + std::to_string(t);
            std::string error = session.Exec("UPDATE " + name + " SET name = 'seen' WHERE id > 0");
            if (dropped.count(t)) {
                if (error.find(kSqlUnknownTable) == std::string::npos) return name + " dropped: " + error;
                continue;
            }
            if (!error.empty()) return name + ": " + error;
            std::vector<DbfField> fields;
            std::vector<DbfRecord> records;
            if (!ReadDbf(Bytes(folder + name + ".dbf"), &fields, &records)) return name + ": unreadable";
            int seen = 0;
            for (const DbfRecord& r : records)
                seen += !r.deleted && r.values.at("NAME") == "seen";
            if (seen != t + 1) return name + ": " + std::to_string(seen) + " rows seen";
            if (!IndexesAgree(name, folder + "db.dbf")) return name + ": its index disagrees";
        }
        return "";
    }

    // Both catalog indexes of folder sound, each holding an entry of every
    // catalog record, deleted ones too.
    ::testing::AssertionResult CatalogIndexesWhole(const std::string& folder) {
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        if (!ReadDbf(Bytes(folder + "db.dbf"), &fields, &records))
            return ::testing::AssertionFailure() << "catalog";
        std::multiset<std::pair<std::string, int32_t>> byKey, byName;
        for (size_t r = 0; r < records.size(); ++r) {
            byKey.insert(
                {OracleKey(records[r], fields, {"TYPE", "TABLE", "INDEX"}), static_cast<int32_t>(r + 1)});
            byName.insert({OracleKey(records[r], fields, {"INDEX"}), static_cast<int32_t>(r + 1)});
        }
        for (const auto& [file, expected] : {std::pair{"db.vrx", &byKey}, std::pair{"dbi.vrx", &byName}}) {
            std::vector<IndexEntry> entries;
            ::testing::AssertionResult sound = CheckIndex(Bytes(folder + file), &entries);
            if (!sound) return sound << " in " << file;
            std::multiset<std::pair<std::string, int32_t>> found;
            for (const IndexEntry& e : entries)
                found.insert({e.key, e.record});
            if (found != *expected)
                return ::testing::AssertionFailure()
                       << file << ": " << found.size() << " entries of " << expected->size() << " records";
        }
        return ::testing::AssertionSuccess();
    }
};

// A catalog index damaged (a page or the header overwritten, the file cut,
// the mark of a change left half done) is reported with its own message; a
// pack rebuilds both in their files, and every table is found again.
TEST_F(SqlJournalTest, APackRepairsADamagedCatalogIndex) {
    MakeTables();
    auto root = [](const std::string& bytes) {
        return static_cast<size_t>(GetU32(reinterpret_cast<const uint8_t*>(bytes.data()) + 13));
    };
    struct Case {
        const char* name;
        const char* file;
        std::function<void(std::string&)> damage;
        const char* probe;
        std::string message;
    } cases[] = {
        {"the root page's count overwritten", "db.vrx",
         [&](std::string& b) { b.replace(root(b) * 1024, 4, 4, '\xFF'); }, "SELECT id FROM t3",
         "File is corrupt (the number of entries"},
        {"cut after the header", "db.vrx", [](std::string& b) { b.resize(1024); }, "SELECT id FROM t1",
         kFileEndsEarly},
        {"the header overwritten", "db.vrx", [](std::string& b) { b.replace(0, 4, "ABCD"); },
         "SELECT id FROM t4", "is either corrupt or is not a valid index file"},
        {"cut to nothing", "dbi.vrx", [](std::string& b) { b.clear(); }, "DROP INDEX t1_id", kFileEndsEarly},
        {"marked half changed", "db.vrx", [](std::string& b) { b[26] = static_cast<char>(b[26] | 0x40); },
         "SELECT id FROM t0", std::string(kIndexInterrupted) + "; pack the database (VrPACK)"},
        {"the root page of names overwritten", "dbi.vrx",
         [&](std::string& b) { b.replace(root(b) * 1024, 4, 4, '\xFF'); }, "DROP INDEX t2_id",
         "File is corrupt (the number of entries"},
    };
    int round = 0;
    for (const Case& c : cases) {
        std::string folder = "d" + std::to_string(++round) + "/";
        CopyInto(folder);
        std::string bytes = Bytes(folder + c.file);
        c.damage(bytes);
        std::ofstream(Path(folder + c.file), std::ios::binary | std::ios::trunc) << bytes;
        struct stat before {};
        ASSERT_EQ(stat(Path(folder + c.file).c_str(), &before), 0);
        {
            Session damaged(program, folder);
            ASSERT_TRUE(damaged.opened) << c.name;
            std::string error = damaged.Exec(c.probe);
            EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
            ASSERT_TRUE(damaged.schema.Pack()) << c.name << ": " << damaged.schema.ErrorText().Text();
            // The same handle goes on, as every holder of the files does.
            EXPECT_EQ(damaged.Exec(c.probe), "") << c.name;
        }
        struct stat after {};
        ASSERT_EQ(stat(Path(folder + c.file).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_TRUE(CatalogIndexesWhole(folder)) << c.name;
        Session next(program, folder);
        EXPECT_EQ(EveryTableFound(next, folder), "") << c.name;
        EXPECT_EQ(next.Exec("CREATE TABLE n (a NUMERIC(3))"), "") << c.name;
        EXPECT_EQ(next.Exec("CREATE INDEX n_a ON n (a)"), "") << c.name;
        EXPECT_TRUE(CatalogIndexesWhole(folder)) << c.name;
        std::filesystem::remove_all(Path(folder));
    }
}

// Another process holds the database open across a pack and the schema
// changes after it: it finds every table and the new one, through the
// catalog indexes it opened before.
TEST_F(SqlJournalTest, AHolderAcrossAnotherProcesssPackFindsEveryTable) {
    MakeTables();
    Stepped holder(root, [&](Stepped& self, VornProgram* own) {
        Session session(own, "");
        self.Tell(session.opened && EveryTableFound(session, "").empty() ? 1 : 0);
        if (!self.AwaitGo()) return;
        std::string error = EveryTableFound(session, "", {5});
        if (error.empty()) error = session.Exec("CREATE INDEX n_a ON n (a)");
        if (error.empty()) error = session.Exec("SELECT a FROM n WHERE a > 0");
        std::ofstream(Path("holder.txt")) << error;
        self.Tell(error.empty() ? 2 : 3);
    });
    ASSERT_EQ(holder.Heard(), 1);
    ASSERT_TRUE(schema->Pack()) << schema->ErrorText().Text();
    ASSERT_EQ(Exec("CREATE TABLE n (a NUMERIC(3))"), "");
    ASSERT_TRUE(schema->DropTable("t5", -1)) << schema->ErrorText().Text();
    ASSERT_TRUE(holder.Go());
    EXPECT_EQ(holder.Heard(), 2) << Bytes("holder.txt");
    EXPECT_TRUE(CatalogIndexesWhole(""));
}

// A pack killed at any of its writes, those of the catalog indexes' rebuild
// among them: whoever comes next finds every table and row, and the next
// pack leaves both catalog indexes whole.
TEST_F(SqlJournalTest, APackKilledAtAnyWriteLeavesEveryTableToTheNext) {
    MakeTables();
    auto pack = [](Session& session) { session.schema.Pack(); };
    bool killed = false;
    CopyInto("ref/");
    const int64_t writes = RunChildWork("ref/", pack, 0, &killed);
    ASSERT_GT(writes, 20);
    // Every write while the catalog's journal is live (the catalog indexes'
    // rebuild comes first), then every ninth.
    int64_t inRebuild = 0;
    for (int64_t kill = 1; kill <= writes; kill += kill > 2 && inRebuild < kill - 1 ? 9 : 1) {
        std::string folder = "p" + std::to_string(kill) + "/";
        std::string where = "killed at write " + std::to_string(kill) + " of " + std::to_string(writes);
        CopyInto(folder);
        RunChildWork(folder, pack, static_cast<int32_t>(kill), &killed);
        EXPECT_TRUE(killed) << where;
        if (Bytes(folder + "db.vrj").substr(0, 8) == std::string("VRNJRNL\x01", 8)) inRebuild = kill;
        Session next(program, folder);
        ASSERT_TRUE(next.opened) << where;
        // Half the rounds a reader comes first, the others the pack.
        if (kill % 2) {
            ASSERT_EQ(EveryTableFound(next, folder), "") << where;
        }
        ASSERT_TRUE(next.schema.Pack()) << where << ": " << next.schema.ErrorText().Text();
        EXPECT_TRUE(CatalogIndexesWhole(folder)) << where;
        ASSERT_EQ(EveryTableFound(next, folder), "") << where;
        std::filesystem::remove_all(Path(folder));
    }
    EXPECT_GT(inRebuild, 20);
}

TEST_F(SqlJournalTest, AStatementKilledAtAnyWriteIsWholeOrAbsentToWhoeverComesNext) {
    constexpr int kRows = 120;
    ASSERT_TRUE(CreateTable("k", {{"id", 'N', 6, 0}, {"grp", 'N', 4, 0}, {"name", 'C', 10, 0}, {"note", 'M', 10, 0}}));
    ASSERT_TRUE(CreateIndex("k", "k_id", true, {"id"}));
    ASSERT_TRUE(CreateIndex("k", "k_grp", false, {"grp"}));
    ASSERT_TRUE(CreateIndex("k", "k_name", false, {"name", "id"}));
    ASSERT_TRUE(CreateTable("s", {{"id", 'N', 6, 0}, {"grp", 'N', 4, 0}}));
    for (int i = 1; i <= kRows; ++i) {
        // The last record's grp does not fit when multiplied by 1000.
        std::string id = std::to_string(i), grp = std::to_string(i == kRows ? 10 : i % 4);
        ASSERT_EQ(Exec("INSERT INTO k (id, grp, name, note) VALUES (" + id + ", " + grp + ", 'n" +
                       std::to_string(i % 7) + "', 'note " + id + "')"),
                  "");
        if (i % 3 == 0) {
            ASSERT_EQ(Exec("INSERT INTO s VALUES (" + id + ", " + grp + ")"), "");
        }
    }
    schema->DropIdleTables();
    schema->EmptyCache();
    struct Case {
        const char* sql;
        bool fails;
    } cases[] = {
        {"UPDATE k SET grp = grp + 20, name = 'moved', note = 'memo' WHERE grp < 3", false},
        {"UPDATE k SET grp = 2 WHERE grp = 1", false},
        {"DELETE FROM k WHERE grp = 1 OR id > 100", false},
        {"INSERT INTO k (id, grp, name, note) SELECT id + 1000, grp, 'copy', 'copied' FROM s", false},
        // Fails at its last row, so that the kills fall in its undo too.
        {"UPDATE k SET grp = grp * 1000, note = 'big' WHERE id + 0 > 0", true},
    };
    std::multiset<std::string> before = Rows("");
    // Absent is byte for byte: the records and memo texts as they were,
    // every file cut back to its length.
    const std::string data = Bytes("k.dbf"), memo = Bytes("k.dbt");
    std::map<std::string, size_t> lengths;
    for (const char* index : {"k_id.vrx", "k_grp.vrx", "k_name.vrx"}) lengths[index] = Bytes(index).size();
    int round = 0;
    for (const Case& c : cases) {
        std::string reference = "ref" + std::to_string(&c - cases) + "/";
        CopyInto(reference);
        bool killed = false;
        int64_t writes = RunChild(reference, c.sql, 0, &killed);
        ASSERT_GT(writes, 10) << c.sql;
        // The failing statement's own undo leaves the rows as they were.
        std::multiset<std::string> after = Rows(reference);
        ASSERT_EQ(after == before, c.fails) << c.sql;
        std::set<int64_t> points{1, 2, 3, writes - 1, writes, writes + 1};
        for (int i = 1; i < 24; ++i) points.insert(writes * i / 24);
        for (int64_t kill : points) {
            std::string folder = "r" + std::to_string(++round) + "/";
            CopyInto(folder);
            std::string where = std::string(c.sql) + ", killed at write " + std::to_string(kill) + " of " +
                                std::to_string(writes);
            RunChild(folder, c.sql, static_cast<int32_t>(kill), &killed);
            EXPECT_EQ(killed, kill <= writes) << where;
            // A third of the time whoever puts it back is killed in turn,
            // at its second write.
            if (round % 3 == 0) RunChild(folder, "UPDATE k SET name = 'none' WHERE id = 0", 2, &killed);
            // Half the rounds a reader comes first, the others a writer.
            Session next(program, folder);
            ASSERT_TRUE(next.opened) << where;
            if (round % 2)
                ASSERT_EQ(next.Exec("SELECT id, name FROM k WHERE grp >= 0"), "") << where;
            else
                ASSERT_EQ(next.Exec("UPDATE k SET name = 'none' WHERE id = 0"), "") << where;
            std::multiset<std::string> now = Rows(folder);
            EXPECT_TRUE(now == (kill > writes ? after : before)) << where;
            if (kill <= writes || c.fails) {
                EXPECT_TRUE(Bytes(folder + "k.dbf") == data) << where;
                EXPECT_TRUE(Bytes(folder + "k.dbt") == memo) << where;
                for (const auto& [index, length] : lengths) EXPECT_EQ(Bytes(folder + index).size(), length) << where;
            }
            ASSERT_TRUE(IndexesAgree("k", folder + "db.dbf")) << where;
            // What comes next finds every row it asks for.
            ASSERT_EQ(next.Exec("UPDATE k SET name = 'seen' WHERE grp = 2"), "") << where;
            std::vector<DbfField> fields;
            std::vector<DbfRecord> records;
            ASSERT_TRUE(ReadDbf(Bytes(folder + "k.dbf"), &fields, &records));
            for (const DbfRecord& r : records) {
                if (!r.deleted && r.values.at("GRP") == "2") {
                    EXPECT_EQ(r.values.at("NAME"), "seen") << where;
                }
            }
            EXPECT_TRUE(IndexesAgree("k", folder + "db.dbf")) << where;
            std::filesystem::remove_all(Path(folder));
        }
    }
}

// Schema changes killed at any write of theirs (the row, the table's new
// files, an index's fill, the catalog's journal): whoever comes next, a
// reader or the next schema change, finds the change whole or absent, each
// catalog index holding exactly the catalog's records, each table's indexes
// equal to a scan, and never a message of an index damaged.
TEST_F(SqlJournalTest, ASchemaChangeKilledAtAnyWriteIsWholeOrAbsentToWhoeverComesNext) {
    ASSERT_TRUE(CreateTable("k", {{"id", 'N', 6, 0}, {"grp", 'N', 4, 0}, {"name", 'C', 10, 0}}));
    ASSERT_TRUE(CreateIndex("k", "k_id", true, {"id"}));
    ASSERT_TRUE(CreateIndex("k", "k_grp", false, {"grp"}));
    ASSERT_TRUE(CreateTable("s", {{"id", 'N', 6, 0}}));
    ASSERT_EQ(Exec("INSERT INTO s VALUES (1)"), "");
    for (int i = 1; i <= 300; ++i)
        ASSERT_EQ(Exec("INSERT INTO k VALUES (" + std::to_string(i) + ", " + std::to_string(i % 4) + ", 'n" +
                       std::to_string(i % 7) + "')"),
                  "");
    schema->DropIdleTables();
    schema->EmptyCache();
    // The live catalog rows of folder, and whether both catalog indexes hold
    // exactly an entry of each record (deleted rows keep theirs).
    auto catalogRows = [&](const std::string& folder) {
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        std::multiset<std::string> rows;
        EXPECT_TRUE(ReadDbf(Bytes(folder + "db.dbf"), &fields, &records)) << folder;
        for (const DbfRecord& r : records)
            if (!r.deleted) rows.insert(OracleKey(r, fields, {"TYPE", "TABLE", "INDEX", "FILE"}));
        EXPECT_TRUE(CatalogIndexesWhole(folder)) << folder;
        return rows;
    };
    const std::multiset<std::string> before = catalogRows("");
    // A drop's files: gone once the next schema change has come when the
    // drop stood (killed before they went or not), else all there.
    struct Case {
        const char* sql;
        std::vector<std::string> dropped;
    } cases[] = {
        {"CREATE TABLE n (id NUMERIC(6), name CHAR(10))", {}},
        {"CREATE INDEX k_name ON k (name, id)", {}},
        {"DROP INDEX k_grp", {"k_grp.vrx"}},
        {"DROP TABLE s", {"s.dbf", "s.jnl"}},
    };
    for (const char* file : {"k_grp.vrx", "s.dbf", "s.jnl"}) ASSERT_TRUE(std::filesystem::exists(Path(file))) << file;
    int round = 0;
    for (const Case& c : cases) {
        const char* sql = c.sql;
        std::string reference = "cref" + std::to_string(round) + "/";
        CopyInto(reference);
        bool killed = false;
        int64_t writes = RunChild(reference, sql, 0, &killed);
        ASSERT_GT(writes, 2) << sql;
        const std::multiset<std::string> after = catalogRows(reference);
        ASSERT_NE(after, before) << sql;
        // The last steps, where a drop's files go after its commit.
        std::set<int64_t> points{1, 2, writes - 3, writes - 2, writes - 1, writes, writes + 1};
        for (int i = 1; i < 12; ++i) points.insert(std::max<int64_t>(1, writes * i / 12));
        // The kills, in order: absent up to the commit, whole from there.
        int killedAfterCommit = 0;
        bool stood = false;
        for (int64_t kill : points) {
            std::string folder = "c" + std::to_string(++round) + "/";
            CopyInto(folder);
            std::string where = std::string(sql) + ", killed at write " + std::to_string(kill) + " of " +
                                std::to_string(writes);
            RunChild(folder, sql, static_cast<int32_t>(kill), &killed);
            EXPECT_EQ(killed, kill <= writes) << where;
            // A third of the time the next schema change, which puts it
            // back first, is killed in turn at its second write.
            if (round % 3 == 0) RunChild(folder, "CREATE TABLE y (a NUMERIC(3))", 2, &killed);
            // Half the rounds a reader comes first, the others the next
            // schema change.
            Session next(program, folder);
            ASSERT_TRUE(next.opened) << where;
            if (round % 2)
                ASSERT_EQ(next.Exec("SELECT id FROM k WHERE id > 250"), "") << where;
            else
                ASSERT_EQ(next.Exec("CREATE TABLE z (a NUMERIC(3))"), "") << where;
            // The catalog's rows as the killed change left them, z aside.
            std::multiset<std::string> now;
            for (const std::string& row : catalogRows(folder))
                if (row.rfind("T:Z:", 0) != 0) now.insert(row);
            stood = stood || (now == after && kill <= writes);
            killedAfterCommit += now == after && kill <= writes;
            EXPECT_TRUE(now == (kill > writes || stood ? after : before)) << where;
            // A table whose row never stood left no data file to refuse
            // the name the next time.
            if (round % 3 == 0) {
                EXPECT_FALSE(std::filesystem::exists(Path(folder + "y.dbf"))) << where;
            }
            if (&c == cases && now != after) {
                EXPECT_FALSE(std::filesystem::exists(Path(folder + "n.dbf"))) << where;
            }
            // The next schema changes, and statements through the indexes
            // that find every row a scan finds.
            ASSERT_EQ(next.Exec("CREATE TABLE zz (a NUMERIC(3))"), "") << where;
            // Nor the temporary files a killed CREATE TABLE wrote.
            for (const char* temporary : {"n.dbf.0", "y.dbf.0"})
                EXPECT_FALSE(std::filesystem::exists(Path(folder + temporary))) << where << ": " << temporary;
            for (const std::string& file : c.dropped)
                EXPECT_EQ(std::filesystem::exists(Path(folder + file)), now != after) << where << ": " << file;
            if (!c.dropped.empty() && c.dropped[0] == "s.dbf" && now == after) {
                EXPECT_EQ(next.Exec("CREATE TABLE s (id NUMERIC(6))"), "") << where;
            }
            ASSERT_EQ(next.Exec("CREATE INDEX zz_a ON zz (a)"), "") << where;
            ASSERT_EQ(next.Exec("UPDATE k SET name = 'seen' WHERE id > 250 OR grp = 2"), "") << where;
            std::vector<DbfField> fields;
            std::vector<DbfRecord> records;
            ASSERT_TRUE(ReadDbf(Bytes(folder + "k.dbf"), &fields, &records));
            for (const DbfRecord& r : records)
                if (std::stoi(r.values.at("ID")) > 250 || r.values.at("GRP") == "2") {
                    EXPECT_EQ(r.values.at("NAME"), "seen") << where;
                }
            EXPECT_TRUE(IndexesAgree("k", folder + "db.dbf")) << where;
            EXPECT_TRUE(IndexesAgree("zz", folder + "db.dbf")) << where;
            catalogRows(folder);
            std::filesystem::remove_all(Path(folder));
        }
        // Drops are killed between their commit and their files' going too.
        EXPECT_EQ(killedAfterCommit > 0, !c.dropped.empty()) << sql;
    }
}

// The setting "sqlsync": read from the program's settings, and only when
// it is on are the journal (before the writes it covers, and once spent)
// and the files written (before the journal is spent, or once put back)
// synced; a statement that writes nothing syncs nothing. A spent journal
// past a mebibyte is cut back to its header, a small one kept.
TEST_F(SqlJournalTest, JournalsSyncOnlyWhenTheSettingAsksAndALargeSpentOneIsCutBack) {
    ASSERT_TRUE(CreateTable("w", {{"id", 'N', 6, 0}, {"a", 'C', 250, 0}, {"b", 'C', 250, 0}, {"c", 'C', 250, 0}}));
    ASSERT_TRUE(CreateIndex("w", "w_id", true, {"id"}));
    for (int i = 1; i <= 1500; ++i)
        ASSERT_EQ(Exec("INSERT INTO w (id, a) VALUES (" + std::to_string(i) + ", 'x')"), "");
    auto setting = reinterpret_cast<void (*)(VornProgram*, uint32_t, int32_t)>(
        SqlHost::Get().Symbol("sqltest_host_setting"));
    ASSERT_NE(setting, nullptr);
    struct Case {
        int32_t sync;
        const char* sql;
        bool writes;
        const char* error;
    } cases[] = {
        {0, "UPDATE w SET b = 'y' WHERE id = 7", true, ""},
        {1, "UPDATE w SET b = 'y' WHERE id = 8", true, ""},
        {1, "INSERT INTO w (id, a) VALUES (5000, 'new')", true, ""},
        {1, "UPDATE w SET b = 'z' WHERE id = 0", false, ""},
        {0, "INSERT INTO w (id) VALUES (1234567)", false, "is too wide"},
        // Four rows written, the fifth too wide: put back.
        {1, "UPDATE w SET id = id * 1000, b = 'z' WHERE id > 995 AND id < 1001", true, "is too wide"},
        {0, "INSERT INTO w (id, a) SELECT id * 1000, 'copy' FROM w WHERE id > 995 AND id < 1001", true,
         "is too wide"},
    };
    for (const Case& c : cases) {
        VornProgram* own = SqlHost::Get().Open(root);
        setting(own, kConfigSqlSync, c.sync);
        {
            Session session(own, "");
            EXPECT_EQ(session.schema.Files().SyncWrites(), c.sync != 0) << c.sql;
            session.schema.Files().Faults().Reset();
            std::string error = session.Exec(c.sql);
            EXPECT_NE(error.find(c.error), std::string::npos) << c.sql << ": " << error;
            int32_t syncs = session.schema.Files().Faults().syncs;
            // At least the journal before the first write, a file and the
            // journal spent.
            if (c.sync && c.writes)
                EXPECT_GE(syncs, 3) << c.sql;
            else
                EXPECT_EQ(syncs, 0) << c.sql;
        }
        SqlHost::Get().Close(own);
        EXPECT_TRUE(IndexesAgree("w")) << c.sql;
    }
    // The appends put back, the file ends where its last record does, as
    // other readers of the format read it.
    EXPECT_EQ(Python(R"(
import os, sys, dbf, dbfread
path = sys.argv[1] + '/w.dbf'
table = dbf.Table(path)
table.open()
print(len(dbfread.DBF(path)), len(table), os.path.getsize(path) - table._meta.header.start - len(table) * table._meta.header.record_length)
table.close()
)"),
              "1501 1501 1\n");
    // Every record rewritten: a journal of some 1.1 MiB, cut back once spent.
    ASSERT_EQ(Exec("UPDATE w SET c = 'all'"), "");
    EXPECT_EQ(Bytes("w.jnl").size(), 32u);
    ASSERT_EQ(Exec("UPDATE w SET c = 'one' WHERE id = 3"), "");
    EXPECT_GT(Bytes("w.jnl").size(), 4096u);
    EXPECT_EQ(Lines("SELECT COUNT(*) FROM w WHERE c = 'all'"), std::vector<std::string>{"1500"});
}

// A statement that fails part-way, runs out of its instructions or whose
// request ends puts every row back (records, memo texts, index entries) in
// one pass, and the next statement finds all it asks for.
TEST_F(SqlJournalTest, AFailedOrStoppedStatementLeavesItsRowsAsTheyWere) {
    constexpr int kRows = 400;
    ASSERT_TRUE(CreateTable("k", {{"id", 'N', 6, 0}, {"grp", 'N', 4, 0}, {"name", 'C', 10, 0}, {"note", 'M', 10, 0}}));
    ASSERT_TRUE(CreateIndex("k", "k_id", true, {"id"}));
    ASSERT_TRUE(CreateIndex("k", "k_grp", false, {"grp"}));
    for (int i = 1; i <= kRows; ++i)
        ASSERT_EQ(Exec("INSERT INTO k VALUES (" + std::to_string(i) + ", " + std::to_string(i == kRows ? 10 : i % 4) +
                       ", 'n', 'note')"),
                  "");
    const std::string update = "UPDATE k SET id = id + 1000, grp = grp * 1000, note = 'changed' WHERE id + 0 > 0";
    const std::string tidy = "UPDATE k SET grp = 3 WHERE grp = 10";
    auto stop = reinterpret_cast<void (*)(VornProgram*)>(SqlHost::Get().Symbol("sqltest_request_stop"));
    ASSERT_NE(stop, nullptr);
    struct Case {
        const char* name;
        std::function<std::string()> run;
        const char* message;
    } cases[] = {
        {"a value too wide in the last row", [&] { return Exec(update); }, "is too wide"},
        {"out of instructions",
         [&] {
             statements->SetInstructionLimit(kRows * 4);
             std::string error = Exec(tidy + " OR id + 0 > 0");
             statements->SetInstructionLimit(0);
             return error;
         },
         "Statement stopped after"},
        {"the request ended",
         [&] {
             VornProgram* own = SqlHost::Get().Open(root);
             std::string error;
             {
                 Session session(own, "");
                 stop(own);
                 error = session.Exec(update);
             }
             SqlHost::Get().Close(own);
             return error;
         },
         "Statement stopped: the request has ended"},
    };
    for (const Case& c : cases) {
        std::multiset<std::string> before = Rows("");
        std::string error = c.run();
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(Rows(""), before) << c.name;
        EXPECT_TRUE(IndexesAgree("k")) << c.name;
        EXPECT_EQ(Lines("SELECT COUNT(*) FROM k WHERE note = 'note'"), std::vector<std::string>{"400"}) << c.name;
    }
    ASSERT_EQ(Exec(tidy), "");
    ASSERT_EQ(Exec(update), "");
    EXPECT_EQ(Lines("SELECT COUNT(*) FROM k WHERE id > 1000 AND note = 'changed'"), std::vector<std::string>{"400"});
    EXPECT_TRUE(IndexesAgree("k"));
}

// A journal file of any bytes a statement did not leave (cut, garbage, the
// mark with no valid check, records of another statement) is no live
// journal: readers and writers go on, and nothing of the table changes.
TEST_F(SqlJournalTest, AJournalOfForeignBytesIsNeverPutBack) {
    ASSERT_TRUE(CreateTable("k", {{"id", 'N', 6, 0}, {"name", 'C', 10, 0}}));
    ASSERT_TRUE(CreateIndex("k", "k_id", true, {"id"}));
    for (int i = 1; i <= 50; ++i)
        ASSERT_EQ(Exec("INSERT INTO k VALUES (" + std::to_string(i) + ", 'n')"), "");
    // A journal a statement wrote and marked spent: its records are real.
    ASSERT_EQ(Exec("UPDATE k SET name = 'm' WHERE id > 25"), "");
    std::string spent = Bytes("k.jnl");
    ASSERT_GT(spent.size(), 64u);
    std::mt19937 random(77);
    auto noise = [&](size_t n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        return bytes;
    };
    std::string magic = std::string("VRNJRNL\x01", 8);
    std::string flipped = spent;
    flipped[8] ^= 1;
    std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"shorter than a header", magic.substr(0, 5)},
        {"noise", noise(65536)},
        {"the mark and noise", magic + noise(4096)},
        {"a spent journal marked live, its number not its header's", std::string(flipped).replace(0, 8, magic)},
    };
    std::multiset<std::string> before = Rows("");
    std::string data = Bytes("k.dbf");
    for (const auto& [name, bytes] : cases) {
        {
            std::ofstream out(Path("k.jnl"), std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        schema->DropIdleTables();
        EXPECT_EQ(Lines("SELECT COUNT(*) FROM k WHERE name = 'm'"), std::vector<std::string>{"25"}) << name;
        EXPECT_EQ(Bytes("k.dbf"), data) << name;
        ASSERT_EQ(Exec("UPDATE k SET name = 'm' WHERE id = 0"), "") << name;
        EXPECT_EQ(Rows(""), before) << name;
        EXPECT_TRUE(IndexesAgree("k")) << name;
    }
}

// The reproduction of the fault: 20,000 rows, a non-unique index on grp, an
// UPDATE moving half of them to grp 2 killed early, mid-way and in its
// index batch; the next UPDATE of grp 2 changes every such row.
TEST_F(SqlJournalTest, AKilledMoveOfManyRowsLeavesNoRowTheNextStatementMisses) {
    constexpr int kRows = 20000;
    ASSERT_TRUE(CreateTable("s", {{"id", 'N', 8, 0}, {"grp", 'N', 4, 0}, {"v", 'N', 4, 0}}));
    ASSERT_TRUE(CreateIndex("s", "s_grp", false, {"grp"}));
    Table* table = schema->GetTable("s");
    ASSERT_NE(table, nullptr);
    uint32_t counter = 0;
    ASSERT_TRUE(schema->CatalogCounter(&counter));
    ASSERT_TRUE(table->BeginWriting(counter));
    for (int i = 1; i <= kRows; ++i)
        ASSERT_TRUE(Insert(table, {{"id", std::to_string(i)}, {"grp", std::to_string(1 + i % 2)}, {"v", "0"}}));
    ASSERT_TRUE(table->EndWriting(true)) << table->ErrorText().Text();
    schema->DropIdleTables();
    schema->EmptyCache();
    const std::string move = "UPDATE s SET grp = 2 WHERE grp = 1";
    CopyInto("ref/");
    bool killed = false;
    int64_t writes = RunChild("ref/", move, 0, &killed);
    ASSERT_GT(writes, kRows / 2);
    for (int64_t kill : {writes / 20, writes / 2, writes - 3}) {
        std::string folder = "k" + std::to_string(kill) + "/";
        CopyInto(folder);
        RunChild(folder, move, static_cast<int32_t>(kill), &killed);
        EXPECT_TRUE(killed);
        Session next(program, folder);
        ASSERT_EQ(next.Exec("UPDATE s SET v = 7 WHERE grp = 2"), "");
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        ASSERT_TRUE(ReadDbf(Bytes(folder + "s.dbf"), &fields, &records));
        int twos = 0, missed = 0;
        for (const DbfRecord& r : records) {
            if (r.deleted || r.values.at("GRP") != "2") continue;
            ++twos;
            missed += r.values.at("V") != "7";
        }
        EXPECT_EQ(missed, 0) << "killed at write " << kill << " of " << writes;
        EXPECT_EQ(twos, kRows / 2) << "killed at write " << kill << " of " << writes;
        EXPECT_TRUE(IndexesAgree("s", folder + "db.dbf"));
    }
}

// A DROP TABLE killed once its rows' going stood, before its files went,
// leaves them to the next schema change, which deletes them only once the
// statements that still hold the table have ended, as the drop would have:
// before the mend it deleted them under those statements at once.
TEST_F(SqlJournalTest, ADeadDroppersFilesWaitForTheStatementsThatHoldItsTable) {
    ASSERT_TRUE(CreateTable("s", {{"id", 'N', 6, 0}}));
    ASSERT_EQ(Exec("INSERT INTO s VALUES (1)"), "");
    const int32_t row = schema->TableRow("s", -1);
    ASSERT_GT(row, 0);
    schema->DropIdleTables();
    schema->EmptyCache();
    bool killed = false;
    CopyInto("ref/");
    const int64_t steps = RunChild("ref/", "DROP TABLE s", 0, &killed);
    ASSERT_GT(steps, 2);
    // The latest kill that leaves the files listed and there.
    std::string folder;
    for (int64_t kill = steps; kill > 0 && folder.empty(); --kill) {
        std::string at = "d" + std::to_string(kill) + "/";
        CopyInto(at);
        RunChild(at, "DROP TABLE s", static_cast<int32_t>(kill), &killed);
        if (killed && Exists(at + "db.vrd") && Exists(at + "s.dbf")) folder = at;
    }
    ASSERT_FALSE(folder.empty());
    Stepped holder(root, [&](Stepped& self, VornProgram* own) {
        Schema held(own);
        bool holds =
            held.Open((folder + "db.dbf").c_str(), -1) && held.LockTable(row, TableLock::Statement, String("s"));
        self.Tell(holds ? 1 : 0);
        if (holds && self.AwaitGo()) held.UnlockTable(row);
    });
    ASSERT_EQ(holder.Heard(), 1) << "a statement holds the dropped table";
    auto waits = reinterpret_cast<void (*)(VornProgram*, int32_t, int32_t)>(
        SqlHost::Get().Symbol("sqltest_host_file_waits"));
    waits(program, 2, 1);
    {
        Session next(program, folder);
        ASSERT_TRUE(next.opened);
        // Past its wait the change goes on, and the files stay listed.
        EXPECT_EQ(next.Exec("CREATE TABLE z (a NUMERIC(3))"), "");
        EXPECT_TRUE(Exists(folder + "s.dbf"));
        EXPECT_TRUE(Exists(folder + "db.vrd"));
        ASSERT_TRUE(holder.Go());
        ASSERT_NE(holder.Wait(), -1);
        EXPECT_EQ(next.Exec("CREATE TABLE zz (a NUMERIC(3))"), "");
        EXPECT_FALSE(Exists(folder + "s.dbf"));
        EXPECT_FALSE(Exists(folder + "s.jnl"));
        EXPECT_FALSE(Exists(folder + "db.vrd"));
    }
    waits(program, 2, 10);
}

} // namespace
} // namespace vorn::test
