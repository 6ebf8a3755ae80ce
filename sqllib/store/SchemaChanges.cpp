// Schema changes and pack: CREATE and DROP of tables and indexes, ALTER
// TABLE, and the rebuild under temporary names that ALTER and pack share.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/LittleEndian.h"
#include "engine/foundation/Messages.h"
#include "sqllib/front/SqlMessages.h"
#include "sqllib/store/Schema.h"

namespace vorn {

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool SameNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength) {
    if (aLength != bLength) return false;
    for (int32_t i = 0; i < aLength; ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

String Uppered(const char* text, int32_t length) {
    String out(text, length);
    for (int32_t i = 0; i < out.Length(); ++i)
        out.Data()[i] = Upper(out.Data()[i]);
    return out;
}

// A column named twice among the old fields and the new columns.
const ColumnDefinition* Duplicate(VornSQLTable* old, const ColumnDefinitionList& columns) {
    std::vector<const ColumnDefinition*> seen;
    for (int32_t i = 0; i < columns.Count(); ++i) {
        const ColumnDefinition* c = columns.At(i);
        if (old && old->Field(c->name, c->nameLength)) return c;
        for (const ColumnDefinition* d : seen)
            if (SameNoCase(c->name, c->nameLength, d->name, d->nameLength)) return c;
        seen.push_back(c);
    }
    return nullptr;
}

void AddColumns(List<XBaseField>& fields, const ColumnDefinitionList& columns) {
    for (int32_t i = 0; i < columns.Count(); ++i) {
        const ColumnDefinition* c = columns.At(i);
        String name = Uppered(c->name, c->nameLength);
        fields.Insert(new XBaseField(nullptr, name.Text(), name.Length(), c->type, c->width, c->decimals),
                      kListTail);
    }
}

// The drop list: the magic, the names' length, the count of table rows, a
// check of the header's first 16 bytes and what follows, then the names,
// each ended by a zero byte, and the rows (four bytes each). Written in one
// write before the drop's commit: one that fails its check was cut short,
// and its drop never stood.
constexpr uint8_t kDropMagic[8] = {'V', 'R', 'N', 'D', 'R', 'O', 'P', 1};
constexpr int32_t kDropHeader = 24;

uint64_t DropCheck(const uint8_t* header, const char* names, size_t length) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < 16; ++i) h = (h ^ header[i]) * 0x100000001B3ull;
    for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(names[i])) * 0x100000001B3ull;
    return h;
}

// Bounds a count read from a list against what the file can hold.
constexpr uint32_t kMostDropRows = 1u << 20;

} // namespace

// --- File names -------------------------------------------------------------------------------

int Schema::PlaceFile(const char* name, int32_t length, const char* extension, String& out) {
    out.Assign(name, length);
    out.Append(extension);
    for (int32_t i = 0; i < out.Length(); ++i) {
        char& c = out.Data()[i];
        c = Lower(c);
        if (subdirChar && c == Lower(subdirChar)) c = '/';
    }
    if (!subdirChar) return 1;
    // Each directory the name goes through is made when it is not one yet.
    for (int32_t i = 0; i < out.Length(); ++i) {
        if (out.Text()[i] != '/') continue;
        String directoryPath = directory + String(out.Text(), i);
        if (files.IsDirectory(directoryPath.Text(), directoryPath.Length())) continue;
        if (!files.MakeDirectory(directoryPath.Text(), directoryPath.Length()))
            return Fail(String("Unable to create directory or subdirectory for ") + directoryPath + ":" +
                        files.ErrorText());
    }
    return 1;
}

int Schema::DeleteFile(const char* filePath) {
    if (files.Exists(filePath) && !files.Delete(filePath))
        return Fail(String("DROP TABLE failed to delete file '") + filePath + "': " + files.ErrorText());
    // The directories the name made, from the innermost out, as long as they
    // are empty; never the schema's own directory.
    String rest(filePath);
    int32_t floor =
        rest.Length() >= directory.Length() &&
                std::strncmp(rest.Text(), directory.Text(), static_cast<size_t>(directory.Length())) == 0
            ? directory.Length()
            : 0;
    for (int32_t i = rest.Length() - 1; i > floor; --i) {
        if (rest.Text()[i] != '/') continue;
        if (!files.RemoveDirectory(rest.Text(), i)) break;
    }
    return 1;
}

