// The vornsql plug-in as scripts meet it: loaded by the host for its database
// type, driven through the database tags, its files read back by the two
// Python dBASE readers and the index checker.
#include "tests/database/xbase3/DatabaseScriptSupport.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace vorn::test {
namespace {

class SqlLibraryTest : public DatabaseScriptTest {
  protected:
    void SetUp() override { libraries = {{"vornsql", VORN_VORNSQL}}; }
    // The script after a prologue that creates database s of type vornsql.
    std::string Sql(const std::string& script, int32_t* status = nullptr) {
        return Run("create s shop \"\" vornsql\nerr VrCREATE\n" + script, status);
    }
};

TEST_F(SqlLibraryTest, CreatesQueriesAndReadsColumns) {
    std::string out = Sql(
        "dbquery s \"CREATE TABLE t (id NUMERIC(5), name CHAR(12), ok BOOLEAN)\" \"\"\nerr VrQUERY\n"
        "dbquery s \"INSERT INTO t VALUES (1, 'pear', 'T')\" \"\"\n"
        "dbquery s \"INSERT INTO t VALUES (2, 'apple', 'F')\" \"\"\n"
        "err VrQUERY\n"
        "dbopenview s v \"SELECT id, name FROM t ORDER BY name\" \"\"\nerr VrOPENVIEW\n"
        "print v.id \":\" v.name \":\" v.eof\n"
        "dbskip s v 1\nprint v.id \":\" v.name \":\" v.eof\n"
        "dbskip s v 1\nprint v.eof\n");
    EXPECT_EQ(out, "VrCREATE=\nVrQUERY=\nVrQUERY=\nVrOPENVIEW=\n2:apple:0\n1:pear:0\n1\n");
}

// A view that fails after the library registered it is closed by the host
// (the library's state with it): the name is free for the next try.
TEST_F(SqlLibraryTest, FailedViewsLeaveNothingAndCommandsAnswer) {
    std::string out = Sql(
        "dbquery s \"CREATE TABLE t (a NUMERIC(5))\" \"\"\n"
        "dbquery s \"INSERT INTO t VALUES (3)\" \"\"\n"
        "dbopenview s v \"SELECT a FROM t WHERE a = ?\" \"\"\nerr VrOPENVIEW\n"
        "let p1 \"3\"\n"
        "dbopenview s v \"SELECT a FROM t WHERE a = ?\" \"p1\"\nerr VrOPENVIEW\nprint v.a \"/\" v.eof\n"
        "dbskip s v 0\nerr VrSKIP\nprint v.a\n"
        "dbskip s v 5\nerr VrSKIP\nprint v.eof\n"
        "dbcommand s LOG \"\"\nerr VrDBCOMMAND\n"
        "dbcommand s other \"x\"\nerr VrDBCOMMAND\n"
        "dbquery s \"SELECT a FROM t\" \"\"\nerr VrQUERY\n");
    EXPECT_EQ(out, "VrCREATE=\nVrOPENVIEW=Input parameter count mismatch: Found 0 expected 1\nVrOPENVIEW=\n3/0\n"
                   "VrSKIP=\n3\nVrSKIP=\n1\nVrDBCOMMAND=\nVrDBCOMMAND=\n"
                   "VrQUERY=Queries that return results are not valid in this context\n");
    EXPECT_NE(Bytes("sql.log").find("SQL Prepare:\nSELECT a FROM t\n"), std::string::npos);
    Verify("t.dbf");
}

// Whatever a program read or wrote through a database before, making it
// again replaces it with every table in it: a table of the old one is made
// anew at once, and no file of an old index stays. A view still open on an
// old table keeps its file until the view lets it go.
TEST_F(SqlLibraryTest, MakingADatabaseAgainReplacesEveryTableWhateverWasRead) {
    const std::string make = "dbquery s \"CREATE TABLE t (a NUMERIC(5), b CHAR(8))\" \"\"\n"
                             "dbquery s \"INSERT INTO t VALUES (1, 'x')\" \"\"\n";
    const std::string again = "create r shop \"\" vornsql\nerr VrCREATE\n"
                              "dbquery r \"CREATE TABLE t (a NUMERIC(5))\" \"\"\nerr VrQUERY\n"
                              "dbquery r \"INSERT INTO t VALUES (7)\" \"\"\n"
                              "dbopenview r c \"SELECT COUNT(*) AS n, SUM(a) AS m FROM t\" \"\"\n"
                              "print c.n \"/\" c.m\n";
    const std::string done = "VrCREATE=\nVrQUERY=\n1/7\n";
    struct Case {
        const char* name;
        std::string before;
        std::string expected;
    } cases[] = {
        {"nothing read", make, done},
        {"a select", make + "dbopenview s v \"SELECT a FROM t\" \"\"\nprint v.a\ndbcloseview s v\n", "1\n" + done},
        {"an insert and an update",
         make + "dbquery s \"INSERT INTO t VALUES (2, 'y')\" \"\"\ndbquery s \"UPDATE t SET b = 'w'\" \"\"\n", done},
        {"a view walked to its end",
         make + "dbquery s \"INSERT INTO t VALUES (2, 'y')\" \"\"\n"
                "dbopenview s v \"SELECT a FROM t ORDER BY a\" \"\"\ndbskip s v 1\ndbskip s v 1\n"
                "print v.eof\ndbcloseview s v\n",
         "1\n" + done},
        {"indexes",
         make + "dbquery s \"CREATE UNIQUE INDEX ta ON t (a)\" \"\"\ndbquery s \"CREATE INDEX tb ON t (b)\" \"\"\n"
                "dbopenview s v \"SELECT b FROM t WHERE a = 1\" \"\"\nprint v.b\ndbcloseview s v\n"
                "dbquery s \"UPDATE t SET b = 'z' WHERE a = 1\" \"\"\n",
         "x\n" + done},
        {"a view still open", make + "dbopenview s v \"SELECT a FROM t\" \"\"\n"
                                     "create q shop \"\" vornsql\nerr VrCREATE\n"
                                     "dbquery q \"CREATE TABLE t (a NUMERIC(5))\" \"\"\nerr VrQUERY\n"
                                     "print v.a\ndbcloseview s v\n",
         "VrCREATE=\nVrQUERY=Table 't' cannot be created because datafile 't.dbf' already exists\n1\n" + done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sql(c.before + again), "VrCREATE=\n" + c.expected);
        // And once more, in a program that read nothing before.
        EXPECT_EQ(Sql("dbquery s \"CREATE TABLE t (a NUMERIC(5))\" \"\"\nerr VrQUERY\n"), "VrCREATE=\nVrQUERY=\n");
        std::vector<std::string> names;
        // The writers' tickets ("shop.vrq") are made only once a writer has
        // had to queue.
        for (const auto& entry : std::filesystem::directory_iterator(DataPath("")))
            if (entry.path().filename() != "shop.vrq") names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        // The new table's journal is made with it.
        EXPECT_EQ(names, (std::vector<std::string>{"shop", "shop.vrj", "shop.vrx", "shopi.vrx", "t.dbf", "t.jnl"}));
    }
}

// A statement runs inside one instruction: a runaway join still ends with
// the request's time-out. The run stops before the instruction after it, so
// the tag shows its error itself.
TEST_F(SqlLibraryTest, ARunawayJoinStopsAtTheTimeOut) {
    std::string script = ": tagerror 44, 1\n" // VrOPENVIEW shown
                         "dbquery s \"CREATE TABLE t (a NUMERIC(5))\" \"\"\n"
                         "dbquery s \"INSERT INTO t VALUES (1)\" \"\"\n";
    for (int i = 0; i < 9; ++i) script += "dbquery s \"INSERT INTO t SELECT * FROM t\" \"\"\n";
    script += "dbopenview s c \"SELECT COUNT(*) AS n FROM t\" \"\"\nprint c.n\n"
              "dbopenview s v \"SELECT COUNT(*) AS n FROM t a, t b, t c\" \"\"\nprint \"joined\"\n";
    auto started = std::chrono::steady_clock::now();
    int32_t status = 0;
    // Time enough for the table to be made first on a busy machine.
    std::string out = Run("create s shop \"\" vornsql\n" + script, &status, {"globaltimeout=3"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(out.substr(0, 4), "512\n") << out;
    EXPECT_NE(out.find("VrOPENVIEW: Statement stopped: the request has ended\nApplication timed out"),
              std::string::npos)
        << out;
    EXPECT_EQ(status, kRunFailed);
    EXPECT_LT(seconds, 20.0);
}

} // namespace
} // namespace vorn::test
