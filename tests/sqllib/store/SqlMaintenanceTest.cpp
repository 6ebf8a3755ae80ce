// Record and index maintenance: UNIQUE on every path, keys as the catalog
// builds them, queued changes applied at the statement's end, and statements
// whole or absent with the k-th read, write or lock failing.
#include <fstream>
#include <functional>
#include <map>

#include "tests/sqllib/store/SqlStoreSupport.h"

namespace vorn::test {
namespace {

class SqlMaintenanceTest : public SqlStoreTest {
  protected:
    void SetUp() override {
        SqlStoreTest::SetUp();
        CreateDatabase();
        ASSERT_TRUE(CreateTable("t", {{"id", 'N', 6, 0}, {"code", 'C', 8, 0}, {"note", 'M', 10, 0}}))
            << schema->ErrorText().Text();
        ASSERT_TRUE(CreateIndex("t", "t_id", true, {"id"})) << schema->ErrorText().Text();
        ASSERT_TRUE(CreateIndex("t", "t_code", true, {"code", "id"})) << schema->ErrorText().Text();
        table = schema->GetTable("t");
        ASSERT_NE(table, nullptr);
    }
    // Reads record n and sets the values given, then updates.
    int Update(int32_t n, const std::vector<std::pair<const char*, std::string>>& values) {
        if (!table->Data().ReadRecord(n)) return 0;
        for (const auto& [name, value] : values)
            if (!table->Data().Field(name)->SetValue(value.data(), static_cast<int32_t>(value.size())))
                return 0;
        return table->Update();
    }
    int Delete(int32_t n) { return table->Data().ReadRecord(n) && table->Delete(); }
    // op as one writing statement of the table.
    int Statement(const std::function<int()>& op) {
        uint32_t counter = 0;
        if (!schema->CatalogCounter(&counter)) return 0;
        int ok = table->BeginWriting(counter) && op();
        return table->EndWriting(ok) && ok;
    }

