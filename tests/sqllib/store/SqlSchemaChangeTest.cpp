// Schema changes and pack: ALTER TABLE and pack rebuild under temporary names
// and leave one whole set of files whichever step fails; and requests in
// threads and another process writing a table while it is packed, altered
// and indexed lose nothing reported done.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "tests/sqllib/store/SqlStoreSupport.h"

namespace vorn::test {
namespace {

class SqlSchemaChangeTest : public SqlStoreTest {
  protected:
    void SetUp() override {
        SqlStoreTest::SetUp();
        CreateDatabase();
        ASSERT_TRUE(CreateTable("t", {{"id", 'N', 8, 0}, {"name", 'C', 12, 0}, {"note", 'M', 10, 0}}))
            << schema->ErrorText().Text();
        ASSERT_TRUE(CreateIndex("t", "t_id", true, {"id"})) << schema->ErrorText().Text();
        ASSERT_TRUE(CreateIndex("t", "t_name", false, {"name"}, false)) << schema->ErrorText().Text();
        Table* t = schema->GetTable("t");
        for (int i = 1; i <= 30; ++i)
            ASSERT_TRUE(Insert(t, {{"id", std::to_string(i)},
                                   {"name", "n" + std::to_string(i % 7)},
                                   {"note", i % 3 ? "memo " + std::to_string(i) : ""}}))
                << t->ErrorText().Text();
        for (int r : {3, 10, 11, 30}) {
            ASSERT_TRUE(t->Data().ReadRecord(r));
            ASSERT_TRUE(t->Delete());
        }
        ASSERT_TRUE(t->ApplyPending());
        ASSERT_TRUE(IndexesAgree("t"));
        original = Snapshot();
    }
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> bytes;
        for (const std::string& name : Files())
            if (name.rfind("t", 0) == 0) bytes[name] = Bytes(name);
        return bytes;
    }
    std::string Dump() {
        return Python(R"(
import sys, dbfread
for r in dbfread.DBF(sys.argv[1] + '/t.dbf', load=True):
    print(*[r[k] for k in r])
)");
    }
    std::map<std::string, std::string> original;
};

TEST_F(SqlSchemaChangeTest, AlterAndPackKeepOneWholeSetAtEveryFailure) {
    std::string before = Dump();
    // Each ALTER adds a column of its own.
    auto alter = [&](int k) {
        ColumnDefinitionList added;
        std::string name = "E" + std::to_string(k);
        added.Append(new ColumnDefinition(name.c_str(), -1, kXBaseNumeric, 4, 0));
        return schema->AlterTableAdd("t", -1, added);
    };
    struct Step {
        const char* what;
        std::function<int(int)> run;
    } steps[] = {
        {"alter add", alter},
        {"pack", [&](int) { return schema->Pack(); }},
    };
    for (const Step& step : steps) {
        // Renames: the data, the memo, then each index.
        for (int k = 1; k <= 4; ++k) {
            std::map<std::string, std::string> set = Snapshot();
            schema->Files().Faults().Reset();
            schema->Files().Faults().failRename = k;
            EXPECT_FALSE(step.run(k)) << step.what << " " << k;
            schema->Files().Faults().Reset();
            std::string message = schema->ErrorText().Text();
            if (k == 1) {
                EXPECT_NE(message.find("Failed to rename datafile 't.dbf' for table 't': Injected failure"),
                          std::string::npos)
                    << message;
                EXPECT_EQ(Snapshot(), set) << step.what << ": the old set stays, the temporaries go";
                continue;
            }
            // The new set is whole: what is not in place is named.
            std::smatch kept;
            std::string rest = message;
            int named = 0;
            while (std::regex_search(rest, kept, std::regex("'(t[^' ]*\\.[^' ]*)'"))) {
                std::string temporary = kept[1];
                rest = kept.suffix();
                if (temporary == "t.dbf" || temporary == "t.dbt" || temporary == "t_id.vrx" ||
                    temporary == "t_name.vrx")
                    continue;
                ASSERT_TRUE(Exists(temporary)) << message;
                std::string target = temporary.substr(0, temporary.find('.') + 4);
                std::filesystem::rename(Path(temporary), Path(target));
                ++named;
            }
            EXPECT_EQ(named, 5 - k) << message;
            EXPECT_TRUE(IndexesAgree("t")) << step.what << " " << k;
        }
        schema->EmptyCache();
        ASSERT_TRUE(step.run(0)) << schema->ErrorText().Text();
        EXPECT_TRUE(IndexesAgree("t"));
    }
    // Nothing left behind (a table opened has its journal); the rows read
    // back by an independent reader.
    EXPECT_EQ(Files(), (std::vector<std::string>{"db.dbf", "db.vrj", "db.vrx", "dbi.vrx", "t.dbf", "t.dbt", "t.jnl",
                                                 "t_id.vrx", "t_name.vrx"}));
    std::string after = Dump();
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 26);
    EXPECT_NE(after.find("2 n2 memo 2 None None None None\n"), std::string::npos) << after;
    EXPECT_EQ(before.find("3 n3 None\n"), std::string::npos);
    // A write failing while the copy is made leaves the old set.
    std::map<std::string, std::string> set = Snapshot();
    for (int k : {1, 5, 40}) {
        schema->Files().Faults().Reset();
        schema->Files().Faults().failWrite = k;
        EXPECT_FALSE(schema->Pack());
        schema->Files().Faults().Reset();
        EXPECT_EQ(Snapshot(), set) << k << ": " << schema->ErrorText().Text();
    }
}

