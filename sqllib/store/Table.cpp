// Record maintenance: inserts, updates and deletes of one table with every
// index kept in step and UNIQUE enforced.
//
// Every change here runs under the table's write exclusion (a writing
// statement's, or the catalog's create byte for catalog rows): no other
// writer moves a record or an index entry of the table meanwhile, so a
// change never has to find its way again. What a writer killed at any step
// leaves is what the next one finds: a deleted record with some of its keys,
// an entry whose record holds another key now, an index marked as half
// changed (made anew when the next writer begins).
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

// The queued entries of one record, in the order they were queued.
template <class T>
std::vector<std::vector<std::unique_ptr<T>>> TakeGroups(List<T>& queue) {
    std::vector<std::vector<std::unique_ptr<T>>> groups;
    while (T* entry = queue.Remove(kListHead)) {
        if (groups.empty() || groups.back().back()->group != entry->group) groups.emplace_back();
        groups.back().emplace_back(entry);
    }
    return groups;
}

// Back on the queue but the group that failed (put back already), for the
// failed statement's undo: rows applied before it come back too.
template <class T>
void PutBack(List<T>& queue, std::vector<std::vector<std::unique_ptr<T>>>& groups, size_t failed) {
    for (size_t g = 0; g < groups.size(); ++g)
        if (g != failed)
            for (auto& entry : groups[g]) queue.Insert(entry.release(), kListTail);
}

} // namespace

Table::Table(Schema* schema, const char* tableName, int32_t length)
    : schema(schema), name(tableName, length), data(&schema->Files()) {}

Table::~Table() {
    // Queued changes are never dropped, even when the table goes first.
    if (HasPending()) ApplyPending();
    ClearIndexes();
}

