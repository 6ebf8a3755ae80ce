// Record maintenance: inserts, updates and deletes of one table with every
// index kept in step and UNIQUE enforced.
//
// Every change here runs under the table's write exclusion (a writing
// statement's, or the catalog's create byte for catalog rows): no other
// writer moves a record or an index entry of the table meanwhile, so a
// change never has to find its way again. A statement's writes, and a
// catalog writer's, go through the table's journal (TableJournal): whatever
// stops it, failure, time-out or a kill, its undo puts every byte back, so
// a failed step here only reports.
#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/foundation/Messages.h"
#include "sqllib/store/Schema.h"

namespace vorn {

namespace {

bool NotInIndex(Index* index) {
    return index->ErrorText().Equals(kRecordNotInIndex);
}

// Keys as the index file stores them: cut to the key width less one.
bool SameStoredKey(const String& a, const String& b, int32_t width) {
    int32_t n = a.Length() < width ? a.Length() : width;
    int32_t m = b.Length() < width ? b.Length() : width;
    return n == m && std::memcmp(a.Text(), b.Text(), static_cast<size_t>(n)) == 0;
}

int32_t KeyLimit(Index* index) {
    return index->File().KeyWidth() - 1;
}

// The statement's own message when the index refused a duplicate key, else
// the file's.
String StepFailure(Index* index, const char* statement) {
    if (!index->File().RefusedDuplicate()) return index->ErrorText();
    return String(statement) + " record violates UNIQUE constraint on index '" + index->Name() + "'";
}

} // namespace

Table::Table(Schema* schema, const char* tableName, int32_t length)
    : schema(schema), name(tableName, length), data(&schema->Files()) {}

Table::~Table() {
    // A statement that never ended stands for nothing; outside one, queued
    // changes are never dropped, even when the table goes first.
    if (writing)
        EndWriting(false);
    else if (HasPending())
        ApplyPending();
    ClearIndexes();
}

void Table::AddIndex(Index* index) {
    // Statements and rebuilds hold the table's write byte, shared or
    // exclusively, before they read or change an index: its header needs
    // no lock of its own. The catalog's writers take no such byte.
    index->File().SetLockFree(!catalog);
    indexes.Insert(index);
    order.push_back(index);
}

void Table::ClearIndexes() {
    for (Index* index : order) delete indexes.Remove(index->Name().Text(), index->Name().Length());
    indexes.Clear();
    order.clear();
    indexesOpen = false;
}

// --- A writer's start ------------------------------------------------------------------------------

int Table::BeginWriting(uint32_t counter) {
    writing = true;
    // A statement a killed writer left half done goes back first.
    if (Settle(true) < 0) return 0;
    if (catalog) return BeginJournal();
    // The record count as the file has it now: another writer appended
    // since this table was last read. No writer is in the middle of it.
    if (!data.ReadHeader()) {
        SetError(data.ErrorText());
        return 0;
    }
    // CREATE and DROP INDEX write their catalog row before they wait for
    // the table: the set of indexes is the catalog's of now.
    if (!indexesOpen || indexCounter != counter) {
        updates.Clear();
        deletes.Clear();
        if (!schema->OpenIndexes(this)) {
            SetError(schema->ErrorText());
            return 0;
        }
    }
    // Nobody else writes or reads the table until the statement ends.
    data.SetSoleWriter(true);
    return BeginJournal();
}

int Table::BeginJournal() {
    TableJournal& j = Journal();
    j.Begin();
    j.Attach(static_cast<VornSQLStore*>(data.DataStore()), data.Name(), JournaledFile::Data);
    j.Attach(static_cast<VornSQLStore*>(data.MemoStore()), data.MemoName(), JournaledFile::Memo);
    for (Index* index : order) {
        // The catalog's readers walk its indexes beside its writer: each
        // change of several pages keeps its mark, which tells them to wait
        // for it or, its writer gone, to put the catalog back.
        index->File().SetJournaled(!catalog);
        j.Attach(static_cast<VornSQLStore*>(index->File().Store()), index->File().Name(), JournaledFile::Index);
    }
    return 1;
}

int Table::EndWriting(bool ok) {
    if (!writing) return 1;
    writing = false;
    if (ok && HasPending() && !ApplyPending()) ok = false;
    if (ok && !data.WriteHeaderIfChanged()) {
        SetError(data.ErrorText());
        ok = false;
    }
    data.SetSoleWriter(false);
    if (ok && Journal().Commit()) return 1;
    if (ok) SetError(Journal().ErrorText());
    updates.Clear();
    deletes.Clear();
    // The journal stays live when it cannot be put back: the next holder
    // of the table's write byte tries again before it reads.
    if (!UndoJournal() && error.IsEmpty()) SetError(Journal().ErrorText());
    ForgetReads();
    return 0;
}

int Table::UndoJournal() {
    // The catalog's readers walk its indexes beside its writer: none reads
    // a page while the pages go back.
    std::vector<XBaseStore*> held;
    for (Index* index : order) {
        XBaseStore* store = catalog ? index->File().Store() : nullptr;
        if (store && store->Lock(true, 0, kIndexHeaderSize)) held.push_back(store);
    }
    int ok = Journal().Undo();
    for (XBaseStore* store : held) store->Unlock(0, kIndexHeaderSize);
    return ok;
}

TableJournal& Table::Journal() {
    if (!journal)
        journal = std::make_unique<TableJournal>(
            &schema->Files(), catalog ? schema->CatalogJournalPath() : TableJournal::PathFor(data.Name()));
    return *journal;
}

void Table::OpenJournal(const String& dataPath) {
    journal = std::make_unique<TableJournal>(&schema->Files(), TableJournal::PathFor(dataPath));
    journal->Open(true);
}

int Table::Settle(bool exclusive) {
    int live = Journal().Live();
    if (live < 0) {
        SetError(Journal().ErrorText());
        return -1;
    }
    if (live == 0) return 1;
    if (!exclusive) return 0;
    if (!UndoJournal()) {
        SetError(Journal().ErrorText());
        return -1;
    }
    ForgetReads();
    return 1;
}

void Table::ForgetReads() {
    for (Index* index : order) index->File().DropPages();
    if (data.DataStore()) data.DataStore()->KeepBlocks(false);
    // The count the header has now; a failure shows at the next read. The
    // catalog's is read without its lock, which a pack holds while it
    // waits for tables this request may hold: only the holder of the
    // create byte, here, writes it.
    if (catalog)
        data.ReadHeader();
    else
        data.RefreshHeader();
}

int Table::EnsureIndexes() {
    if (catalog || writing) return 1;
    uint32_t counter = 0;
    if (!schema->CatalogCounter(&counter)) {
        SetError(schema->ErrorText());
        return 0;
    }
    if (indexesOpen && counter == indexCounter) return 1;
    if (HasPending() && !ApplyPending()) return 0;
    if (schema->OpenIndexes(this)) return 1;
    SetError(schema->ErrorText());
    return 0;
}

// --- Keys a stopped writer left ------------------------------------------------------------

int Table::Holder(Index* index, const String& key, int32_t record) {
    // Under the record's lock: bytes this table read ahead before may be
    // old, and the lock drops them.
    int held = data.LockRecord(record);
    int read = held > 0 && data.ReadRecordBytes(record, bytes);
    if (held > 0) data.UnlockRecord(record);
    if (!read) {
        SetError(data.ErrorText());
        return -1;
    }
    if (bytes[0] == '*') return 0;
    if (!index->KeyedByBytes()) return 1;
    return SameStoredKey(index->KeyOfRecord(bytes.data()), key, KeyLimit(index)) ? 1 : 0;
}

int Table::KeyFree(Index* index, const String& key, int32_t self) {
    KPZIndexFile& file = index->File();
    for (;;) {
        int32_t found = 0;
        int equal = 0;
        if (!file.Find(key.Text(), key.Length(), 1, &found, &equal, 1)) {
            SetError(index->ErrorText());
            return -1;
        }
        if (!equal || found < 1) return 1;
        if (found == self) return 2;
        // Deleted catalog rows keep their keys for a later CREATE.
        if (catalog) return 0;
        int live = Holder(index, key, found);
        if (live != 0) return live > 0 ? 0 : -1;
        // A deleted record's entry, or one whose record holds another key
        // now (a writer stopped between its steps, or a row this statement
        // moved whose old entry is still queued to go): nobody's.
        if (!file.Delete(found, key.Text(), key.Length()) && !NotInIndex(index)) {
            SetError(index->ErrorText());
            return -1;
        }
    }
}

// --- Insert ------------------------------------------------------------------------------------

int Table::Insert() {
    if (!EnsureIndexes()) return 0;
    for (Index* index : order) {
        if (!(index->File().Flags() & kIndexUnique)) continue;
        String key(index->BuildKey());
        int free = KeyFree(index, key, 0);
        if (free == 0)
            SetError(String("Inserted record violates UNIQUE constraint on index '") + index->Name() + "'");
        if (free <= 0) return 0;
    }
    if (Journaled()) {
        // The statement's undo takes back whatever of it was written.
        if (!data.AppendRecord()) {
            SetError(data.ErrorText());
            return 0;
        }
        for (Index* index : order) {
            const String& key = index->BuildKey();
            if (!index->File().Insert(data.CurrentRecord(), key.Text(), key.Length())) {
                SetError(StepFailure(index, "Inserted"));
                return 0;
            }
        }
        return 1;
    }
    // Outside a journal (a test's single process): written deleted, held
    // until its last key is in, then made live, so that a failed step
    // leaves a deleted record, which the UNIQUE checks take for no record.
    if (!data.AppendDeletedRecord(true)) {
        SetError(data.ErrorText());
        return 0;
    }
    int32_t record = data.CurrentRecord();
    size_t done = 0;
    for (; done < order.size(); ++done) {
        const String& key = order[done]->BuildKey();
        if (!order[done]->File().Insert(record, key.Text(), key.Length())) break;
    }
    if (done == order.size() && data.SetDeleted(0)) {
        data.UnlockCurrentRecord();
        return 1;
    }
    SetError(done < order.size() ? StepFailure(order[done], "Inserted") : data.ErrorText());
    // Deleted again (making it live may have got as far as its mark), its
    // keys out.
    data.WriteDeletedMark(record, true);
    for (size_t i = 0; i < order.size() && i < done; ++i) {
        const String& key = order[i]->BuildKey();
        order[i]->File().Delete(record, key.Text(), key.Length());
    }
    data.UnlockCurrentRecord();
    return 0;
}

// --- Update ------------------------------------------------------------------------------------

int Table::Update() {
    if (!EnsureIndexes()) return 0;
    int32_t record = data.CurrentRecord();
    std::vector<std::unique_ptr<IndexUpdate>> made;
    for (Index* index : order) {
        String oldKey(index->BuildKey(true));
        String newKey(index->BuildKey(false));
        if (SameStoredKey(oldKey, newKey, KeyLimit(index))) continue;
        if (index->File().Flags() & kIndexUnique) {
            int free = KeyFree(index, newKey, record);
            if (free < 0) return 0;
            if (free == 0) {
                SetError(String("Updated record violates UNIQUE constraint on index '") + index->Name() + "'");
                return 0;
            }
        }
        auto entry = std::make_unique<IndexUpdate>();
        entry->oldKey.Assign(oldKey);
        entry->newKey.Assign(newKey);
        entry->index = index;
        entry->record = record;
        made.push_back(std::move(entry));
    }
    bool journaled = Journaled();
    std::vector<uint8_t> image;
    if (!journaled) image.assign(data.RecordBytes(), data.RecordBytes() + data.RecordLength());
    if (!data.LockCurrentRecord()) {
        SetError(data.ErrorText());
        return 0;
    }
    // The new unique keys go in before the record changes, so that a later
    // row of the statement cannot take one; without a journal, a writer
    // stopped before the write leaves an entry the UNIQUE checks take for
    // nobody's, one stopped after leaves the record with every unique key
    // it holds entered.
    std::vector<IndexUpdate*> entered;
    auto fail = [&](const String& message) {
        SetError(message);
        if (!journaled) {
            if (!image.empty()) data.WriteRecordImage(record, image.data(), true);
            for (IndexUpdate* u : entered) u->index->File().Delete(record, u->newKey.Text(), u->newKey.Length());
        }
        data.UnlockCurrentRecord();
        return 0;
    };
    for (auto& entry : made) {
        if (catalog || !(entry->index->File().Flags() & kIndexUnique)) continue;
        if (!entry->index->File().Insert(record, entry->newKey.Text(), entry->newKey.Length())) {
            image.clear();
            return fail(StepFailure(entry->index, "Updated"));
        }
        entry->entered = true;
        entered.push_back(entry.get());
    }
    // The record may be written with only the header refresh failing.
    if (!data.UpdateRecord()) return fail(data.ErrorText());
    data.UnlockCurrentRecord();
    for (auto& entry : made) updates.Insert(entry.release(), kListTail);
    // Catalog rows change their entries at once.
    return catalog ? ApplyUpdates() : 1;
}

// --- Delete ------------------------------------------------------------------------------------

int Table::Delete() {
    if (!EnsureIndexes()) return 0;
    int32_t record = data.CurrentRecord();
    // Held through the mark and the header.
    if (!data.LockCurrentRecord()) {
        SetError(data.ErrorText());
        return 0;
    }
    if (!data.SetDeleted(1)) {
        // The mark may be written with only the header refresh failing.
        SetError(data.ErrorText());
        if (!Journaled()) data.WriteDeletedMark(record, false);
        data.UnlockCurrentRecord();
        return 0;
    }
    data.UnlockCurrentRecord();
    // A deleted catalog row keeps its entries, for a later CREATE to reuse.
    if (catalog) return 1;
    for (Index* index : order) {
        auto* entry = new IndexDelete();
        entry->key.Assign(index->BuildKey());
        entry->index = index;
        entry->record = record;
        deletes.Insert(entry, kListTail);
    }
    return 1;
}

// --- Applying the queues --------------------------------------------------------------------------

namespace {

// Each index held for write over a statement's queued changes, so that its
// header is read and written once, not at every entry. Nothing else is
// locked while it lasts.
class IndexBatch {
  public:
    explicit IndexBatch(const std::vector<Index*>& indexes) {
        for (Index* index : indexes) {
            if (!index->File().BeginBatch()) {
                failure.Assign(index->ErrorText());
                return;
            }
            begun.push_back(index);
        }
    }
    ~IndexBatch() { End(); }
    IndexBatch(const IndexBatch&) = delete;
    IndexBatch& operator=(const IndexBatch&) = delete;
    bool Begun() const { return failure.IsEmpty(); }
    // Whether every batch ended well; the first failure's message stays.
    bool End() {
        for (Index* index : begun)
            if (!index->File().EndBatch() && failure.IsEmpty()) failure.Assign(index->ErrorText());
        begun.clear();
        return failure.IsEmpty();
    }
    const String& Failure() const { return failure; }