// A CREATE TABLE or CREATE INDEX failing at any write or rename leaves
// neither a file nor a row, says why it failed, and then succeeds. Before
// the mends a failed write left the new file behind: every later CREATE
// TABLE of the name reported it, and CREATE INDEX reported the failure
// itself as "Index 'n_id' already exists".
TEST_F(SqlSchemaChangeTest, ACreateFailingAtAnyStepLeavesNothing) {
    ColumnDefinitionList columns;
    Columns(columns, {{"id", 'N', 4, 0}, {"note", 'M', 10, 0}});
    const struct {
        const char* name;
        std::function<int()> make;
        std::function<int()> drop;
        std::function<bool()> left; // what a failed create leaves: its row, its file
    } creates[] = {
        {"table", [&] { return schema->CreateTable("n", -1, columns); }, [&] { return schema->DropTable("n", -1); },
         [&] { return schema->FindTableRow("n", -1) != 0; }},
        {"index", [&] { return schema->CreateIndex("t", -1, "n_id", -1, 1, {IndexColumn("id", 2, 1)}); },
         [&] { return schema->DropIndex("n_id", -1); }, [&] { return Exists("n_id.vrx"); }},
    };
    for (const auto& create : creates) {
        const std::vector<std::string> before = Files();
        int failed = 0;
        for (int32_t VornSQLFaults::*target : {&VornSQLFaults::failRename, &VornSQLFaults::failWrite}) {
            for (int k = 1;; ++k) {
                ASSERT_LT(k, 60) << create.name;
                schema->Files().Faults().Reset();
                schema->Files().Faults().*target = k;
                int made = create.make();
                schema->Files().Faults().Reset();
                if (made) {
                    ASSERT_TRUE(create.drop()) << create.name << ": " << schema->ErrorText().Text();
                    break;
                }
                ++failed;
                std::string context = std::string(create.name) + " " + std::to_string(k) + ": " + schema->ErrorText().Text();
                EXPECT_EQ(Files(), before) << context;
                EXPECT_FALSE(create.left()) << context;
                EXPECT_NE(context.find(kSQLInjectedFailure), std::string::npos) << context;
            }
        }
        EXPECT_GE(failed, 2) << create.name;
        EXPECT_EQ(Files(), before) << create.name;
    }
}

TEST_F(SqlSchemaChangeTest, DroppingColumnsAndTables) {
    ASSERT_TRUE(schema->AlterTableDrop("t", -1, "note", -1)) << schema->ErrorText().Text();
    EXPECT_FALSE(Exists("t.dbt"));
    EXPECT_EQ(Bytes("t.dbf")[0], '\x03');
    EXPECT_TRUE(IndexesAgree("t"));
    EXPECT_EQ(Dump().substr(0, 6), "1 n1\n2");
    ASSERT_TRUE(schema->DropIndex("t_name", -1)) << schema->ErrorText().Text();
    ASSERT_TRUE(schema->AlterTableDrop("t", -1, "NAME", -1)) << schema->ErrorText().Text();
    EXPECT_EQ(Dump().substr(0, 4), "1\n2\n");
    schema->Files().Faults().failWrite = 1;
    ASSERT_TRUE(schema->Pack());
    ASSERT_TRUE(schema->DropTable("t", -1)) << schema->ErrorText().Text();
    EXPECT_EQ(Files(), (std::vector<std::string>{"db.dbf", "db.vrj", "db.vrx", "dbi.vrx"}));
    ASSERT_TRUE(schema->OpenLog("sql.log", -1));
    ASSERT_TRUE(schema->Pack());
    EXPECT_EQ(Bytes("sql.log"), "Starting Packing\nPacking done\n");
}


