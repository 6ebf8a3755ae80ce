// An SQL database's catalog and its tables.
//
// A database is a directory of dBASE tables described by one catalog table,
// "Schema", whose rows name every table ("T") and index ("I") with its file
// relative to the catalog's directory. Two index files find rows: "Schema_1"
// (unique; TYPE, TABLE, INDEX) and "Schema_2" (INDEX). The Schema opens or
// creates the catalog, loads and caches tables, opens their indexes, makes
// the schema changes and packs; Table keeps its indexes in step with every
// record it inserts, updates or deletes.
//
// Index entries of updates and deletes are queued and applied when the
// statement's loop ends (ApplyPending). A statement's writes of a table go
// through the table's journal (TableJournal): whatever stops the statement,
// it is undone in one pass, by itself or by whoever next holds the table.
// The catalog's writes, each under its create byte, go through the
// catalog's journal the same way; its rows change their entries at once,
// and deleted catalog rows keep theirs (a later CREATE of the same key
// reuses them).
//
// Requests that share a database coordinate through byte-range locks only:
// one writer at a time per table (LockTable), readers holding the table's
// write byte shared over a batch, rebuilds apart from every statement, the
// catalog written under its create byte. docs/locks.md says what each lock
// is for and the order they are taken in.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "database/format/KPZIndexFile.h"
#include "engine/foundation/HashTable.h"
#include "engine/foundation/List.h"
#include "engine/foundation/String.h"
#include "sqllib/front/SqlColumnDefinition.h"
#include "sqllib/store/TableJournal.h"
#include "sqllib/store/VornSQLStore.h"
#include "sqllib/store/VornSQLTable.h"
#include "sqllib/store/WriterQueue.h"

namespace vorn {

class Schema;
class Table;

// Catalog index flags and the bits CREATE INDEX sets.
inline constexpr uint32_t kSQLIndexUnique = kIndexUnique;
inline constexpr uint32_t kSQLIndexDescending = kIndexDescending;
inline constexpr uint32_t kSQLIndexString = kIndexString;

// One column of CREATE INDEX.
struct IndexColumn {
    IndexColumn() = default;
    IndexColumn(const char* name, int32_t length, int ascending) : name(name, length), ascending(ascending) {}
    String name;
    int ascending = 1;
};

class Index {
  public:
    Index(Table* table, const char* name, int32_t length, uint32_t flags);
    virtual ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    const String& Name() const { return name; }
    uint32_t Flags() const { return flags; }
    Table* Owner() const { return table; }
    KPZIndexFile& File() { return file; }

    // Appends the table's fields named in text, separated by ':' (names it
    // does not have are skipped).
    void SetColumns(const char* text, int32_t length = -1);
    void AddColumn(XBaseField* field) { columns.push_back(field); }
    int32_t ColumnCount() const { return static_cast<int32_t>(columns.size()); }
    XBaseField* Column(int32_t i) const { return columns[static_cast<size_t>(i)]; }
    // The key expression stored in the file's header (never evaluated here).
    String KeyText() const;

    int Create(const char* path, int32_t length, int32_t mode = kSQLOpenCreate);
    int CreateOn(XBaseStore* store, const char* path, int32_t length);
    int Open(const char* path, int32_t length = -1);

    // The key of the table's current values, or of the values the record had
    // when read (previous): each column's text as the record stores it and a
    // read gives it back (a character value cut to the width loses its
    // trailing blanks), a numeric one left-padded with '0' to its width,
    // joined by ':' and upper-cased.
    const String& BuildKey(bool previous = false);
    // The same key of a record's bytes (record length, from its mark).
    const String& KeyOfRecord(const uint8_t* record);
    // Whether KeyOfRecord gives the key entered for a record (not so for a
    // memo column, whose entry holds the text).
    bool KeyedByBytes() const;
    // Inserts the current record's key with its number.
    int InsertKey();
    // Whether the entry (key, record) is in the index (0 no, 1 yes, -1 the
    // search failed).
    int Holds(const String& key, int32_t record);