// --- Files of drops ---------------------------------------------------------------------------

int Schema::ReadDropList(const String& list, std::vector<String>& out, std::vector<int32_t>* rows) {
    if (!files.Exists(list.Text(), list.Length())) return 1;
    std::unique_ptr<XBaseStore> store(files.Open(list.Text(), list.Length(), kSQLOpenReadWrite));
    if (!store) return Fail(String(kErrorOpening) + list + "': " + files.ErrorText());
    uint8_t header[kDropHeader];
    int32_t got = store->ReadAt(0, header, kDropHeader);
    if (got < 0) return Fail(String(kErrorReadingFrom) + list + "': " + store->ErrorText());
    if (got < kDropHeader || std::memcmp(header, kDropMagic, 8) != 0) return 1;
    uint32_t length = GetU32(header + 8);
    uint32_t count = GetU32(header + 12);
    int64_t body = static_cast<int64_t>(length) + 4 * static_cast<int64_t>(count);
    if (count > kMostDropRows || body > INT32_MAX || body > store->Length() - kDropHeader) return 1;
    std::string bytes(static_cast<size_t>(body), '\0');
    got = body > 0 ? store->ReadAt(kDropHeader, bytes.data(), static_cast<int32_t>(body)) : 0;
    if (got < 0) return Fail(String(kErrorReadingFrom) + list + "': " + store->ErrorText());
    if (got != body || GetU64(header + 16) != DropCheck(header, bytes.data(), bytes.size())) return 1;
    for (size_t at = 0, end; at < length && (end = bytes.find('\0', at)) != std::string::npos && end < length;
         at = end + 1)
        if (end > at) out.emplace_back(bytes.data() + at, static_cast<int32_t>(end - at));
    for (uint32_t i = 0; rows && i < count; ++i)
        rows->push_back(static_cast<int32_t>(GetU32(reinterpret_cast<const uint8_t*>(bytes.data()) + length + 4 * i)));
    return 1;
}

int Schema::WriteDropList(const std::vector<String>& names, int32_t row) {
    // Names a drop before could not delete stay listed.
    String list(DropListPath());
    std::vector<String> all;
    std::vector<int32_t> rows;
    if (!ReadDropList(list, all, &rows)) return 0;
    all.insert(all.end(), names.begin(), names.end());
    if (row > 0) rows.push_back(row);
    std::string bytes(kDropHeader, '\0');
    for (const String& name : all) bytes.append(name.Text(), static_cast<size_t>(name.Length())).push_back('\0');
    uint32_t length = static_cast<uint32_t>(bytes.size() - kDropHeader);
    for (int32_t r : rows) {
        uint8_t at[4];
        PutU32(at, static_cast<uint32_t>(r));
        bytes.append(reinterpret_cast<const char*>(at), 4);
    }
    auto* header = reinterpret_cast<uint8_t*>(bytes.data());
    std::memcpy(header, kDropMagic, 8);
    PutU32(header + 8, length);
    PutU32(header + 12, static_cast<uint32_t>(rows.size()));
    PutU64(header + 16, DropCheck(header, bytes.data() + kDropHeader, bytes.size() - kDropHeader));
    std::unique_ptr<VornSQLStore> store(
        static_cast<VornSQLStore*>(files.Open(list.Text(), list.Length(), kSQLOpenOrCreate)));
    int32_t size = static_cast<int32_t>(bytes.size());
    if (!store || store->WriteAt(0, bytes.data(), size) != size || (files.SyncWrites() && !store->Sync()))
        return Fail(String(kErrorWritingTo) + list + "': " + (store ? store->ErrorText() : files.ErrorText()));
    return 1;
}