void Table::AddIndex(Index* index) {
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
    if (catalog) return RepairMarked();
    writing = true;
    // The record count as the file has it now: another writer appended
    // since this table was last read.
    if (!data.RefreshHeader()) {
        SetError(data.ErrorText());
        return 0;
    }
    // CREATE and DROP INDEX write their catalog row before they wait for
    // the table: the set of indexes is the catalog's of now.
    if (!indexesOpen || indexCounter != counter) {
        if (HasPending()) ApplyPending();
        if (!schema->OpenIndexes(this)) {
            SetError(schema->ErrorText());
            return 0;
        }
    }
    return RepairMarked();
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

int Table::RepairMarked() {
    for (Index* index : order) {
        int marked = index->File().Marked();
        if (marked < 0) {
            SetError(index->ErrorText());
            return 0;
        }
        // Nobody else writes the table: the mark is a writer's that died
        // inside a change, or this one's own failed change.
        if (marked > 0 && !Repair(index)) return 0;
    }
    return 1;
}

int Table::Repair(Index* index) {
    // Every record held: readers of the table finish their batches first,
    // and the keys come from the records as they are.
    if (!data.LockAll()) {
        SetError(data.ErrorText());
        return 0;
    }
    KPZIndexFile& file = index->File();
    bool byBytes = index->KeyedByBytes();
    std::vector<uint8_t> bytes;
    int ok = file.BeginRebuild();
    for (int32_t r = 1; ok && r <= data.RecordCount(); ++r) {
        if (byBytes) {
            ok = data.ReadRecordBytes(r, bytes);
            if (!ok || bytes[0] == '*') continue;
            const String& key = index->KeyOfRecord(bytes.data());
            ok = file.Insert(r, key.Text(), key.Length());
        } else {
            ok = data.ReadRecord(r);
            if (ok && !data.Deleted()) ok = index->InsertKey();
        }
    }
    String failure(ok ? "" : (data.ErrorText().IsEmpty() ? index->ErrorText() : data.ErrorText()).Text());
    // A rebuild that fails leaves the file marked, for the next writer.
    if (!file.EndRebuild(ok) && ok) failure.Assign(index->ErrorText());
    data.UnlockAll();
    if (failure.IsEmpty()) return 1;
    SetError(failure);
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
    // Written deleted, held until its last key is in, then made live: a
    // writer stopped at any step leaves a deleted record, perhaps with some
    // of its keys, which the UNIQUE checks take for no record and a pack
    // drops.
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
    // keys out; an index the failed step left half changed is made anew.
    data.WriteDeletedMark(record, true);
    for (size_t i = 0; i < order.size() && i < done; ++i) {
        const String& key = order[i]->BuildKey();
        order[i]->File().Delete(record, key.Text(), key.Length());
    }
    data.UnlockCurrentRecord();
    RepairAfterFailure();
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
    std::vector<uint8_t> image(data.RecordBytes(), data.RecordBytes() + data.RecordLength());
    if (!data.LockCurrentRecord()) {
        SetError(data.ErrorText());
        return 0;
    }
    // The new unique keys go in before the record changes: a writer stopped
    // before the write leaves an entry the UNIQUE checks take for nobody's,
    // one stopped after leaves the record with every unique key it holds
    // entered, so that no other record can take one.
    std::vector<IndexUpdate*> entered;
    auto withdraw = [&]() {
        for (IndexUpdate* u : entered) u->index->File().Delete(record, u->newKey.Text(), u->newKey.Length());
    };
    for (auto& entry : made) {
        if (catalog || !(entry->index->File().Flags() & kIndexUnique)) continue;
        if (!entry->index->File().Insert(record, entry->newKey.Text(), entry->newKey.Length())) {
            SetError(StepFailure(entry->index, "Updated"));
            withdraw();
            data.UnlockCurrentRecord();
            RepairAfterFailure();
            return 0;
        }
        entry->entered = true;
        entered.push_back(entry.get());
    }
    if (!data.UpdateRecord()) {
        // The record may be written with only the header refresh failing.
        SetError(data.ErrorText());
        data.WriteRecordImage(record, image.data(), true);
        withdraw();
        data.UnlockCurrentRecord();
        RepairAfterFailure();
        return 0;
    }
    data.UnlockCurrentRecord();
    // A row no index follows is queued all the same (an entry without an
    // index), so that a failure later in the statement puts it back too.
    if (made.empty()) {
        made.push_back(std::make_unique<IndexUpdate>());
        made.back()->record = record;
    }
    int32_t group = nextGroup++;
    for (size_t i = 0; i < made.size(); ++i) {
        made[i]->group = group;
        if (i == 0) made[i]->oldRecord = std::move(image);
        updates.Insert(made[i].release(), kListTail);
    }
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
        data.WriteDeletedMark(record, false);
        data.UnlockCurrentRecord();
        return 0;
    }
    data.UnlockCurrentRecord();
    // A deleted catalog row keeps its entries, for a later CREATE to reuse.
    if (catalog) return 1;
    int32_t group = nextGroup++;
    // Without indexes the row is queued by an entry without one, to come
    // back if the statement fails.
    size_t entries = order.empty() ? 1 : order.size();
    for (size_t i = 0; i < entries; ++i) {
        Index* index = order.empty() ? nullptr : order[i];
        auto* entry = new IndexDelete();
        if (index) entry->key.Assign(index->BuildKey());
        entry->index = index;
        entry->record = record;
        entry->group = group;
        deletes.Insert(entry, kListTail);
    }
    return 1;
}

// --- Applying the queues --------------------------------------------------------------------------

namespace {

// Each index held for write over a statement's queued changes, so that its
// header is read and written once, not at every entry. Nothing else is
// locked while it lasts: the failed row is put back after End.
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

// The indexes the queued entries change, in the table's order (the order
// index headers are locked in); none for the catalog, whose rows change
// their entries one at a time.
template <class T>
std::vector<Index*> Touched(const std::vector<Index*>& order, bool catalog,
                            const std::vector<std::vector<std::unique_ptr<T>>>& groups) {
    std::vector<Index*> touched;
    if (catalog) return touched;
    for (Index* index : order) {
        bool used = false;
        for (size_t g = 0; g < groups.size() && !used; ++g)
            for (const auto& entry : groups[g]) used |= entry->index == index;
        if (used) touched.push_back(index);
    }
    return touched;
}

} // namespace