    const String& ErrorText() const { return file.ErrorText(); }

    // The index's key in "Schema_1" ("I:TABLE:INDEX", upper case): a rebuild
    // locks a table's index headers in its order, so a reader that holds
    // several takes them in it too.
    const String& LockOrder();

  protected:
    // A field of the column's kind and width, for values to go through the
    // record's bytes.
    XBaseField* Shape(size_t column);
    void AppendPart(size_t column, const char* text);

    Table* table;
    String name;
    KPZIndexFile file;
    std::vector<XBaseField*> columns;
    std::vector<std::unique_ptr<XBaseField>> shapes;
    std::vector<uint8_t> bytes;
    uint32_t flags;
    String key;
    String lockOrder;
};

// An index of a table being rebuilt, with its catalog FILE value.
class PackIndex : public Index {
  public:
    PackIndex(Table* table, const char* name, int32_t length, uint32_t flags, const char* fileValue)
        : Index(table, name, length, flags), fileValue(fileValue) {}
    const String& FileValue() const { return fileValue; }

  private:
    String fileValue;
};

// A queued index change of a statement, made when its loop ends.
struct IndexUpdate {
    String oldKey;
    String newKey;
    Index* index = nullptr;
    int32_t record = 0;
    // The new key of a unique index went in with the record's write.
    bool entered = false;
};

struct IndexDelete {
    String key;
    Index* index = nullptr;
    int32_t record = 0;
};

// One table of the catalog. Its writes (Insert, Update, Delete and the
// queues) are made under the table's write exclusion (Schema::LockTable),
// begun with BeginWriting; the catalog's own under the create byte.
class Table {
  public:
    Table(Schema* schema, const char* name, int32_t length);
    // Applies what is still queued.
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    const String& Name() const { return name; }
    VornSQLTable& Data() { return data; }
    Schema* Owner() const { return schema; }
    // The record of the table's row in the catalog, which keys the table's
    // locks (0: not known).
    int32_t CatalogRow() const { return catalogRow; }
    void SetCatalogRow(int32_t row) { catalogRow = row; }

    // The indexes, in the order they were opened.
    int32_t IndexCount() const { return static_cast<int32_t>(order.size()); }
    Index* IndexAt(int32_t i) const { return order[static_cast<size_t>(i)]; }
    Index* FindIndex(const char* indexName, int32_t length = -1) const {
        return indexes.Find(indexName, length);
    }
    void AddIndex(Index* index);
    void ClearIndexes();
    bool IndexesOpen() const { return indexesOpen; }
    // The catalog counter the indexes were opened at.
    uint32_t IndexCounter() const { return indexCounter; }
    void SetIndexesOpen(uint32_t counter) {
        indexesOpen = true;
        indexCounter = counter;
    }

    // A writer's start, once it holds the write exclusion: a statement a
    // killed writer left half done put back (Settle), the record count read
    // again, the indexes those of the catalog at counter (just read), and
    // the journal begun: from here every write of the table's files first
    // saves what it overwrites.
    int BeginWriting(uint32_t counter);
    // The statement's end: with ok, what is still queued goes in and the
    // journal is spent; without (or when that fails), every byte the
    // statement wrote goes back from the journal. 0 when the statement
    // did not stand, with the message when it failed here.
    int EndWriting(bool ok);
    bool Writing() const { return writing; }
    // The table's journal (the catalog's: Schema::CatalogJournalPath).
    TableJournal& Journal();
    // The journal of the data file at dataPath opened, made when missing,
    // before the data file is (see TableJournal::Open).
    void OpenJournal(const String& dataPath);
    // Under the table's write byte (shared or exclusive): 1 when no
    // statement is left half done, 0 when a dead writer's journal is live
    // (exclusively held: it is put back, and then 1), -1 on failure.
    int Settle(bool exclusive);
    // Whether a reading statement's batch holds the table's write byte.
    bool ReadHeld() const { return readHeld; }
    void SetReadHeld(bool on) { readHeld = on; }