int Schema::FinishDrops() {
    String list(DropListPath());
    if (!files.Exists(list.Text(), list.Length())) return 1;
    // A file a live row names is one whose drop never stood (put back), or
    // a table made again since by a build that does not know the list.
    std::vector<String> listed, named, doomed;
    std::vector<int32_t> rows;
    if (!ReadDropList(list, listed, &rows) || !CatalogFiles(path, named)) return 0;
    for (const String& file : listed) {
        bool live = false;
        for (const String& name : named) live = live || name.Equals(file.Text(), file.Length());
        if (!live && files.Exists(file.Text(), file.Length())) doomed.push_back(file);
    }
    // A dropper that died before its files went did not wait for the
    // statements that still held its tables: they are waited for here, under
    // the same lock (a row this request holds is its own drop's, waited for).
    std::vector<int32_t> held;
    int ok = 1;
    for (size_t i = 0; ok && !doomed.empty() && i < rows.size(); ++i) {
        if (HoldsTable(rows[i]) || std::find(held.begin(), held.end(), rows[i]) != held.end()) continue;
        ok = LockTable(rows[i], TableLock::Rebuild, list);
        if (ok) held.push_back(rows[i]);
    }
    for (size_t i = 0; ok && i < doomed.size(); ++i) ok = DeleteFile(doomed[i].Text());
    for (int32_t row : held) UnlockTable(row);
    return ok && DeleteFile(list.Text());
}

// --- CREATE TABLE, CREATE INDEX ---------------------------------------------------------------

int Schema::LockCreate() {
    XBaseStore* store = catalog ? catalog->Data().DataStore() : nullptr;
    if (!store) return Fail(String("Schema database is not open"));
    if (!store->Lock(true, kSQLCreateByte, 1))
        return Fail(String(kErrorLocking) + path + kForWrite + store->ErrorText());
    creating = true;
    // The catalog's one writer: a live journal is a dead writer's, put back
    // before anything is read; then the files of a drop that stood but died
    // before they went (one that cannot go yet stays listed for the next).
    if (catalog->BeginWriting(0)) {
        FinishDrops();
        return 1;
    }
    SetError(catalog->ErrorText());
    UnlockCreate(false);
    return 0;
}

int Schema::EndCatalogWrite(bool ok) {
    if (catalog->EndWriting(ok)) return ok ? 1 : 0;
    if (ok) SetError(catalog->ErrorText());
    return 0;
}

int Schema::UnlockCreate(bool ok) {
    int stood = catalog ? EndCatalogWrite(ok) : 0;
    ReleaseCreate();
    return stood;
}

void Schema::ReleaseCreate() {
    if (XBaseStore* store = catalog ? catalog->Data().DataStore() : nullptr) store->Unlock(kSQLCreateByte, 1);
    creating = false;
}

int Schema::SettleCatalog() {
    XBaseStore* store = catalog ? catalog->Data().DataStore() : nullptr;
    if (!store || creating) return 1;
    int live = catalog->Journal().Live();
    if (live <= 0) return live == 0 ? 1 : Fail(catalog->Journal().ErrorText()) - 1;
    // At once or not at all: the caller may hold locks later in the order,
    // and a holder of the byte puts the catalog back as it takes it.
    int got = store->TryLock(true, kSQLCreateByte, 1);
    if (got <= 0) return got == 0 ? 0 : Fail(String(kErrorLocking) + path + kForWrite + store->ErrorText()) - 1;
    int settled = catalog->Settle(true);
    store->Unlock(kSQLCreateByte, 1);
    return settled > 0 ? 2 : Fail(catalog->ErrorText()) - 1;
}