// A request that read a table's row before a DROP removed its files (here
// they go by hand, the row left) fails to open it and leaves no journal of
// the name behind, also when it has to wait for the create byte, which the
// dropper holds a moment longer. A data file that is there but cannot be
// opened keeps its journal.
TEST_F(SqlSchemaChangeTest, AnOpenThatFindsItsDataFileGoneLeavesNoJournalBehind) {
    enum Data { Gone, GoneWhileTheCreateByteIsHeld, NotAFile };
    for (Data data : {Gone, GoneWhileTheCreateByteIsHeld, NotAFile}) {
        ASSERT_TRUE(CreateTable("o", {{"id", 'N', 4, 0}})) << schema->ErrorText().Text();
        schema->EmptyCache();
        for (const char* file : {"o.dbf", "o.jnl"}) ASSERT_TRUE(std::filesystem::remove(Path(file))) << file;
        if (data == NotAFile) {
            ASSERT_TRUE(std::filesystem::create_directory(Path("o.dbf")));
        }
        VornProgram* other = SqlHost::Get().Open(root);
        {
            Schema holder(other);
            ASSERT_TRUE(holder.Open("db.dbf", -1)) << holder.ErrorText().Text();
            XBaseStore* catalog = holder.Catalog()->Data().DataStore();
            bool held = data == GoneWhileTheCreateByteIsHeld && catalog->Lock(true, kSQLCreateByte, 1);
            std::thread release([&] {
                if (!held) return;
                usleep(300000);
                catalog->Unlock(kSQLCreateByte, 1);
            });
            EXPECT_EQ(schema->GetTable("o"), nullptr) << data;
            release.join();
            EXPECT_EQ(held, data == GoneWhileTheCreateByteIsHeld);
            EXPECT_EQ(Exists("o.jnl"), data == NotAFile) << data;
        }
        SqlHost::Get().Close(other);
        std::filesystem::remove(Path("o.dbf"));
        ASSERT_TRUE(schema->DropTable("o", -1)) << schema->ErrorText().Text();
        EXPECT_FALSE(Exists("o.jnl"));
    }
}

// A drop list a killed DROP left beside the catalog: the next schema change,
// or a catalog made over the old one, deletes each listed file no live row
// names, then the list. A list cut short, damaged or of another kind names
// nothing.
TEST_F(SqlSchemaChangeTest, ALeftDropListIsFinishedByTheNextChangeAndADamagedOneDeletesNothing) {
    // The list as its format has it: "VRNDROP", a version byte, the names'
    // length, the count of table rows, FNV-1a of the first 16 bytes, the
    // names and the rows, then the names and the rows (four bytes each).
    auto list = [](const std::string& names, uint8_t version = 1, uint32_t extra = 0,
                   const std::vector<uint32_t>& rows = {}, uint32_t moreRows = 0) {
        auto u32 = [](uint32_t v) {
            std::string out;
            for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
            return out;
        };
        std::string body = names;
        for (uint32_t row : rows) body += u32(row);
        std::string bytes = std::string("VRNDROP") + static_cast<char>(version) +
                            u32(static_cast<uint32_t>(names.size()) + extra) +
                            u32(static_cast<uint32_t>(rows.size()) + moreRows);
        uint64_t h = 0xCBF29CE484222325ull;
        for (char c : bytes + body) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>(h >> (8 * i));
        return bytes + body;
    };
    const std::string names = std::string("stray.dbf\0t.dbf\0t_id.vrx\0", 25);
    std::string badCheck = list(names);
    badCheck[16] ^= 1;
    const struct {
        const char* what;
        std::string bytes;
        bool goes;
    } cases[] = {
        {"whole", list(names), true},
        {"an empty name", list(names + '\0'), true},
        {"cut short", list(names).substr(0, 24 + names.size() - 1), false},
        {"check wrong", badCheck, false},
        {"another version", list(names, 2), false},
        {"length past the end", list(names, 1, 40), false},
        {"no ending zero", list("stray.dbf"), false},
        {"header only", list(names).substr(0, 20), false},
        {"with its tables' rows", list(names, 1, 0, {1, 7}), true},
        {"rows past the end", list(names, 1, 0, {1}, 2), false},
        {"a row count past any file", list(names, 1, 0, {}, 0xFFFFFFFFu), false},
        {"empty", "", false},
    };
    const std::vector<std::string> before = Files();
    auto place = [&](const std::string& bytes) {
        std::ofstream(Path("stray.dbf"), std::ios::binary) << "x";
        std::ofstream(Path("db.vrd"), std::ios::binary) << bytes;
    };
    ColumnDefinitionList columns;
    Columns(columns, {{"a", 'N', 4, 0}});
    for (const auto& c : cases) {
        place(c.bytes);
        ASSERT_TRUE(schema->CreateTable("u", -1, columns)) << c.what << ": " << schema->ErrorText().Text();
        EXPECT_EQ(Exists("stray.dbf"), !c.goes) << c.what;
        EXPECT_FALSE(Exists("db.vrd")) << c.what;
        ASSERT_TRUE(schema->DropTable("u", -1)) << c.what << ": " << schema->ErrorText().Text();
        std::filesystem::remove(Path("stray.dbf"));
        EXPECT_EQ(Files(), before) << c.what;
        EXPECT_EQ(Snapshot(), original) << c.what;
    }
    // A catalog made over the old one takes its list's files with its own.
    place(list(names));
    ASSERT_TRUE(schema->Create("db.dbf")) << schema->ErrorText().Text();
    EXPECT_EQ(Files(), (std::vector<std::string>{"db.dbf", "db.vrj", "db.vrx", "dbi.vrx"}));
}

