// The engine's cursors: the tables a statement opens (a writing one's all
// before its first step, in one order), the keys of an index search, the walk
// over rows, and the shared holds of the index files that reading walks take.
#include "sqllib/engine/SqlEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "database/format/KPZIndexKeys.h"
#include "engine/foundation/Hash.h"
#include "engine/foundation/Messages.h"
#include "sqllib/front/SqlMessages.h"

namespace vorn {

int SQLEngine::OpenForWriting() {
    ReleaseTables();
    // Every table the statement opens, in one order (by name) for every
    // statement, each held against rebuilds until the statement ends, the
    // one it writes also against every other writer: two statements never
    // wait for each other's tables with a rebuild between.
    std::vector<int32_t> order;
    for (int32_t i = 0; i < count; ++i) {
        const SQLInstruction& in = code[i];
        if (in.opcode == SQL_Cursor_Open) order.push_back(i);
    }
    auto upper = [&](int32_t i) {
        String name(code[i].text1, code[i].length1);
        name.ToUpper();
        return name;
    };
    std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
        String a = upper(x), b = upper(y);
        int32_t n = std::min(a.Length(), b.Length());
        int c = std::memcmp(a.Text(), b.Text(), static_cast<size_t>(n));
        return c != 0 ? c < 0 : a.Length() < b.Length();
    });
    for (size_t k = 0; k < order.size(); ++k) {
        const SQLInstruction& in = code[order[k]];
        if (CursorOpen(in) < 0) return -1;
        if (static_cast<size_t>(in.a) >= opened.size()) opened.resize(static_cast<size_t>(in.a) + 1, false);
        opened[static_cast<size_t>(in.a)] = true;
        if (k > 0 && upper(order[k - 1]).EqualsNoCase(in.text1, in.length1)) continue;
        // One lock for every cursor of the table: a write lock when any of
        // them writes it.
        bool writes = false;
        for (size_t j = k; j < order.size() && upper(order[j]).EqualsNoCase(in.text1, in.length1); ++j)
            writes |= code[order[j]].b != 0;
        Table* table = CursorAt(in.a)->table;
        TableLock kind = writes ? TableLock::Write : TableLock::Statement;
        if (!schema->LockTable(table->CatalogRow(), kind, table->Data().Name())) return Error(schema->ErrorText());
        tableLocks.push_back(table->CatalogRow());
        // A table it only reads is held against its writers too, so that
        // it reads no statement that may still fail; one a killed writer
        // left half done is put back first, before any later table is held.
        while (!writes) {
            if (!schema->HoldWriteByte(table->CatalogRow(), table->Data().Name())) return Error(schema->ErrorText());
            readLocks.push_back(table->CatalogRow());
            int settled = table->Settle(false);
            if (settled > 0) break;
            schema->ReleaseWriteByte(table->CatalogRow());
            readLocks.pop_back();
            if (settled < 0) return Error(table->ErrorText());
            if (!schema->SettleTable(table)) return Error(schema->ErrorText());
        }
    }
    // Held, no rebuild can replace a table's files any more: a table opened
    // before the catalog last changed is opened again, once. The counter
    // moves before a rebuild renames, so an unchanged counter means the
    // files opened are those of the names.
    uint32_t counter = 0;
    if (!schema->CatalogCounter(&counter)) return Error(schema->ErrorText());
    for (size_t k = 0; k < order.size(); ++k) {
        const SQLInstruction& in = code[order[k]];
        SQLCursor* cursor = CursorAt(in.a);
        if (cursor->openedAt != counter) {
            int32_t row = cursor->table->CatalogRow();
            Table* table = schema->LoadTable(in.text1, in.length1);
            if (!table)
                return Error(String(kSqlNoCursor) + String(in.text1, in.length1) + "': " + schema->ErrorText());
            // Dropped and made again as another row meanwhile: its lock is not the one held.
            if (table->CatalogRow() != row) {
                delete table;
                return Error(String(kSqlNoCursor) + String(in.text1, in.length1) + "': " + kFileRemovedOrReplaced);
            }
            Store(cursors, in.a, std::make_unique<SQLCursor>(schema, table, in.b != 0, false, counter));
            cursor = CursorAt(in.a);
        }
        if (in.b != 0) {
            if (!cursor->table->BeginWriting(counter)) return Error(cursor->table->ErrorText());
            cursor->reused = false; // its header was just read
        } else if (WalksIndex(in.a) && !cursor->table->IndexesOpen() && !schema->OpenIndexes(cursor->table)) {
            return Error(schema->ErrorText());
        }
    }
    return 1;
}