bool Schema::CatalogInterrupted() {
    // This request's own failed change: its statement fails and is undone.
    if (creating) return false;
    int settled = SettleCatalog();
    if (settled == 2) {
        interruptions = 0;
        return true;
    }
    // A writer holds the byte: it puts the catalog back as it takes it, or
    // is in a change that fails and is then undone. A mark with no live
    // journal behind it, met again, is damage no writer of the catalog
    // left: the walk reports it.
    auto now = std::chrono::steady_clock::now();
    if (++interruptions == 1) interruptedAt = now;
    if (settled < 0 || now - interruptedAt > kCatalogWait || (settled == 1 && interruptions > 2) || files.Stopped()) {
        interruptions = 0;
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

int Schema::CreateTable(const char* name, int32_t length, const ColumnDefinitionList& columns) {
    if (length < 0) length = static_cast<int32_t>(std::strlen(name));
    // One at a time, and not beside a drop: the row is looked for under the
    // lock, so that two requests creating the table at once never take each
    // other's data file for one in the way.
    if (!LockCreate()) return 0;
    int ok = CreateTableLocked(name, length, columns);
    return UnlockCreate(ok);
}

int Schema::CreateTableLocked(const char* name, int32_t length, const ColumnDefinitionList& columns) {
    String tableName(name, length);
    int32_t reuse = 0;
    if (FindTableRow(name, length, &reuse)) return Fail(String("Table '") + tableName + kSqlAlreadyExists);
    if (!error.IsEmpty()) return 0;
    if (const ColumnDefinition* twice = Duplicate(nullptr, columns))
        return Fail(String("A field named '") + twice->name + "' already exists in table '" + tableName +
                    "'");
    List<XBaseField> fields(true);
    AddColumns(fields, columns);
    String fileValue;
    if (!PlaceFile(name, length, ".dbf", fileValue)) return 0;
    String full(ResolvePath(fileValue.Text(), fileValue.Length()));
    String exists =
        String("Table '") + tableName + "' cannot be created because datafile '" + full + kSqlAlreadyExists;
    if (files.Exists(full.Text(), full.Length())) return Fail(exists);
    // A journal an earlier table of the name left is no journal of this one.
    String journal(TableJournal::PathFor(full));
    if (files.Exists(journal.Text(), journal.Length()) && !files.Delete(journal.Text(), journal.Length()))
        return Fail(String("Table '") + tableName + "' cannot be created: " + files.ErrorText());
    // The catalog's journal names the new files, and the temporary ones
    // they are written under, before they are made: a creator that fails or
    // dies before the row stands leaves none behind. (A memo of the name
    // made by someone else stays theirs.)
    String memo = XBaseTable::MemoFileName(full.Text());
    std::vector<String> made{full, VornSQLTable::TemporaryName(full), VornSQLTable::TemporaryName(memo)};
    if (!files.Exists(memo.Text(), memo.Length())) made.push_back(memo);
    TableJournal& catalogJournal = catalog->Journal();
    if (!catalogJournal.Created(made)) return Fail(catalogJournal.ErrorText());
    auto* table = new Table(this, name, length);
    // No other request makes or removes the file while the create lock is
    // held (a VrCREATE that replaces the catalog takes it too), so the file
    // given its name is the one looked for above.
    if (!table->Data().Create(full.Text(), full.Length(), fields)) {
        String reason(table->Data().ErrorText());
        delete table;
        return Fail(reason);
    }
    uint32_t counter = 0;
    Row row;
    row.type.Assign("T");
    row.table.Assign(tableName);
    row.index.Assign("");
    row.file.Assign(fileValue);
    row.columns.Assign("");
    row.flags.Assign("");
    // The row stands (its journal spent) before the table is known here.
    if (!CatalogCounter(&counter) || !WriteRow(row, reuse) || !EndCatalogWrite(true)) {
        delete table;
        // The catalog's undo removes them too, but it may be unable to
        // write now and be left to the next holder.
        files.Delete(full.Text(), full.Length());
        files.Delete(memo.Text(), memo.Length());
        return 0;
    }
    // Its journal while the create byte holds the name.
    table->OpenJournal(full);
    table->SetIndexesOpen(counter);
    table->SetCatalogRow(reuse > 0 ? reuse : catalog->Data().CurrentRecord());
    EvictTable(name, length);
    tables.Insert(table);
    return 1;
}

int Schema::CreateIndex(const char* tableName, int32_t tableLength, const char* indexName,
                        int32_t indexLength, int unique, const std::vector<IndexColumn>& columns) {
    if (tableLength < 0) tableLength = static_cast<int32_t>(std::strlen(tableName));
    if (indexLength < 0) indexLength = static_cast<int32_t>(std::strlen(indexName));
    // The row, the file and its fill under one hold of the create byte, and
    // the row's journal spent only once the index is full: a creator killed
    // at any point leaves no row naming an index that misses a record.
    if (!LockCreate()) return 0;
    String owner, full;
    int ok = CreateIndexLocked(tableName, tableLength, indexName, indexLength, unique, columns, owner, full);
    int stood = catalog ? EndCatalogWrite(ok) : 0;
    // The row went back after the fill (its journal could not be spent):
    // the full file goes as a failed fill's does.
    if (ok && !stood) {
        String failure(error);
        DeleteIndexFile(owner, full);
        Fail(failure);
    }
    ReleaseCreate();
    return stood;
}

int Schema::CreateIndexLocked(const char* tableName, int32_t tableLength, const char* indexName,
                              int32_t indexLength, int unique, const std::vector<IndexColumn>& columns,
                              String& owner, String& full) {
    String index(indexName, indexLength);
    Table* table = GetTable(tableName, tableLength);
    if (!table) return 0;
    // Every row of the name: a live one refuses, a deleted one of this table
    // is reused.
    String key = Uppered(indexName, indexLength);
    KPZIndexFile& byName = schema2->File();
    int32_t record = 0;
    int found = 0;
    int32_t reuse = 0;
    if (!byName.Find(key.Text(), key.Length(), 1, &record, &found, 1)) return Fail(byName.ErrorText());
    while (found && record > 0) {
        if (!catalog->Data().ReadRecord(record)) return Fail(catalog->Data().ErrorText());
        if (!catalog->Data().Deleted()) return Fail(String("Index '") + index + kSqlAlreadyExists);
        const char* rowTable = fieldTable->Value();
        if (SameNoCase(rowTable, static_cast<int32_t>(std::strlen(rowTable)), table->Name().Text(),
                       table->Name().Length()))
            reuse = record;
        const char* next = nullptr;
        if (!byName.Next(&record, &next, 1)) return Fail(byName.ErrorText());
        if (record < 1 || !next || !key.Equals(next)) break;
    }
    uint32_t flags = unique ? kSQLIndexUnique : 0;
    if (!columns.empty() && !columns[0].ascending) flags |= kSQLIndexDescending;
    String joined;
    auto* made = new Index(table, indexName, indexLength, 0);
    for (size_t i = 0; i < columns.size(); ++i) {
        const IndexColumn& c = columns[i];
        if ((c.ascending != 0) != (columns[0].ascending != 0)) {
            delete made;
            return Fail(String("All columns in an VornSQL index must have the same ordering"));
        }
        XBaseField* field = table->Data().Field(c.name.Text(), c.name.Length());
        if (!field) {
            delete made;
            return Fail(String(kSqlUnknownColumn) + c.name + "'");
        }
        if (field->Kind() == kXBaseCharacter) flags |= kSQLIndexString;
        made->AddColumn(field);
        if (i > 0) joined.AppendChar(':');
        joined.Append(c.name.Text(), c.name.Length());
    }
    delete made;
    made = new Index(table, indexName, indexLength, flags);
    for (const IndexColumn& c : columns)
        made->AddColumn(table->Data().Field(c.name.Text(), c.name.Length()));
    String fileValue;
    if (!PlaceFile(indexName, indexLength, ".vrx", fileValue)) {
        delete made;
        return 0;
    }
    full.Assign(ResolvePath(fileValue.Text(), fileValue.Length()));
    // Index files are made and removed under the create byte, and no live
    // row names this one: a file of the name is what a creator or a DROP
    // INDEX killed before its end left.
    if (files.Exists(full.Text(), full.Length()) && !files.Delete(full.Text(), full.Length())) {
        delete made;
        return Fail(String("Index '") + index + kSqlAlreadyExists);
    }
    if (!made->Create(full.Text(), full.Length(), kSQLOpenCreateNew)) {
        String reason = String(kSqlErrorCreatingSchemaIndex) + made->ErrorText();
        delete made;
        return Fail(files.Exists(full.Text(), full.Length()) ? String("Index '") + index + kSqlAlreadyExists
                                                             : reason);
    }
    // The row goes in first, as the catalog's writes come before the
    // table's locks: a request that writes the table from now on sees it
    // and keeps the new index in step itself; the fill below, under the
    // table's locks, takes every record written before.
    Row row;
    row.type.Assign("I");
    row.table.Assign(table->Name());
    row.index.Assign(index);
    row.file.Assign(fileValue);
    row.columns.Assign(joined);
    char number[24];
    std::snprintf(number, sizeof number, "%u", flags);
    row.flags.Assign(number);
    auto undo = [&](const String& message) {
        delete made;
        files.Delete(full.Text(), full.Length());
        return Fail(message);
    };
    if (!WriteRow(row, reuse)) return undo(error);
    delete made;
    owner.Assign(table->Name());
    // Filled under the table's rebuild lock, from the files as the last
    // rebuild left them: one that listed the new row has put its own copy of
    // the index in place, which the fill finds whole.
    int filled = UnderRebuildLock(owner, [&](Table& fresh) {
        Index index(&fresh, indexName, indexLength, flags);
        for (const IndexColumn& c : columns) {
            XBaseField* field = fresh.Data().Field(c.name.Text(), c.name.Length());
            if (!field) return Fail(String(kSqlUnknownColumn) + c.name + "'");
            index.AddColumn(field);
        }
        if (!index.Open(full.Text(), full.Length())) return Fail(index.ErrorText());
        return FillIndex(fresh, index);
    });
    if (filled > 0) return 1;
    // The row goes back with the catalog's journal, the file here.
    String failure(error);
    DeleteIndexFile(owner, full);
    return Fail(failure);
}

int Schema::FillIndex(Table& table, Index& index) {
    VornSQLTable& data = table.Data();
    int ok = data.LockAll();
    String failure(ok ? "" : data.ErrorText().Text());
    // Marked as half changed until full: a request that opened the index
    // from its row before its creator was killed refuses it rather than
    // reading it short.
    if (ok && !index.File().BeginBatch()) {
        failure.Assign(index.ErrorText());
        ok = 0;
    }
    for (int32_t r = 1; ok && r <= data.RecordCount(); ++r) {
        if (!data.ReadRecord(r)) {
            failure.Assign(data.ErrorText());
            ok = 0;
            break;
        }
        if (data.Deleted()) continue;
        const String& k = index.BuildKey();
        int held = index.Holds(k, r);
        if (held == 1) continue;
        if (held < 0 || !index.File().Insert(r, k.Text(), k.Length())) {
            failure.Assign(index.ErrorText());
            ok = 0;
        }
    }
    if (!index.File().EndBatch() && ok) {
        failure.Assign(index.ErrorText());
        ok = 0;
    }
    data.UnlockAll();
    return ok ? 1 : Fail(failure);
}

int Schema::UnderRebuildLock(const String& tableName, const std::function<int(Table&)>& work) {
    int32_t row = TableRow(tableName.Text(), tableName.Length());
    if (row < 1 || !LockTable(row, TableLock::Rebuild, tableName)) return 0;
    // Opened under the lock: the files of the name now, and no rebuild
    // replaces them before the lock goes.
    std::unique_ptr<Table> table(LoadTable(tableName.Text(), tableName.Length()));
    int ok = 0;
    // A statement a killed writer left half done goes back before anything
    // is read.
    if (table && table->CatalogRow() == row && table->Settle(true) < 0)
        Fail(table->ErrorText());
    else if (table && table->CatalogRow() == row)
        ok = work(*table);
    else if (table)
        Fail(String(kSqlUnknownTable) + tableName + "'");
    table.reset();
    UnlockTable(row);
    return ok;
}

void Schema::DeleteIndexFile(const String& tableName, const String& full) {
    // A rebuild that listed the index before its row went puts its new file
    // in place before this lock is granted; one after it does not list it.
    String path(full);
    if (!UnderRebuildLock(tableName, [&](Table&) { return DeleteFile(path.Text()); })) DeleteFile(path.Text());
}

// --- ALTER TABLE ------------------------------------------------------------------------------

int32_t Schema::CopyFields(VornSQLTable& data, List<XBaseField>& out, const XBaseField* skip) {
    int32_t skipped = -1;
    for (int32_t i = 0; i < data.FieldCount(); ++i) {
        XBaseField* f = data.FieldAt(i);
        if (f == skip) {
            skipped = i;
            continue;
        }
        out.Insert(new XBaseField(nullptr, f->Name(), f->Kind(), f->Length(), f->Decimals()), kListTail);
    }
    return skipped;
}

int Schema::AlterTableAdd(const char* name, int32_t length, const ColumnDefinitionList& columns) {
    if (length < 0) length = static_cast<int32_t>(std::strlen(name));
    String tableName(name, length);
    EvictTable(name, length);
    if (!TableRow(name, length)) return Fail(String("Table '") + tableName + kSqlDoesNotExist);
    return UnderRebuildLock(tableName, [&](Table& locked) {
        Table* table = &locked;
        if (const ColumnDefinition* twice = Duplicate(&table->Data(), columns))
            return Fail(String("A field named '") + twice->name + "' already exists in table '" + tableName + "'");
        List<XBaseField> fields(true);
        bool hasMemo = table->Data().Version() == 0x83;
        CopyFields(table->Data(), fields, nullptr);
        for (int32_t i = 0; i < columns.Count(); ++i)
            if (columns.At(i)->type == kXBaseMemo) hasMemo = true;
        AddColumns(fields, columns);
        return Rebuild(table, fields, hasMemo, -1);
    });
}

int Schema::AlterTableDrop(const char* name, int32_t length, const char* column, int32_t columnLength) {
    if (length < 0) length = static_cast<int32_t>(std::strlen(name));
    if (columnLength < 0) columnLength = static_cast<int32_t>(std::strlen(column));
    String tableName(name, length);
    String columnName(column, columnLength);
    EvictTable(name, length);
    if (!TableRow(name, length)) return Fail(String("Table '") + tableName + kSqlDoesNotExist);
    return UnderRebuildLock(tableName, [&](Table& locked) {
        Table* table = &locked;
        if (!OpenIndexes(table)) return Fail(String("Unable to open indexes for table '") + tableName + "'");
        XBaseField* dropped = table->Data().Field(column, columnLength);
        if (!dropped)
            return Fail(String("A field named '") + columnName + "' does not exist in table '" + tableName + "'");
        for (int32_t i = 0; i < table->IndexCount(); ++i) {
            Index* index = table->IndexAt(i);
            for (int32_t c = 0; c < index->ColumnCount(); ++c)
                if (index->Column(c) == dropped)
                    return Fail(String(kSqlColumnNamed) + columnName + kSqlUsedOnIndex + index->Name() + "'");
        }
        List<XBaseField> fields(true);
        int32_t position = CopyFields(table->Data(), fields, dropped);
        bool hasMemo = false;
        for (XBaseField* f = fields.First(); f; f = fields.Next())
            if (f->Kind() == kXBaseMemo) hasMemo = true;
        table->ClearIndexes();
        return Rebuild(table, fields, hasMemo, position);
    });
}

// --- DROP -------------------------------------------------------------------------------------

int Schema::DropIndex(const char* name, int32_t length) {
    if (length < 0) length = static_cast<int32_t>(std::strlen(name));
    if (!FindIndexRow(name, length))
        return Missing(String("Index name '") + String(name, length) + kSqlDoesNotExist);
    Row row;
    ReadRow(row);
    EvictTable(row.table.Text(), row.table.Length());
    String full(ResolvePath(row.file.Text(), row.file.Length()));
    // The file goes under the same hold of the create byte, after the row
    // stands gone (even when the file cannot), listed before: a dropper
    // killed between leaves it to the next holder of the byte.
    if (!LockCreate()) return 0;
    // The table's row keys the lock its statements hold, found before the
    // index row is made current again.
    int32_t owner = TableRow(row.table.Text(), row.table.Length());
    if (!FindIndexRow(name, length)) {
        Missing(String("Index name '") + String(name, length) + kSqlDoesNotExist);
        return UnlockCreate(false);
    }
    int deleted = catalog->Delete();
    if (!deleted) SetError(catalog->ErrorText());
    if (!EndCatalogWrite(deleted && WriteDropList({full}, owner))) return UnlockCreate(false);
    DeleteIndexFile(row.table, full);
    FinishDrops();
    return UnlockCreate(true);
}

int Schema::DropTable(const char* name, int32_t length) {
    if (length < 0) length = static_cast<int32_t>(std::strlen(name));
    if (!LockCreate()) return 0;
    int ok = DropTableLocked(name, length);
    return UnlockCreate(ok);
}

int Schema::DropTableLocked(const char* name, int32_t length) {
    String tableName(name, length);
    EvictTable(name, length);
    std::vector<String> doomed;
    // Its index rows first.
    String prefix = Uppered((String("I:") + tableName + ":").Text(), -1);
    KPZIndexFile& byKey = schema1->File();
    int32_t record = 0;
    int found = 0;
    if (!byKey.Find(prefix.Text(), prefix.Length(), 0, &record, &found, 1)) return Fail(byKey.ErrorText());
    std::vector<int32_t> rows;
    while (found && record > 0) {
        rows.push_back(record);
        const char* next = nullptr;
        if (!byKey.Next(&record, &next, 1)) return Fail(byKey.ErrorText());
        if (record < 1 || !next ||
            std::strncmp(next, prefix.Text(), static_cast<size_t>(prefix.Length())) != 0)
            break;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!catalog->Data().ReadRecord(rows[i])) {
            return Fail(i == 0 ? String("Schema database is corrupt") : catalog->Data().ErrorText());
        }
        if (catalog->Data().Deleted()) continue;
        Row row;
        ReadRow(row);
        doomed.push_back(ResolvePath(row.file.Text(), row.file.Length()));
        if (!catalog->Delete()) return Fail(catalog->ErrorText());
    }
    int32_t tableRow = 0;
    if (!FindTableRow(name, length, &tableRow))
        return Missing(String("Table '") + tableName + kSqlDoesNotExist);
    Row row;
    ReadRow(row);
    String full(ResolvePath(row.file.Text(), row.file.Length()));
    doomed.push_back(full);
    doomed.push_back(XBaseTable::MemoFileName(full.Text()));
    doomed.push_back(TableJournal::PathFor(full));
    if (!catalog->Delete()) return Fail(catalog->ErrorText());
    // The rows' going stands before any file goes, and the files are listed
    // before it stands: a writer killed later leaves them to the next holder
    // of the create byte, never a row naming a file that is gone.
    if (!WriteDropList(doomed, tableRow) || !EndCatalogWrite(true)) return 0;
    // The files go once the statements that opened the table before its
    // rows went have ended.
    int held = LockTable(tableRow, TableLock::Rebuild, tableName);
    int ok = 1;
    for (size_t i = 0; ok && i < doomed.size(); ++i) ok = DeleteFile(doomed[i].Text());
    // The list goes with them, and whatever an earlier drop left in it.
    if (ok) FinishDrops();
    if (held) UnlockTable(tableRow);
    return ok;
}

} // namespace vorn
