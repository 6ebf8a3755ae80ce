// The SQL library's dBASE tables: the xBase format code over the host's file
// functions, with what the library adds: creating from a path or onto files
// already open with its own message for too many fields, the open mode of the
// caller, fields by name ignoring case or by position in descriptor order,
// and the locks a pack or a schema change holds on the whole file.
#pragma once

#include <cstdint>
#include <vector>

#include "database/format/XBaseTable.h"
#include "engine/foundation/HashTable.h"
#include "engine/foundation/List.h"
#include "engine/foundation/String.h"
#include "sqllib/store/VornSQLStore.h"

namespace vorn {

using VornSQLField = XBaseField;
using VornSQLMemoField = XBaseMemoField;

// The lock ranges of a table as a whole: the first 32 bytes (the catalog's
// pack lock) and every record byte, present or future.
inline constexpr int64_t kSQLHeaderLockLength = 32;
// Bytes past every record range a header (under 64 KiB) can start, of a
// catalog's data file: the catalog's own locks (its gate byte also claims a
// new catalog's first index file while it is made; the probe byte is locked
// for write for an instant only, to learn whether the file was replaced; the
// create byte is held while a table is created or dropped and while catalog
// rows are written), then the locks of each table (Schema::LockTable): for
// the table of catalog row r, from kSQLTableLocks + 4 r, its gate, statement
// byte, write byte and turnstile.
inline constexpr int64_t kSQLGateByte = kSQLAllRecordsLength + 65536;
inline constexpr int64_t kSQLProbeByte = kSQLGateByte + 2;
inline constexpr int64_t kSQLCreateByte = kSQLGateByte + 3;
inline constexpr int64_t kSQLTableLocks = kSQLGateByte + 16;
// Then, far past those, each table's writer queue (WriterQueue.h): for the
// table of catalog row r, from kSQLWriterQueues + r (kSlots + 1).
inline constexpr int64_t kSQLWriterQueues = kSQLGateByte + (INT64_C(1) << 40);

class VornSQLTable : public XBaseTable {
  public:
    explicit VornSQLTable(VornSQLFiles* files);
    ~VornSQLTable() override;

    // Writes a new table (and its memo file when a field is a memo) under
    // temporary names beside path (TemporaryName), gives the files their
    // names and opens them; a file already of the name is replaced, so the
    // caller makes sure there is none, and that nobody else writes the
    // temporary names meanwhile. On failure nothing it made is left.
    int Create(const char* path, int32_t length, List<XBaseField>& fields);
    // The name a file of Create is written under ("people.dbf.0"): known
    // before it is made, so that an undo can name it.
    static String TemporaryName(const String& path) { return path + ".0"; }
    // Writes a new, empty table onto open files, which the table takes over
    // on success (on failure they stay the caller's).
    int CreateOn(XBaseStore* data, const char* dataName, XBaseStore* memo, const char* memoName,
                 List<XBaseField>& fields);
    int Open(const char* path, int32_t length, int32_t mode);

    // Bytes [0, 32) of the data file: mode 2 exclusive, 1 shared.
    int LockHeader(int32_t mode);
    int UnlockHeader();
    // Every record byte and then the header, exclusively: no request appends
    // or rewrites a record until UnlockAll. Records first, as writers take
    // them: a writer holding its record may wait for the header, never the
    // reverse.
    int LockAll();
    void UnlockAll();
    // 1 when the open file is still the one of its name, -1 when it was
    // renamed over or removed, 0 when that could not be told.
    int Probe();
    // Holds record n's bytes for write, without making it current: 1 held,
    // 0 failure, -1 the file was renamed over or removed meanwhile (a
    // rebuild, which copied every record as it stood, or a drop).
    int LockRecord(int32_t n);
    void UnlockRecord(int32_t n);

    // The field of that name (any case), or null.
    XBaseField* Field(const char* name, int32_t length = -1) const;
    int32_t FieldCount() const { return static_cast<int32_t>(byPosition.size()); }
    XBaseField* FieldAt(int32_t i) const { return byPosition[static_cast<size_t>(i)]; }

    // Writes record n's bytes (record length) back as they were, under the
    // record lock (held: the caller's LockRecord holds it), after a change
    // that its indexes could not follow.
    int WriteRecordImage(int32_t n, const uint8_t* bytes, bool held = false);
    // Writes record n's deleted mark back, under the caller's LockRecord.
    int WriteDeletedMark(int32_t n, bool deleted);
    // Record n's bytes as the file holds them now, into out (record
    // length), without making it current; bytes without a deletion mark
    // are damage.
    int ReadRecordBytes(int32_t n, std::vector<uint8_t>& out);

    VornSQLFiles* Files() const { return files; }

    // Reads the header again (the record count), under the header lock.
    int RefreshHeader();

  private:
    void IndexFields();
    // Where record n begins in the data file.
    int64_t RecordAt(int32_t n) const { return HeaderLength() + static_cast<int64_t>(n - 1) * RecordLength(); }

    VornSQLFiles* files;
    std::vector<XBaseField*> byPosition;
    HashTable<XBaseField> byName{false, true, 6, 16};
    int64_t lockedHeaderLength = 0;
};

} // namespace vorn