void SQLEngine::ReleaseTables() {
    for (int32_t row : readLocks) schema->ReleaseWriteByte(row);
    readLocks.clear();
    for (auto it = tableLocks.rbegin(); it != tableLocks.rend(); ++it) schema->UnlockTable(*it);
    tableLocks.clear();
}

int SQLEngine::CursorOpen(const SQLInstruction& in) {
    // Opened (and held) before the statement's first step.
    if (static_cast<size_t>(in.a) < opened.size() && opened[static_cast<size_t>(in.a)]) {
        opened[static_cast<size_t>(in.a)] = false;
        if (CursorAt(in.a)) return kNext;
    }
    // Reading the catalog may wait for its header, which a pack holds while
    // it waits for index locks.
    ReleaseHolds();
    // The indexes of a walk open with the data file, at one counter: opened
    // later, a rebuild in between would pair new record numbers with the
    // old records.
    bool indexed = in.b != 0 || WalksIndex(in.a);
    uint32_t counter = 0;
    Table* table = nullptr;
    bool reused = false;
    for (int attempt = 0;; ++attempt) {
        // The statement's counter first; a table read again reads it afresh.
        if ((attempt > 0 || !catalog.StatementCounter(&counter)) && !schema->CatalogCounter(&counter))
            return Error(schema->ErrorText());
        table = schema->TakeIdleTable(in.text1, in.length1, counter);
        reused = table != nullptr;
        if (!table) table = schema->LoadTable(in.text1, in.length1);
        if (!table)
            return Error(String(kSqlNoCursor) + String(in.text1, in.length1) +
                         "': " + schema->ErrorText());
        if (indexed && !table->IndexesOpen() && !schema->OpenIndexes(table)) {
            delete table;
            return Error(schema->ErrorText());
        }
        // Indexes opened at a later counter than the data file: a rebuild
        // may have put new files in place between the two, and a walk of
        // new entries over old records would miss rows or find others.
        // Read again. A writing statement holds its tables before its
        // first step and then learns from the counter whether anything
        // changed since its compile.
        if (!indexed || !readOnly || table->IndexCounter() == counter) break;
        delete table;
        table = nullptr;
        if (attempt > 0) {
            // Rebuilds keep coming: opened while no rebuild can replace it.
            reused = false;
            table = OpenSteady(in.text1, in.length1, counter);
            if (!table) return -1;
            break;
        }
    }
    Store(cursors, in.a, std::make_unique<SQLCursor>(schema, table, in.b != 0, reused, counter));
    return kNext;
}

Table* SQLEngine::OpenSteady(const char* name, int32_t length, uint32_t& counter) {
    String shown(name, length);
    int32_t row = schema->TableRow(name, length);
    if (row < 1) {
        Error(String(kSqlNoCursor) + shown + "': " + schema->ErrorText());
        return nullptr;
    }
    // Held, no rebuild replaces the files meanwhile: the indexes are those
    // of the records opened.
    if (!schema->LockTable(row, TableLock::Statement, shown)) {
        Error(schema->ErrorText());
        return nullptr;
    }
    Table* table = schema->LoadTable(name, length);
    bool ok = table && schema->OpenIndexes(table);
    String failure(schema->ErrorText());
    schema->UnlockTable(row);
    if (ok) {
        counter = table->IndexCounter();
        return table;
    }
    delete table;
    Error(String(kSqlNoCursor) + shown + "': " + failure);
    return nullptr;
}