int Table::ApplyDeletes() {
    auto groups = TakeGroups(deletes);
    IndexBatch batch(Touched(order, catalog, groups));
    String failure(batch.Failure());
    size_t failed = groups.size(), done = 0;
    for (size_t g = 0; batch.Begun() && g < groups.size() && failed == groups.size(); ++g) {
        auto& group = groups[g];
        for (done = 0; done < group.size(); ++done) {
            IndexDelete* d = group[done].get();
            // Gone already is what was wanted.
            if (d->index && !d->index->File().Delete(d->record, d->key.Text(), d->key.Length()) &&
                !NotInIndex(d->index))
                break;
        }
        if (done == group.size()) continue;
        failure.Assign(group[done]->index->ErrorText());
        failed = g;
    }
    if (!batch.End() && failure.IsEmpty()) failure.Assign(batch.Failure());
    if (failure.IsEmpty()) return 1;
    SetError(failure);
    if (failed < groups.size()) {
        // The row comes back live with the keys it had.
        auto& group = groups[failed];
        for (size_t i = 0; i < done; ++i) {
            IndexDelete* d = group[i].get();
            if (d->index) d->index->File().Insert(d->record, d->key.Text(), d->key.Length());
        }
        if (data.LockRecord(group[0]->record) > 0) {
            data.WriteDeletedMark(group[0]->record, false);
            data.UnlockRecord(group[0]->record);
        }
    }
    PutBack(deletes, groups, failed);
    RevertPending();
    return 0;
}

void Table::RevertGroup(std::vector<std::unique_ptr<IndexUpdate>>& group) {
    int32_t record = group[0]->record;
    // The old keys go in before the record gets them back, the new ones out
    // after: a writer stopped in between leaves every key the record holds
    // entered.
    for (auto& u : group)
        if (u->index && u->index->Holds(u->oldKey, record) == 0)
            u->index->File().Insert(record, u->oldKey.Text(), u->oldKey.Length());
    if (data.LockRecord(record) > 0) {
        data.WriteRecordImage(record, group[0]->oldRecord.data(), true);
        data.UnlockRecord(record);
    }
    for (auto& u : group)
        if (u->index) u->index->File().Delete(record, u->newKey.Text(), u->newKey.Length());
}

int Table::ApplyUpdates() {
    auto groups = TakeGroups(updates);
    IndexBatch batch(Touched(order, catalog, groups));
    String failure(batch.Failure());
    size_t failed = groups.size();
    for (size_t g = 0; batch.Begun() && g < groups.size() && failed == groups.size(); ++g) {
        auto& group = groups[g];
        for (auto& entry : group) {
            IndexUpdate* u = entry.get();
            if (!u->index) continue;
            KPZIndexFile& file = u->index->File();
            if ((!file.Delete(u->record, u->oldKey.Text(), u->oldKey.Length()) && !NotInIndex(u->index)) ||
                (!u->entered && !file.Insert(u->record, u->newKey.Text(), u->newKey.Length()))) {
                failure.Assign(StepFailure(u->index, "Updated"));
                failed = g;
                break;
            }
        }
    }
    if (!batch.End() && failure.IsEmpty()) failure.Assign(batch.Failure());
    if (failure.IsEmpty()) return 1;
    SetError(failure);
    if (failed < groups.size()) RevertGroup(groups[failed]);
    PutBack(updates, groups, failed);
    RevertPending();
    return 0;
}

int Table::ApplyPending() {
    int deleted = ApplyDeletes();
    int updated = ApplyUpdates();
    return deleted && updated;
}

void Table::RevertPending() {
    // The latest row first: a key an earlier row gave up is free again when
    // that row gets it back.
    auto groups = TakeGroups(updates);
    for (size_t g = groups.size(); g-- > 0;) RevertGroup(groups[g]);
    // Deleted rows come back once every key of theirs is entered.
    auto deleted = TakeGroups(deletes);
    for (auto& group : deleted) {
        int32_t record = group[0]->record;
        for (auto& d : group)
            if (d->index && d->index->Holds(d->key, record) == 0)
                d->index->File().Insert(record, d->key.Text(), d->key.Length());
        if (data.LockRecord(record) > 0) {
            data.WriteDeletedMark(record, false);
            data.UnlockRecord(record);
        }
    }
    RepairAfterFailure();
}

void Table::RepairAfterFailure() {
    // Another process must never meet a live writer's half change as damage:
    // whatever a failed step left marked is made anew before the table's
    // write exclusion goes.
    String failure(error);
    RepairMarked();
    error.Assign(failure);
}

} // namespace vorn