// One writer: requests of five inserts each, every one with a program and a
// Schema of its own, as a web request has, with ids from start. Returns the
// ids reported done.
std::vector<int> Write(const std::string& root, int start, int count) {
    std::vector<int> done;
    for (int i = 0; i < count;) {
        VornProgram* program = SqlHost::Get().Open(root);
        if (!program) return done;
        {
            Schema schema(program);
            if (!schema.Open("db.dbf", -1)) break;
            for (int n = 0; n < 5 && i < count; ++n, ++i) {
                Table* table = schema.GetTable("t");
                if (!table) break;
                int id = start + i;
                for (int32_t f = 0; f < table->Data().FieldCount(); ++f)
                    table->Data().FieldAt(f)->SetValue("", 0);
                std::string text = std::to_string(id);
                table->Data().Field("id")->SetValue(text.data(), static_cast<int32_t>(text.size()));
                table->Data().Field("name")->SetValue("w", 1);
                if (table->Insert())
                    done.push_back(id);
                else
                    schema.EvictTable("t", -1);
            }
        }
        SqlHost::Get().Close(program);
    }
    return done;
}

TEST_F(SqlSchemaChangeTest, WritersLoseNothingWhilePackedAlteredAndIndexed) {
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        std::vector<int> done = Write(root, 100000, 100);
        for (int id : done)
            (void)!write(channel[1], &id, sizeof id);
        close(channel[1]);
        _exit(0);
    }
    close(channel[1]);
    std::vector<int> threadDone;
    std::thread writer([&] { threadDone = Write(root, 200000, 100); });
    ColumnDefinitionList added;
    Columns(added, {{"extra", 'C', 3, 0}});
    // A change may find the table held by the writer of this process and
    // give up when its rename waited too long: it then leaves the old set.
    auto tolerate = [&](int ok) {
        if (!ok) {
            EXPECT_NE(std::string(schema->ErrorText().Text()).find("Timed out waiting to rename"),
                      std::string::npos)
                << schema->ErrorText().Text();
        }
        schema->EmptyCache();
    };
    tolerate(schema->Pack());
    tolerate(schema->AlterTableAdd("t", -1, added));
    EXPECT_TRUE(CreateIndex("t", "t_both", false, {"name", "id"})) << schema->ErrorText().Text();
    tolerate(schema->Pack());
    writer.join();
    std::vector<int> childDone;
    int id;
    while (read(channel[0], &id, sizeof id) == sizeof id)
        childDone.push_back(id);
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(childDone.size(), 0u);
    EXPECT_GT(threadDone.size(), 0u);
    schema->EmptyCache();
    ASSERT_TRUE(schema->Pack()) << schema->ErrorText().Text();

    std::vector<DbfField> fields;
    std::vector<DbfRecord> records;
    ASSERT_TRUE(ReadDbf(Bytes("t.dbf"), &fields, &records));
    std::map<int, int> present;
    for (const DbfRecord& r : records)
        if (!r.deleted) ++present[std::atoi(r.values.at("ID").c_str())];
    for (const std::vector<int>* done : {&childDone, &threadDone})
        for (int written : *done)
            EXPECT_EQ(present[written], 1) << written;
    for (const auto& [written, times] : present)
        EXPECT_EQ(times, 1) << written;
    EXPECT_TRUE(IndexesAgree("t"));
}