int SQLEngine::CursorIndex(const SQLInstruction& in) {
    SQLCursor* cursor = CursorAt(in.a);
    Table* table = cursor->table;
    Index* index = table->FindIndex(in.text1, in.length1);
    if (!index && !table->IndexesOpen()) {
        // The catalog's header may be waited for: no hold meanwhile.
        ReleaseHolds();
        if (!schema->OpenIndexes(table)) return Error(schema->ErrorText());
        // Newer than the records a reader has open: their numbers differ.
        if (!cursor->writing && table->IndexCounter() != cursor->openedAt)
            return Error(String(kSqlNoCursor) + table->Name() +
                         "': " + kFileRemovedOrReplaced);
        index = table->FindIndex(in.text1, in.length1);
    }
    if (!index) return Error(String("Index '") + String(in.text1, in.length1) + kSqlDoesNotExist);
    int32_t columns = index->ColumnCount();
    int32_t keys = in.b;
    bool range = in.c != 0;
    // The index is the catalog's: its columns are known only now.
    if (keys > columns || (range && keys >= columns)) return Invalid();
    int32_t popping = keys + (range ? 1 : 0);
    if (depth < popping) return Error(kStackUnderflow);
    // Values were pushed in index-column order: the top one is the last key
    // column's, the range start lies below the keys.
    Entry* values = &stack[depth - popping];
    char scratch[480];
    auto part = [&](String& out, int32_t column, Entry& value, bool* usable) {
        XBaseField* field = index->Column(column);
        if (field->Kind() == kXBaseLogical) {
            out.AppendChar(EntryBoolean(value) ? 'T' : 'F');
            return;
        }
        int32_t length = 0;
        const char* text = nullptr;
        char number[480];
        if (field->Kind() == kXBaseNumeric) {
            int error = 0;
            double x = EntryDouble(value, &error);
            if (usable) *usable = !error && !std::isnan(x) && x >= 0;
            if (!error && std::isfinite(x)) {
                if (x == 0) x = 0.0; // no "-0" key
                length = SQLFormatDouble(x, field->Decimals() > 0 ? field->Decimals() : 0, number);
                text = number;
            } else {
                text = EntryText(value, length, scratch);
            }
            for (int32_t pad = field->Length() - length; pad > 0; --pad) out.AppendChar('0');
        } else {
            text = EntryText(value, length, scratch);
        }
        out.Append(text, length);
    };
    cursor->index = index;
    cursor->key1.Assign("", 0);
    cursor->complete1 = columns == keys;
    for (int32_t k = 0; k < keys; ++k) {
        if (k > 0) cursor->key1.AppendChar(':');
        part(cursor->key1, k, values[range ? k + 1 : k], nullptr);
    }
    if (!cursor->complete1 && keys > 0) cursor->key1.AppendChar(':');
    cursor->key1.ToUpper();
    cursor->range = false;
    if (range) {
        bool usable = true;
        cursor->key2.Assign(cursor->key1);
        part(cursor->key2, keys, values[0], &usable);
        cursor->complete2 = columns == keys + 1;
        if (!cursor->complete2) cursor->key2.AppendChar(':');
        cursor->key2.ToUpper();
        // A start that is no number of at least 0 is not where its rows begin
        // in the index: the walk starts at the key's first entry instead.
        cursor->range = usable || index->Column(keys)->Kind() != kXBaseNumeric;
    }
    for (int32_t i = 0; i < popping; ++i) Drop(stack[--depth]);
    // Keys longer than the index keeps are compared as it keeps them.
    int32_t width = index->File().KeyWidth() - 1;
    if (width > 0 && cursor->key1.Length() > width) cursor->key1.Assign(String(cursor->key1.Text(), width));
    if (width > 0 && cursor->key2.Length() > width) cursor->key2.Assign(String(cursor->key2.Text(), width));
    return kNext;
}

[[gnu::always_inline]] inline bool SQLEngine::ReadWalked(SQLCursor* cursor, int32_t record, bool& live) {
    live = false;
    if (record < 1 || record > cursor->limit) return true;
    if (++steps % kSleepInterval == 0 && Stopped()) return false;
    VornSQLTable& data = cursor->table->Data();
    // Whole, as one statement left it: no writer of the table runs under
    // the batch's hold, nor beside a writing statement, which holds every
    // table it reads.
    if (readOnly && !HoldTable(*cursor->table)) {
        Error(cursor->table->ErrorText());
        return false;
    }
    if (!data.ReadRecord(record)) {
        Error(data.ErrorText());
        return false;
    }
    live = !data.Deleted();
    return true;
}

namespace {

// FNV-1a of a key as the index stores it.
uint64_t KeyHash(const char* key, int32_t length) {
    uint64_t h = 14695981039346656037ull;
    for (int32_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(key[i])) * 1099511628211ull;
    return h;
}

} // namespace

[[gnu::always_inline]] inline int SQLEngine::Reach(SQLCursor* cursor, int32_t record, bool& row) {
    bool live = false;
    if (!ReadWalked(cursor, record, live)) return -1;
    if (!live) return 0;
    cursor->record = record;
    row = true;
    return 1;
}