    Table* table = nullptr;
};

TEST_F(SqlMaintenanceTest, UniqueKeysAcrossInsertsAndUpdates) {
    ASSERT_TRUE(Insert(table, {{"id", "5"}, {"code", "Abc"}}));
    ASSERT_TRUE(Insert(table, {{"id", "12"}, {"code", "x:y"}}));
    struct Case {
        std::function<int()> run;
        const char* message; // null: succeeds
    } cases[] = {
        {[&] {
             return Insert(table, {{"id", "5"}, {"code", "q"}});
         },
         "Inserted record violates UNIQUE constraint on index 't_id'"},
        // Keys are upper-cased and ':'-joined, as stored.
        {[&] {
             return Insert(table, {{"id", "5"}, {"code", "ABC"}});
         },
         "Inserted record violates UNIQUE constraint on index 't_code'"},
        {[&] {
             return Insert(table, {{"id", "000005"}, {"code", "n"}});
         },
         "Inserted record violates UNIQUE constraint on index 't_id'"},
        {[&] {
             int ok = Insert(table, {{"id", "1234567"}});
             table->SetError(table->Data().ErrorText());
             return ok;
         },
         "The value '1234567' is too wide for the numeric field 'ID' (width 6)"},
        {[&] {
             return Update(2, {{"id", "5"}});
         },
         "Updated record violates UNIQUE constraint on index 't_id'"},
        {[&] {
             return Update(1, {{"code", "abc"}});
         },
         nullptr}, // its own key, unchanged
        {[&] {
             return Update(1, {{"id", "7"}});
         },
         nullptr},
        // An earlier row of the statement moved to 9: not in the index yet.
        {[&] {
             return Update(2, {{"id", "9"}});
         },
         nullptr},
        {[&] {
             return Update(1, {{"id", "9"}});
         },
         "Updated record violates UNIQUE constraint on index 't_id'"},
    };
    for (const Case& c : cases) {
        int result = c.run();
        if (c.message) {
            EXPECT_EQ(result, 0) << c.message;
            EXPECT_STREQ(table->ErrorText().Text(), c.message);
        } else {
            EXPECT_EQ(result, 1) << table->ErrorText().Text();
        }
    }
    // Four key changes; the row whose keys stayed queues nothing.
    EXPECT_EQ(table->PendingUpdates(), 4);
    ASSERT_TRUE(table->ApplyPending()) << table->ErrorText().Text();
    EXPECT_TRUE(IndexesAgree("t"));
    // An update that leaves every key as it is queues nothing.
    ASSERT_TRUE(Update(1, {{"note", "memo text"}}));
    EXPECT_EQ(table->PendingUpdates(), 0);
    ASSERT_TRUE(table->ApplyPending());
    EXPECT_TRUE(IndexesAgree("t"));
    ASSERT_TRUE(Delete(2));
    EXPECT_EQ(table->PendingDeletes(), 2);
    ASSERT_TRUE(table->ApplyPending());
    ASSERT_TRUE(Insert(table, {{"id", "9"}, {"code", "again"}})) << table->ErrorText().Text();
    EXPECT_TRUE(IndexesAgree("t"));
    std::string read = Python(R"(
import sys, dbfread
for r in dbfread.DBF(sys.argv[1] + '/t.dbf', load=True):
    print(r['ID'], r['CODE'], r['NOTE'])
)");
    EXPECT_EQ(read, "7 abc memo text\n9 again None\n") << read;
}

// An update's new unique keys are entered with its record, before its other
// index changes wait for the statement's end: another request's insert of
// the key is refused. A unique index another request made after this one
// opened its indexes is met by its next change.
TEST_F(SqlMaintenanceTest, KeysAStatementTookAndIndexesMadeSinceAreMet) {
    ASSERT_TRUE(Insert(table, {{"id", "1"}, {"code", "a"}}));
    VornProgram* otherProgram = SqlHost::Get().Open(root);
    ASSERT_NE(otherProgram, nullptr);
    {
        Schema other(otherProgram);
        ASSERT_TRUE(other.Open("db.dbf"));
        Table* theirs = other.GetTable("t");
        ASSERT_NE(theirs, nullptr);
        // The update is checked and queued; the other request's insert of
        // the same id, before the statement's end, finds it taken.
        ASSERT_TRUE(Update(1, {{"id", "7"}}));
        EXPECT_FALSE(Insert(theirs, {{"id", "7"}, {"code", "b"}}));
        EXPECT_STREQ(theirs->ErrorText().Text(), "Inserted record violates UNIQUE constraint on index 't_id'");
        EXPECT_TRUE(table->ApplyPending()) << table->ErrorText().Text();
        ASSERT_TRUE(Insert(theirs, {{"id", "8"}, {"code", "b"}})) << theirs->ErrorText().Text();
        // A unique index made by the other request after this one opened its
        // indexes.
        std::vector<IndexColumn> code;
        code.emplace_back("code", -1, 1);
        ASSERT_TRUE(other.CreateIndex("t", -1, "t_code2", -1, 1, code)) << other.ErrorText().Text();
        EXPECT_FALSE(Insert(table, {{"id", "9"}, {"code", "B"}}));
        EXPECT_STREQ(table->ErrorText().Text(), "Inserted record violates UNIQUE constraint on index 't_code2'");
    }
    SqlHost::Get().Close(otherProgram);
    std::vector<DbfField> fields;
    std::vector<DbfRecord> records;
    ASSERT_TRUE(ReadDbf(Bytes("t.dbf"), &fields, &records));
    std::vector<std::string> live;
    for (const DbfRecord& r : records)
        if (!r.deleted) live.push_back(r.values.at("ID") + " " + r.values.at("CODE"));
    EXPECT_EQ(live, (std::vector<std::string>{"7 a", "8 b"}));
    EXPECT_TRUE(IndexesAgree("t"));
}

TEST_F(SqlMaintenanceTest, NumericKeysSortByValueWhenPadded) {
    for (const char* id : {"10", "9", "100", "0", "55"})
        ASSERT_TRUE(Insert(table, {{"id", id}, {"code", id}}));
    std::vector<IndexEntry> entries;
    ASSERT_TRUE(CheckIndex(Bytes("t_id.vrx"), &entries));
    std::vector<std::string> keys;
    for (const IndexEntry& e : entries)
        keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"000000", "000009", "000010", "000055", "000100"}));
    ASSERT_TRUE(CheckIndex(Bytes("t_code.vrx"), &entries));
    EXPECT_EQ(entries.front().key, "0:000000");
    EXPECT_EQ(entries.back().key, "9:000009");
}