// An update whose indexes are reopened after its write (the catalog changed
// since they were opened) still moves its entries from the old keys.
TEST_F(SqlSchemaChangeTest, AnUpdateWhoseIndexesAreReopenedMovesItsEntries) {
    Table* t = schema->GetTable("t");
    ASSERT_TRUE(CreateTable("other", {{"id", 'N', 8, 0}}));
    ASSERT_TRUE(t->Data().ReadRecord(1));
    Set(t, {{"name", "moved"}});
    ASSERT_TRUE(t->Update()) << t->ErrorText().Text();
    ASSERT_TRUE(t->ApplyPending()) << t->ErrorText().Text();
    EXPECT_TRUE(IndexesAgree("t"));
}

// A writer that must reopen its indexes (an index came since it opened them)
// while a pack holds the catalog: neither waits for the other. The writer is
// held at the catalog's index until the pack has taken the catalog.
TEST_F(SqlSchemaChangeTest, APackAndAWriterReopeningItsIndexesNeverWaitForEachOther) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VornProgram* own = SqlHost::Get().Open(root);
        int ok = 0;
        {
            Schema writer(own);
            Table* t = writer.Open("db.dbf", -1) ? writer.GetTable("t") : nullptr;
            ok = t && Insert(t, {{"id", "500"}, {"name", "a"}});
            (void)!write(ready[1], &ok, sizeof ok);
            char c;
            (void)!read(go[0], &c, 1);
            ok = t && Insert(t, {{"id", "501"}, {"name", "b"}});
            char message[160] = {};
            if (!ok && t) std::snprintf(message, sizeof message, "%s", t->ErrorText().Text());
            (void)!write(ready[1], &ok, sizeof ok);
            (void)!write(ready[1], message, sizeof message);
        }
        SqlHost::Get().Close(own);
        _exit(0);
    }
    int first = 0;
    ASSERT_EQ(read(ready[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
    ASSERT_TRUE(first);
    ASSERT_TRUE(CreateIndex("t", "t_both", false, {"name", "id"})) << schema->ErrorText().Text();
    VornProgram* holding = SqlHost::Get().Open(root);
    {
        Schema holder(holding);
        ASSERT_TRUE(holder.Open("db.dbf", -1));
        XBaseStore* index = holder.CatalogIndex1()->File().Store();
        ASSERT_TRUE(index->Lock(true, 0, kIndexHeaderSize));
        (void)!write(go[1], "g", 1);
        usleep(200000);
        schema->EmptyCache();
        int packed = -1;
        std::thread packer([&] { packed = schema->Pack(); });
        usleep(200000);
        index->Unlock(0, kIndexHeaderSize);
        packer.join();
        EXPECT_EQ(packed, 1) << schema->ErrorText().Text();
    }
    SqlHost::Get().Close(holding);
    int second = -1;
    char message[160] = {};
    ASSERT_EQ(read(ready[0], &second, sizeof second), static_cast<ssize_t>(sizeof second));
    ASSERT_EQ(read(ready[0], message, sizeof message), static_cast<ssize_t>(sizeof message));
    // Neither waited for the other until its time ran out.
    EXPECT_EQ(std::strstr(message, "Timed out"), nullptr) << message;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The insert that met the pack may fail (the table it had open was
    // replaced), but then without a trace.
    std::vector<DbfField> fields;
    std::vector<DbfRecord> records;
    ASSERT_TRUE(ReadDbf(Bytes("t.dbf"), &fields, &records));
    int rows = 0;
    for (const DbfRecord& r : records)
        if (!r.deleted && r.values.at("ID") == "501") ++rows;
    EXPECT_EQ(rows, second ? 1 : 0);
    EXPECT_TRUE(IndexesAgree("t"));
}

} // namespace
} // namespace vorn::test