[[gnu::always_inline]] inline int SQLEngine::IndexStep(SQLCursor* cursor, bool first, bool& row) {
    Index* index = cursor->index;
    KPZIndexFile& file = index->File();
    uint32_t flags = file.Flags();
    bool keyed = !cursor->key1.IsEmpty();
    auto matches = [&](const char* key) {
        if (!keyed) return true;
        if (!key) return false;
        int32_t length = static_cast<int32_t>(strnlen(key, static_cast<size_t>(file.KeyWidth())));
        return CompareKeys(cursor->key1.Text(), cursor->key1.Length(), key, length, cursor->complete1 ? 1 : 0,
                           flags) == 0;
    };
    int32_t record = 0;
    const char* key = nullptr;
    // Where the walk begins: the first entry of its keys.
    auto begin = [&]() {
        int found = 0;
        key = nullptr;
        if (cursor->range) {
            if (!file.Find(cursor->key2.Text(), cursor->key2.Length(), cursor->complete2 ? 1 : 0, &record, &found, 1))
                return false;
            if (!found && !file.Next(&record, &key, 1)) return false;
            if (!found && record && !matches(key)) record = 0;
        } else if (keyed) {
            if (!file.Find(cursor->key1.Text(), cursor->key1.Length(), cursor->complete1 ? 1 : 0, &record, &found,
                           1))
                return false;
            if (!found) record = 0;
        } else if (!file.First(&record, 1)) {
            return false;
        }
        return true;
    };
    if (!cursor->writing && readOnly) {
        // A reading statement walks the index itself, a batch of rows under
        // one hold at a time.
        if (!Hold(*index)) return kWalkFailed;
        if (first) {
            if (!begin()) return kWalkFailed;
        } else {
            if (cursor->atEnd) return 0;
            if (!file.Next(&record, &key, 1)) return kWalkFailed;
            if (record && !matches(key)) record = 0;
        }
        while (record != 0) {
            int reached = Reach(cursor, record, row);
            if (reached != 0) return reached < 0 ? -1 : 0;
            if (!file.Next(&record, &key, 1)) return kWalkFailed;
            if (record && !matches(key)) record = 0;
        }
        return 0;
    }
    // A writing statement takes the entries of its keys at the walk's first
    // step, under one hold of the index, and then reads their records by
    // number: its own changes never move the walk, and it meets each row
    // once.
    int32_t width = file.KeyWidth() - 1;
    if (first) {
        cursor->entries.clear();
        cursor->nextEntry = 0;
        if (!file.HoldShared()) return kWalkFailed;
        bool ok = begin();
        String standing;
        if (ok && record && !key) {
            file.StandingEntry(standing);
            key = standing.Text();
        }
        while (ok && record) {
            cursor->entries.push_back(
                {record, KeyHash(key, static_cast<int32_t>(strnlen(key, static_cast<size_t>(width))))});
            ok = file.Next(&record, &key, 1);
            if (ok && record && !matches(key)) record = 0;
        }
        file.ReleaseHold();
        if (!ok) return kWalkFailed;
    } else if (cursor->atEnd) {
        return 0;
    }
    while (cursor->nextEntry < cursor->entries.size()) {
        const SQLCursor::Entry& entry = cursor->entries[cursor->nextEntry++];
        bool live = false;
        if (!ReadWalked(cursor, entry.record, live)) return -1;
        if (!live) continue;
        // Another request changed the record since its entry was taken:
        // it is no longer a row of these keys.
        const String& now = index->BuildKey(false);
        if (KeyHash(now.Text(), std::min(now.Length(), width)) != entry.key) continue;
        cursor->record = entry.record;
        row = true;
        return 0;
    }
    return 0;
}

int SQLEngine::CursorStep(SQLCursor* cursor, bool first, bool& row) {
    row = false;
    VornSQLTable& data = cursor->table->Data();
    if (first && readOnly) {
        // Other requests may have appended since the table was read, or a
        // killed writer's statement gone back: the header is read under the
        // batch's hold, which no writer of the table passes.
        if (!HoldTable(*cursor->table)) return Error(cursor->table->ErrorText());
        if (!data.ReadHeader()) return Error(data.ErrorText());
        cursor->reused = false;
    } else if (first && cursor->reused) {
        // Other requests may have appended since the table was last read.
        // No index lock is held while the header is waited for: a rebuild
        // holds the header while it waits for the index locks.
        ReleaseHolds();
        if (!data.RefreshHeader()) return Error(data.ErrorText());
        cursor->reused = false;
    }
    if (first) {
        cursor->limit = data.RecordCount();
        // A statement that changes nothing reads its records through pages
        // kept until it ends.
        if (readOnly && data.DataStore()) data.DataStore()->KeepBlocks(true);
    }
    if (!cursor->index) {
        int32_t record = first ? 1 : cursor->record + 1;
        for (; record <= cursor->limit; ++record) {
            int reached = Reach(cursor, record, row);
            if (reached != 0) return reached < 0 ? -1 : 0;
        }
        cursor->record = cursor->limit;
        return 0;
    }
    int step = IndexStep(cursor, first, row);
    return step == kWalkFailed ? Error(cursor->index->File().ErrorText()) : step;
}