    // Appends the current field values as a new record with its index keys.
    int Insert();
    // Rewrites the current record from the field values; its index changes
    // are queued.
    int Update();
    // Marks the current record deleted; its index removals are queued.
    int Delete();
    // The queued index changes; a failure leaves the statement to fail,
    // its undo to put everything back.
    int ApplyDeletes();
    int ApplyUpdates();
    // Both queues, at the end of every statement.
    int ApplyPending();
    bool HasPending() const { return updates.Count() > 0 || deletes.Count() > 0; }
    int32_t PendingUpdates() const { return updates.Count(); }
    int32_t PendingDeletes() const { return deletes.Count(); }

    const String& ErrorText() const { return error; }
    void SetError(const String& text) {
        if (!text.IsEmpty()) error.Assign(text);
    }

    // The catalog's own table: its index entries change at once and deleted
    // rows keep theirs.
    void SetCatalog() { catalog = true; }

  private:
    friend class Schema;

    // Whether no live record but self holds the key in the unique index: 1
    // free, 2 entered for self already, 0 taken, -1 failure. An entry of a
    // record that is deleted or holds another key goes.
    int KeyFree(Index* index, const String& key, int32_t self);
    // 1 when the record is live and holds the key in the index, 0 when not,
    // -1 when it could not be read.
    int Holder(Index* index, const String& key, int32_t record);
    // Outside a statement's write (tests, a single process), the indexes
    // as the catalog has them now.
    int EnsureIndexes();
    // The journal begun over the table's files, the indexes opened.
    int BeginJournal();
    // The journal put back (Journal().Undo), the catalog's index headers
    // held meanwhile.
    int UndoJournal();
    // Whether the statement's journal undoes a failed step.
    bool Journaled() const { return journal && journal->Active(); }
    // Forgets what was read of the files: they were put back behind it.
    void ForgetReads();

    Schema* schema;
    String name;
    VornSQLTable data;
    HashTable<Index> indexes{true, true, 4, 8};
    std::vector<Index*> order;
    List<IndexUpdate> updates{true};
    List<IndexDelete> deletes{true};
    String error;
    bool catalog = false;
    bool writing = false;
    bool indexesOpen = false;
    bool readHeld = false;
    uint32_t indexCounter = 0;
    int32_t catalogRow = 0;
    std::unique_ptr<TableJournal> journal;
    std::vector<uint8_t> bytes;
};

// The locks of a table as a whole, held on the catalog's data file (see
// Schema::LockTable).
enum class TableLock {
    // A statement's hold against rebuilds: the gate passed shared, the
    // statement byte held shared.
    Statement,
    // A writing statement's: the hold, and the write byte exclusively, so
    // that one writer at a time changes the table.
    Write,
    // A rebuild's (ALTER, pack, CREATE and DROP INDEX's fill and removal):
    // the gate and the statement byte exclusively, and the write byte, so
    // that no reading batch runs beside it and a dead writer's journal is
    // put back under it.
    Rebuild,
};

class Schema {
  public:
    explicit Schema(VornProgram* program);
    ~Schema();
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;

    // --- The catalog --------------------------------------------------------------
    int Create(const char* path, int32_t length = -1);
    int Open(const char* path, int32_t length = -1);
    int Verify();
    void Reset();