// Queued changes are applied when the statement ends, a failed one included:
// an UPDATE failing at its third row has rewritten the first two.
// An index of the catalog marked as half changed with no live journal
// behind it (no writer of the catalog leaves that: its journal puts the
// mark back): walks refuse it, naming the SQL library's repair (never the
// xBase tag VrREINDEX), reader and catalog writer alike.
TEST_F(SqlMaintenanceTest, ACatalogIndexMarkedWithNoJournalBehindItIsRefused) {
    ASSERT_TRUE(Insert(table, {{"id", "1"}, {"code", "c"}}));
    struct Case {
        const char* file;
        std::function<int()> walk;
    } cases[] = {
        {"db.vrx", [&] { return schema->FindTableRow("t", 1); }},
        {"dbi.vrx", [&] { return schema->FindIndexRow("t_id", 4); }},
        {"db.vrx", [&] { return CreateTable("made", {{"x", 'N', 3, 0}}); }},
    };
    auto mark = [&](const char* file, bool on) {
        std::fstream f(Path(file), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(26);
        char flags = 0;
        f.get(flags);
        f.seekp(26);
        f.put(static_cast<char>(on ? flags | 0x40 : flags & ~0x40)); // the changing mark, high byte of the flags
    };
    for (const Case& c : cases) {
        mark(c.file, true);
        schema->EmptyCache();
        EXPECT_FALSE(c.walk()) << c.file;
        std::string message = schema->ErrorText().Text();
        EXPECT_NE(message.find(std::string(kIndexInterrupted) + "; pack the database (VrPACK)"), std::string::npos)
            << c.file << ": " << message;
        EXPECT_EQ(message.find("VrREINDEX"), std::string::npos) << c.file;
        mark(c.file, false);
        EXPECT_TRUE(c.walk()) << c.file << ": " << schema->ErrorText().Text();
    }
}

// Whatever stops a statement, failure at any read, write or lock, a UNIQUE
// clash in its last row, it is whole or absent: the live rows are the
// model's before it or after it, the memo texts with them, and every index
// holds exactly the live rows' keys.
TEST_F(SqlMaintenanceTest, FailedStatementsLeaveNothingBehind) {
    using Model = std::map<int, std::pair<std::string, std::string>>; // id -> (code, note)
    auto live = [&] {
        std::vector<DbfField> fields;
        std::vector<DbfRecord> records;
        Model model;
        EXPECT_TRUE(ReadDbf(Bytes("t.dbf"), &fields, &records));
        for (size_t r = 0; r < records.size(); ++r) {
            if (records[r].deleted) continue;
            EXPECT_TRUE(table->Data().ReadRecord(static_cast<int32_t>(r + 1)));
            model[std::stoi(records[r].values.at("ID"))] = {records[r].values.at("CODE"),
                                                             table->Data().Field("NOTE")->Value()};
        }
        return model;
    };
    for (int i = 1; i <= 6; ++i)
        ASSERT_TRUE(Statement([&] { return Insert(table, {{"id", std::to_string(i)}, {"code", "c"}}); }));
    // Each statement and what it makes of the live rows.
    struct Case {
        const char* name;
        std::function<int()> run;
        std::function<void(Model&)> expect;
    };
    auto eachLive = [&](const std::function<int(int32_t, int)>& step) {
        for (int32_t r = 1; r <= table->Data().RecordCount(); ++r) {
            if (!table->Data().ReadRecord(r)) return 0;
            if (!table->Data().Deleted() && !step(r, std::atoi(table->Data().Field("ID")->Value()))) return 0;
        }
        return 1;
    };
    int next = 100;
    Case cases[] = {
        {"every id up by 1000, codes and notes new",
         [&] {
             return eachLive([&](int32_t r, int id) {
                 return Update(r, {{"id", std::to_string(id + 1000)}, {"code", "u"}, {"note", "memo " + std::to_string(id)}});
             });
         },
         [](Model& m) {
             Model out;
             for (auto& [id, row] : m) out[id + 1000] = {"u", "memo " + std::to_string(id)};
             m = out;
         }},
        {"the even ids deleted",
         [&] { return eachLive([&](int32_t r, int id) { return id % 2 ? 1 : Delete(r); }); },
         [](Model& m) { std::erase_if(m, [](const auto& e) { return e.first % 2 == 0; }); }},
        {"three rows inserted",
         [&] {
             for (int i = 0; i < 3; ++i)
                 if (!Insert(table, {{"id", std::to_string(next + i)}, {"code", "n"}, {"note", "new"}})) return 0;
             return 1;
         },
         [&](Model& m) {
             for (int i = 0; i < 3; ++i) m[next + i] = {"n", "new"};
         }},
    };
    for (int kind = 0; kind < 3; ++kind) {
        for (int32_t k = 1; k <= 30; ++k) {
            for (Case& c : cases) {
                Model before = live(), after = before;
                c.expect(after);
                VornSQLFaults& faults = schema->Files().Faults();
                faults.Reset();
                (kind == 0 ? faults.failWrite : kind == 1 ? faults.failRead : faults.failLock) = k;
                int ok = Statement(c.run);
                faults.Reset();
                std::string where = std::string(c.name) + ", fault " + std::to_string(kind) + "@" + std::to_string(k);
                ASSERT_TRUE(table->Settle(true) > 0) << where;
                EXPECT_EQ(live(), ok ? after : before) << where << (ok ? "" : ": ") << table->ErrorText().Text();
                ASSERT_TRUE(IndexesAgree("t")) << where;
                if (ok) next += 3;
            }
        }
    }
    // A clash in the last row takes back the rows before it.
    Model before = live();
    int32_t last = table->Data().RecordCount();
    EXPECT_FALSE(Statement([&] {
        return eachLive([&](int32_t r, int id) { return Update(r, {{"id", std::to_string(r == last ? 1 : id + 7)}}); });
    }));
    EXPECT_NE(table->ErrorText().Find("Updated record violates UNIQUE constraint"), -1) << table->ErrorText().Text();
    EXPECT_EQ(live(), before);
    EXPECT_TRUE(IndexesAgree("t"));
}

} // namespace
} // namespace vorn::test