  private:
    std::vector<Index*> begun;
    String failure;
};

// The queued entries, in the order they were queued.
template <class T>
std::vector<std::unique_ptr<T>> TakeQueue(List<T>& queue) {
    std::vector<std::unique_ptr<T>> entries;
    while (T* entry = queue.Remove(kListHead)) entries.emplace_back(entry);
    return entries;
}

// The indexes the queued entries change, in the table's order (the order
// index headers are locked in); none for the catalog, whose rows change
// their entries one at a time.
template <class T>
std::vector<Index*> Touched(const std::vector<Index*>& order, bool catalog,
                            const std::vector<std::unique_ptr<T>>& entries) {
    std::vector<Index*> touched;
    if (catalog) return touched;
    for (Index* index : order)
        if (std::any_of(entries.begin(), entries.end(), [index](const auto& e) { return e->index == index; }))
            touched.push_back(index);
    return touched;
}

} // namespace

int Table::ApplyDeletes() {
    auto entries = TakeQueue(deletes);
    IndexBatch batch(Touched(order, catalog, entries));
    String failure(batch.Failure());
    for (size_t i = 0; batch.Begun() && failure.IsEmpty() && i < entries.size(); ++i) {
        IndexDelete* d = entries[i].get();
        // Gone already is what was wanted.
        if (!d->index->File().Delete(d->record, d->key.Text(), d->key.Length()) && !NotInIndex(d->index))
            failure.Assign(d->index->ErrorText());
    }
    if (!batch.End() && failure.IsEmpty()) failure.Assign(batch.Failure());
    if (failure.IsEmpty()) return 1;
    SetError(failure);
    return 0;
}

int Table::ApplyUpdates() {
    auto entries = TakeQueue(updates);
    IndexBatch batch(Touched(order, catalog, entries));
    String failure(batch.Failure());
    for (size_t i = 0; batch.Begun() && failure.IsEmpty() && i < entries.size(); ++i) {
        IndexUpdate* u = entries[i].get();
        KPZIndexFile& file = u->index->File();
        if ((!file.Delete(u->record, u->oldKey.Text(), u->oldKey.Length()) && !NotInIndex(u->index)) ||
            (!u->entered && !file.Insert(u->record, u->newKey.Text(), u->newKey.Length())))
            failure.Assign(StepFailure(u->index, "Updated"));
    }
    if (!batch.End() && failure.IsEmpty()) failure.Assign(batch.Failure());
    if (failure.IsEmpty()) return 1;
    SetError(failure);
    return 0;
}

int Table::ApplyPending() {
    int deleted = ApplyDeletes();
    int updated = ApplyUpdates();
    return deleted && updated;
}

} // namespace vorn