    // Whether a live catalog row of the table (of the index) exists; the row
    // is then the catalog's current record. row (may be null) receives the
    // record of the row found, live or deleted, else 0. The message is
    // empty after 0 unless the catalog could not be read.
    int FindTableRow(const char* name, int32_t length, int32_t* row = nullptr);
    int FindIndexRow(const char* name, int32_t length, int32_t* row = nullptr);
    Table* LoadTable(const char* name, int32_t length = -1);
    Table* GetTable(const char* name, int32_t length = -1);
    // The table's indexes as the catalog names them, of one set of files.
    int OpenIndexes(Table* table);
    // Drops the table from the cache (its queued changes are applied).
    void EvictTable(const char* name, int32_t length = -1);
    // Tables statements read and wrote, kept open for the next statement
    // while the catalog does not change: Take gives one (with its fields
    // empty) or null, Give takes one back (its queued changes applied),
    // unless the catalog's change counter moved from the one it was opened at.
    // Take compares the counter the caller has just read.
    Table* TakeIdleTable(const char* name, int32_t length, uint32_t counter);
    void GiveIdleTable(Table* table, uint32_t openedAt);
    void DropIdleTables();
    void EmptyCache();
    // Empties the table cache when the catalog's counter (just read) moved
    // since the cache was last known current; shared by every statement of
    // the database, so a kept table serves them all.
    void CheckCache(uint32_t counter);
    // Schema directory + value; valid until the next call.
    const String& ResolvePath(const char* value, int32_t length = -1);
    // The change counter of "Schema_1".
    int CatalogCounter(uint32_t* out);

    // --- Table locks ------------------------------------------------------------------
    // Bytes of the catalog's data file past every record byte, four for
    // each table at a place its catalog row gives: the gate, the statement
    // byte, the write byte and the turnstile (passed by readers and by
    // writers that find the write byte free, held by whoever waits for the
    // write byte alone). Rebuilds replace a table's files but never
    // the catalog's, so a lock taken there holds the table whatever becomes
    // of its files: whoever holds one opens the files of the name once and
    // finds them current. The name shows in messages.
    int LockTable(int32_t row, TableLock kind, const String& shown);
    // Gives back the lock of the row taken last.
    void UnlockTable(int32_t row);
    // The table's write byte alone, shared: a reading batch's, or a writing
    // statement's for a table it only reads, so that no statement writes
    // the table meanwhile.
    int HoldWriteByte(int32_t row, const String& shown);
    void ReleaseWriteByte(int32_t row);
    // Puts back a statement a killed writer left half done (its journal
    // live), under the table's write byte, taken exclusively here; the
    // caller holds no lock of the table's files nor any later table's.
    int SettleTable(Table* table);
    // Whether this request holds a lock of the row.
    bool HoldsTable(int32_t row) const;
    // The catalog row of a live table (0 with the message when there is none).
    int32_t TableRow(const char* name, int32_t length);

    // --- The log --------------------------------------------------------------------
    int OpenLog(const char* path, int32_t length = -1);
    void CloseLog();
    bool LogOpen() const { return log != nullptr; }
    // Formats into 2048 bytes, or more for a longer line, which is written
    // whole. User texts go in as arguments, never as the format.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogText(const char* text, int32_t length = -1);
    // Between these two what is logged is kept and then written in one
    // piece, so that requests sharing the log never split a block.
    void HoldLog();
    void WriteHeldLog();

    // --- Schema changes -------------------------------------------------------------
    int CreateTable(const char* name, int32_t length, const ColumnDefinitionList& columns);
    int CreateIndex(const char* table, int32_t tableLength, const char* index, int32_t indexLength,
                    int unique, const std::vector<IndexColumn>& columns);
    int AlterTableAdd(const char* table, int32_t length, const ColumnDefinitionList& columns);
    int AlterTableDrop(const char* table, int32_t length, const char* column, int32_t columnLength);
    int DropIndex(const char* name, int32_t length);
    int DropTable(const char* name, int32_t length);
    int DeleteFile(const char* path);
    // Rewrites the table's files with the new fields (values copied by
    // position, dropped skipped; -1 none) and fresh indexes, then puts them
    // in place of the old ones.
    int Rebuild(Table* table, List<XBaseField>& newFields, bool hasMemo, int32_t droppedPosition);
    int Pack();