// ---- Holds of index files -------------------------------------------------------------------------

bool SQLEngine::HoldsExpired() {
    // The clock every 16 steps (a step of a join's inner walk takes a few
    // microseconds), and whenever a hold begins.
    return (!holds.empty() || !tableHolds.empty()) && ++holdSteps % 16 == 0 &&
           NowMicroseconds() - holdSince > kHoldMicroseconds;
}

namespace {

// Whether table name a comes after b in the order writing statements lock
// tables in (upper case, shorter first on a tie).
bool NameAfter(const String& a, const String& b) {
    int32_t n = std::min(a.Length(), b.Length());
    for (int32_t i = 0; i < n; ++i) {
        unsigned char x = AsciiUpper(static_cast<unsigned char>(a.Text()[i]));
        unsigned char y = AsciiUpper(static_cast<unsigned char>(b.Text()[i]));
        if (x != y) return x > y;
    }
    return a.Length() > b.Length();
}

} // namespace

bool SQLEngine::HoldTable(Table& table) {
    if (HoldsExpired()) ReleaseHolds();
    if (table.ReadHeld()) return true;
    // The write bytes come before every index header: index holds taken
    // already are given back first, and their walks take them again. They
    // are taken in the order of the tables' names, as writing statements
    // take theirs: one that comes before a table held waits only once the
    // holds are given back.
    if (!holds.empty()) {
        for (Index* index : holds) index->File().ReleaseHold();
        holds.clear();
    }
    for (Table* held : tableHolds)
        if (NameAfter(held->Name(), table.Name())) {
            ReleaseHolds();
            break;
        }
    for (;;) {
        if (!schema->HoldWriteByte(table.CatalogRow(), table.Data().Name())) {
            table.SetError(schema->ErrorText());
            return false;
        }
        int settled = table.Settle(false);
        if (settled > 0) break;
        schema->ReleaseWriteByte(table.CatalogRow());
        if (settled < 0) return false;
        // A killed writer's statement, half done: put back with nothing held.
        ReleaseHolds();
        if (!schema->SettleTable(&table)) {
            table.SetError(schema->ErrorText());
            return false;
        }
    }
    table.SetReadHeld(true);
    if (tableHolds.empty()) {
        holdSince = NowMicroseconds();
        holdSteps = 0;
    }
    tableHolds.push_back(&table);
    return true;
}

bool SQLEngine::Hold(Index& index) {
    if (!readOnly || !view) return true;
    if (HoldsExpired()) ReleaseHolds();
    KPZIndexFile& file = index.File();
    if (file.Held()) return true;
    Table& table = *index.Owner();
    if (!table.ReadHeld() && !HoldTable(table)) {
        file.SetError(table.ErrorText());
        return false;
    }
    // A rebuild holds the indexes before this one while it waits for the
    // later ones: waiting here with a later one held (a join walking its
    // outer table by a later index) would wait for each other until the
    // time-out. Their walks take them again. The same index through another
    // cursor is the same key: shared holds of one file never wait for each
    // other.
    const String& order = index.LockOrder();
    for (Index* held : holds) {
        const String& other = held->LockOrder();
        int32_t n = std::min(other.Length(), order.Length());
        int c = std::memcmp(other.Text(), order.Text(), static_cast<size_t>(n));
        if (c > 0 || (c == 0 && other.Length() > order.Length())) {
            ReleaseHolds();
            break;
        }
    }
    // Refused (after the wait) or unreadable: the message is the walk's.
    if (!file.HoldShared()) return false;
    holds.push_back(&index);
    return true;
}

void SQLEngine::ReleaseHolds() {
    for (Index* index : holds) index->File().ReleaseHold();
    holds.clear();
    for (Table* table : tableHolds) {
        schema->ReleaseWriteByte(table->CatalogRow());
        table->SetReadHeld(false);
    }
    tableHolds.clear();
}

bool SQLEngine::WalksIndex(int32_t cursor) const { return verifier.WalksIndex(cursor); }

} // namespace vorn
