// A table's rollback journal: the bytes a writing statement overwrites, kept
// in a file beside the table's data file before they are overwritten.
//
// While a statement writes (Begin to Commit), every write of the table's
// files (data, memo, indexes) first saves the 4 KiB blocks it touches, once
// each, to the journal: a write of the table never reaches the disk before
// the old bytes it replaces. Commit marks the journal spent with one write;
// Undo writes every saved block back, in one pass, and marks it spent. A
// process killed between Begin and Commit leaves the journal marked live:
// whoever next holds the table's write byte finds it (Live) and undoes it
// (Undo) before using the table, so a statement is whole or absent.
//
// Blocks past a file's end when the statement began hold nothing to save:
// the journal keeps each file's length instead, and an undo cuts the file
// back to it, so that a statement undone leaves every file as it was, byte
// for byte.
//
// Nothing is synced unless the setting "sqlsync" asks: the journal is for
// processes that stop, not for the machine losing power (docs/locks.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/foundation/String.h"

namespace vorn {

class VornSQLFiles;
class VornSQLStore;

// What a journaled file is: index files have their change counter moved past
// every value a cache may hold when they are put back.
enum class JournaledFile : uint8_t { Data = 1, Memo = 2, Index = 3 };

class TableJournal {
  public:
    static constexpr int32_t kBlock = 4096;

    // The journal at path (PathFor the data file of a table).
    TableJournal(VornSQLFiles* files, const String& path);
    ~TableJournal();
    TableJournal(const TableJournal&) = delete;
    TableJournal& operator=(const TableJournal&) = delete;

    // The journal's file name for a data file: its extension replaced by
    // ".jnl" (added when it has none).
    static String PathFor(const String& dataPath);
    const String& Path() const { return path; }

    // Opens the journal to be written (make: made when missing), or to be
    // read where it may not be written (0 then, the reason kept for the
    // writes refused). A table opens its own with its data file: opened
    // later by its name, it could be the journal of a table made under the
    // name since (a database made again while a statement of the old one
    // ran). Reads and writes open it when nobody did.
    int Open(bool make);

    // A statement's start: the stores it writes are attached, and nothing
    // is written to the journal until the first of them writes.
    void Begin();
    void Attach(VornSQLStore* store, const String& file, JournaledFile kind);
    bool Active() const { return active; }
    // Called by an attached store before it writes [offset, offset + count).
    int Save(int32_t file, VornSQLStore* store, int64_t offset, int32_t count);
    // Files the statement is about to make, where none are: named in the
    // journal (one write) before they exist, so that an undo removes them.
    int Created(const std::vector<String>& made);
    // The statement's end: the journal is spent (one write when the
    // statement wrote anything).
    int Commit();
    // 1 when a journal a statement left live lies beside the table, 0 when
    // none does, -1 when it could not be read (the message set).
    int Live();
    // Puts back every block the live journal saved, through files opened by
    // their names, and marks it spent: a failed statement's undo and a dead
    // writer's alike. 0 with the message when the files could not be
    // written (the journal stays live, for the next holder).
    int Undo();

    const String& ErrorText() const { return error; }

  private:
    // The statement's files let go and what it saved forgotten.
    void EndStatement();
    struct File {
        String name;
        JournaledFile kind;
        VornSQLStore* store;
        bool declared = false;
        // The first block at or past the file's end when the statement
        // began (-1: not known yet).
        int64_t endBlock = -1;
    };
    int Fail(const String& text);
    // Marks the journal spent (synced when asked) and cuts it back when its
    // statement made it long.
    int Spend(int64_t length);
    void Append(uint32_t kind, uint32_t file, int64_t offset, const uint8_t* bytes, int32_t length);
    int Flush();

    VornSQLFiles* files;
    String path;
    String error;
    std::unique_ptr<VornSQLStore> store;
    std::vector<File> attached;
    std::unordered_set<uint64_t> saved;
    // Records to write before the table's next write.
    std::string pending;
    std::vector<uint8_t> scratch;
    uint64_t nonce = 0;
    int64_t end = 0;
    bool active = false;
    bool written = false;
    // Opened to be written; why not, otherwise.
    bool writable = false;
    String unwritable;
    // The setting asks that the journal be synced before the writes it
    // covers, and the files before the journal is spent.
    bool sync = false;
};

} // namespace vorn