    // --- Accessors --------------------------------------------------------------------
    VornProgram* Program() const { return program; }
    VornSQLFiles& Files() { return files; }
    Table* Catalog() const { return catalog; }
    Index* CatalogIndex1() const { return schema1; }
    Index* CatalogIndex2() const { return schema2; }
    const String& Directory() const { return directory; }
    const String& Path() const { return path; }
    const String& Index1Path() const { return index1Path; }
    const String& Index2Path() const { return index2Path; }
    // The catalog's journal ("shop.vrj" for the catalog "shop"): no table's
    // file takes that extension.
    String CatalogJournalPath() const { return String(index1Path.Text(), index1Path.Length() - 4) + ".vrj"; }
    // The files a DROP removes, named before its rows' going stands ("shop.vrd"
    // for the catalog "shop", there only while a drop's files are not all gone).
    String DropListPath() const { return String(index1Path.Text(), index1Path.Length() - 4) + ".vrd"; }
    char SubdirChar() const { return subdirChar; }
    void SetSubdirChar(char c) { subdirChar = c; }
    const String& ErrorText() const { return error; }
    void SetError(const String& text) {
        if (!text.IsEmpty()) error.Assign(text);
    }

  private:
    // The catalog row's field values.
    struct Row {
        String type, table, index, file, columns, flags;
    };

    void DerivePaths(const char* path, int32_t length);
    // The files the live rows of the catalog at that path name (tables with
    // their memo files, and indexes).
    int CatalogFiles(const String& at, std::vector<String>& out);
    void BuildCatalog();
    int Fail(const String& text) {
        SetError(text);
        return 0;
    }
    // After a lookup that found nothing: 0 with text, unless the catalog
    // could not be read, whose message stands.
    int Missing(const String& text) { return error.IsEmpty() ? Fail(text) : 0; }
    void ReadRow(Row& row);
    // Makes catalog record n current.
    int ReadCatalogRow(int32_t record);
    void SetRow(const Row& row);
    // Writes a catalog row: a new record, or the deleted record reused.
    int WriteRow(const Row& row, int32_t reuse);
    // The file name of a new table or index, lower-cased, with subdirectories
    // made for subdir_char; the catalog's FILE value in out.
    int PlaceFile(const char* name, int32_t length, const char* extension, String& out);
    // The catalog's create lock (kSQLCreateByte), around every write of
    // catalog rows: a dead writer's journal put back first, and the
    // catalog's journal begun. UnlockCreate ends it, spent with ok, else
    // put back; 0 when the writes did not stand (the message set).
    int LockCreate();
    int UnlockCreate(bool ok);
    // The byte let go, the journal ended before.
    void ReleaseCreate();
    // A reader's walk found an index of the catalog marked as half changed:
    // true when it may read again, the catalog put back here when its
    // writer is gone, or a writer that holds the create byte puts it back.
    bool CatalogInterrupted();
    // The catalog's journal ended (spent with ok, else put back), the
    // create byte still held: 1 when the writes stand.
    int EndCatalogWrite(bool ok);
    // Puts back a dead catalog writer's journal under the create byte, taken
    // at once or not at all: 2 put back, 1 nothing live, 0 the byte is held
    // (its holder puts it back), -1 failure with the message.
    int SettleCatalog();
    // A table opened while a DROP removed its files: the empty journal its
    // open made beside the data file that is gone, removed under the create
    // byte, so never one a CREATE of the name makes its own.
    void RemoveOrphanJournal(const String& dataPath);
    // This request holds the create byte.
    bool creating = false;
    // Walks that met a marked catalog index in a row, a millisecond apart,
    // and when the first did; past kCatalogWait the walk reports the mark
    // (counted in time: a loaded machine sleeps longer than it is asked).
    static constexpr std::chrono::seconds kCatalogWait{10};
    int32_t interruptions = 0;
    std::chrono::steady_clock::time_point interruptedAt;
    int CreateTableLocked(const char* name, int32_t length, const ColumnDefinitionList& columns);
    // owner and full: the table's name and the index file's path, once made.
    int CreateIndexLocked(const char* table, int32_t tableLength, const char* index, int32_t indexLength,
                          int unique, const std::vector<IndexColumn>& columns, String& owner, String& full);
    int DropTableLocked(const char* name, int32_t length);
    // One try of OpenIndexes: 1 opened, 0 a file missing or the catalog
    // changed meanwhile (the message set), -1 the catalog unreadable. held:
    // under the table's statement byte.
    int OpenIndexSet(Table* table, bool held);
    // The index rows of a table, live ones, as PackIndex objects not yet open.
    int IndexRows(Table* table, std::vector<PackIndex*>& out);
    // work on the table's files under its rebuild lock, which statements,
    // other rebuilds and CREATE and DROP INDEX of the table wait for: the
    // table is opened once the lock is held, so its files are those of its
    // name. work's result, or 0 when the lock was refused or the table is
    // not there, with the message.
    int UnderRebuildLock(const String& tableName, const std::function<int(Table&)>& work);
    // Copies of data's field definitions but skip, in order, onto out; skip's
    // position, or -1.
    static int32_t CopyFields(VornSQLTable& data, List<XBaseField>& out, const XBaseField* skip);
    // Empties the catalog's two indexes in place and enters every row's
    // keys again, under the create byte and the pack lock; the caller's end
    // of the catalog's write commits it, or puts both back.
    int RebuildCatalogIndexes();
    // Enters every live record's key, under the lock of every record.
    int FillIndex(Table& table, Index& index);
    // Deletes the file of an index whose catalog row went.
    void DeleteIndexFile(const String& tableName, const String& full);
    // The drop list's names appended to out, and to rows (when given) the
    // catalog rows of the tables whose statements may still use the files
    // (none when it is missing or was written in part: its drop never
    // stood). WriteDropList writes them with the names and rows of the list
    // already there, before the catalog's commit.
    int ReadDropList(const String& list, std::vector<String>& out, std::vector<int32_t>* rows = nullptr);
    int WriteDropList(const std::vector<String>& names, int32_t row);
    // Under the create byte, a dead writer's journal put back: the listed
    // files no live row names are deleted once the statements that hold
    // their tables have ended, as a drop's own, then the list (kept, with 0
    // and the message, when one of them could not be).
    int FinishDrops();

    VornProgram* program;
    VornSQLFiles files;
    Table* catalog = nullptr;
    Index* schema1 = nullptr;
    Index* schema2 = nullptr;
    XBaseField* fieldType = nullptr;
    XBaseField* fieldTable = nullptr;
    XBaseField* fieldIndex = nullptr;
    XBaseField* fieldFile = nullptr;
    XBaseField* fieldColumns = nullptr;
    XBaseField* fieldFlags = nullptr;
    String directory;
    String path;
    String index1Path;
    String index2Path;
    String error;
    String scratch;
    HashTable<Table> tables{true, true, 12, 512};
    // The tables' locks this request holds: catalog row and kind.
    std::vector<std::pair<int32_t, TableLock>> heldTables;
    // The rows whose write byte HoldWriteByte holds, once a hold.
    std::vector<int32_t> readHolds;
    // The file of the writer queues' tickets (opened at the first write;
    // null when it cannot be: writers then ask for the table as they come).
    std::unique_ptr<XBaseStore> tickets;
    bool ticketsTried = false;
    // The file of the tickets beside the catalog ("shop.vrq" for "shop").
    XBaseStore* Tickets();
    // Since when (steady clock, microseconds) this program has held each
    // table's write byte turn after turn; and whether it may take it free
    // again now (not past its patience while another writer queues).
    std::vector<std::pair<int32_t, int64_t>> turnsSince;
    bool MayTakeFree(int32_t row);
    void TurnBegun(int32_t row);
    // This program's other Schemas of the catalog: close the tables they keep,
    // or, given files, remove those once they let their tables go.
    void CloseSiblings(const String& catalogPath, const std::vector<String>* busy);
    bool HasSibling(const String& catalogPath);
    // Closes the tables kept and removes the files of a replaced catalog
    // that a view of this handle kept open.
    void RemoveDoomed();
    std::vector<String> doomedFiles;
    std::vector<Table*> idle;
    uint32_t idleCounter = 0;
    uint32_t cacheCounter = 0;
    bool cacheCounted = false;
    VornFile* log = nullptr;
    String heldLog;
    bool holdingLog = false;
    char subdirChar = 0;
};

} // namespace vorn
