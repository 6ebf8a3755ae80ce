#include "sqllib/store/TableJournal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>

#include "engine/foundation/LittleEndian.h"
#include "engine/foundation/Messages.h"
#include "sqllib/store/VornSQLStore.h"

namespace vorn {

namespace {

// The journal: a 32-byte header (the magic, the statement's nonce, a check
// of both), then records of a 32-byte head (kind, file, offset, length, a
// check of the head, the bytes and the nonce) and their bytes. A record
// written in part, or one of an earlier statement past this one's end,
// fails its check and ends the journal: its table write never happened.
// A file's record names it, and in its offset holds its length when the
// statement began, plus one (0: not known, the file is not cut). A created
// file's record holds its name alone; an undo removes the file. (A build
// that does not know the record skips it, leaving the file as before.)
constexpr uint8_t kMagic[8] = {'V', 'R', 'N', 'J', 'R', 'N', 'L', 1};
constexpr int32_t kHeader = 32;
constexpr int32_t kHead = 32;
constexpr uint32_t kFileRecord = 1;
constexpr uint32_t kBytesRecord = 2;
constexpr uint32_t kCreatedRecord = 3;
// The index header's change counter (KPZIndexFile).
constexpr int64_t kIndexCounterAt = 5;
// Files are opened read and write, made when missing, never cut.
constexpr int32_t kOpenJournal = 7;
constexpr int32_t kOpenRead = 1;
// A spent journal longer than this is cut back to its header: one large
// statement does not leave a large file behind for good, and the usual
// small ones do not pay for growing it again each time.
constexpr int64_t kKeptJournal = 1 << 20;

uint64_t Mix(uint64_t h, const uint8_t* p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    for (; n > 0; --n) h = (h ^ *p++) * 0x100000001B3ull;
    return h ^ (h >> 32);
}

uint64_t NewNonce() {
    static std::atomic<uint64_t> sequence{0};
    uint64_t h = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    h ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 17;
    h += ++sequence * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31)) * 0x94D049BB133111EBull;
    return h ^ (h >> 29) ^ 1;
}

uint64_t HeaderCheck(const uint8_t* header) { return Mix(0x5EED, header, 24); }

uint64_t RecordCheck(uint64_t nonce, const uint8_t* head, const uint8_t* bytes, size_t length) {
    return Mix(Mix(nonce, head, 24), bytes, length);
}

} // namespace

TableJournal::TableJournal(VornSQLFiles* files, const String& path)
    : files(files), path(path), unwritable(String("'") + path + kIsNotOpen) {}

TableJournal::~TableJournal() = default;

String TableJournal::PathFor(const String& dataPath) {
    int32_t dot = -1;
    for (int32_t i = dataPath.Length(); i-- > 0;) {
        char c = dataPath.Text()[i];
        if (c == '/' || c == '\\') break;
        if (c == '.') {
            dot = i;
            break;
        }
    }
    String out(dataPath.Text(), dot < 0 ? dataPath.Length() : dot);
    out.Append(".jnl");
    return out;
}

int TableJournal::Fail(const String& text) {
    error.Assign(text);
    return 0;
}

int TableJournal::Open(bool make) {
    if (writable || (store && !make)) return writable ? 1 : 0;
    // One opened to be read only is opened again to be written.
    store.reset();
    XBaseStore* opened = files->Open(path.Text(), path.Length(), make ? kOpenJournal : kSQLOpenReadWrite);
    writable = opened != nullptr;
    if (!opened) {
        unwritable = String(kErrorOpening) + path + "': " + files->ErrorText();
        // A reader that may not write the table may still learn that no
        // statement is left half done.
        opened = files->Open(path.Text(), path.Length(), kOpenRead);
    }
    store.reset(static_cast<VornSQLStore*>(opened));
    return writable ? 1 : 0;
}

void TableJournal::Begin() {
    for (File& f : attached)
        if (f.store) f.store->SetJournal(nullptr, -1);
    attached.clear();
    saved.clear();
    pending.clear();
    nonce = NewNonce();
    end = 0;
    written = false;
    active = true;
    sync = files->SyncWrites();
}

void TableJournal::Attach(VornSQLStore* target, const String& file, JournaledFile kind) {
    if (!target) return;
    attached.push_back({file, kind, target});
    target->SetJournal(this, static_cast<int32_t>(attached.size()) - 1);
}

void TableJournal::Append(uint32_t kind, uint32_t file, int64_t offset, const uint8_t* bytes, int32_t length) {
    if (!written && pending.empty()) {
        uint8_t header[kHeader] = {};
        std::memcpy(header, kMagic, 8);
        PutU64(header + 8, nonce);
        PutU64(header + 24, HeaderCheck(header));
        pending.append(reinterpret_cast<const char*>(header), kHeader);
    }
    uint8_t head[kHead] = {};
    PutU32(head, kind);
    PutU32(head + 4, file);
    PutU64(head + 8, static_cast<uint64_t>(offset));
    PutU32(head + 16, static_cast<uint32_t>(length));
    PutU64(head + 24, RecordCheck(nonce, head, bytes, static_cast<size_t>(length)));
    pending.append(reinterpret_cast<const char*>(head), kHead);
    if (length > 0) pending.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

int TableJournal::Flush() {
    if (pending.empty()) return 1;
    if (!Open(true)) return Fail(unwritable);
    int64_t at = written ? end : 0;
    int32_t size = static_cast<int32_t>(pending.size());
    if (store->WriteAt(at, pending.data(), size) != size)
        return Fail(String(kErrorWritingTo) + path + "': " + store->ErrorText());
    // Synced, the saved bytes reach the disk before the write that replaces
    // them can.
    if (sync && !store->Sync()) return Fail(String(kErrorWritingTo) + path + "': " + store->ErrorText());
    written = true;
    end = at + size;
    pending.clear();
    return 1;
}

int TableJournal::Save(int32_t id, VornSQLStore* target, int64_t offset, int32_t count) {
    if (!active || count <= 0 || id < 0 || static_cast<size_t>(id) >= attached.size()) return 1;
    File& f = attached[static_cast<size_t>(id)];
    auto key = [id](int64_t block) { return (static_cast<uint64_t>(id) << 48) | static_cast<uint64_t>(block); };
    if (!f.declared) {
        std::vector<uint8_t> name(static_cast<size_t>(f.name.Length()) + 1);
        name[0] = static_cast<uint8_t>(f.kind);
        std::memcpy(name.data() + 1, f.name.Text(), static_cast<size_t>(f.name.Length()));
        // Nothing of the file was written yet: its length is the one to
        // cut it back to.
        int64_t length = target->Length();
        Append(kFileRecord, static_cast<uint32_t>(id), length >= 0 ? length + 1 : 0, name.data(),
               static_cast<int32_t>(name.size()));
        f.declared = true;
        // An index or memo file's header is written with every change: its
        // block goes with the first, in the same write of the journal.
        if (f.kind != JournaledFile::Data && offset >= kBlock && saved.insert(key(0)).second) {
            if (scratch.size() < static_cast<size_t>(kBlock)) scratch.resize(kBlock);
            int32_t got = target->ReadOriginal(0, scratch.data(), kBlock);
            if (got < 0) return Fail(String(kErrorReadingFrom) + f.name + "': " + target->ErrorText());
            if (got < kBlock) f.endBlock = (got + kBlock - 1) / kBlock;
            if (got > 0) Append(kBytesRecord, static_cast<uint32_t>(id), 0, scratch.data(), got);
        }
    }
    int64_t last = (offset + count - 1) / kBlock;
    for (int64_t block = offset / kBlock; block <= last; ++block) {
        if (f.endBlock >= 0 && block >= f.endBlock) break;
        if (!saved.insert(key(block)).second) continue;
        // The run of blocks not saved yet, read in one call.
        int64_t runEnd = block + 1;
        while (runEnd <= last && (f.endBlock < 0 || runEnd < f.endBlock) && saved.insert(key(runEnd)).second)
            ++runEnd;
        int32_t size = static_cast<int32_t>((runEnd - block) * kBlock);
        if (scratch.size() < static_cast<size_t>(size)) scratch.resize(static_cast<size_t>(size));
        int32_t got = target->ReadOriginal(block * kBlock, scratch.data(), size);
        if (got < 0) return Fail(String(kErrorReadingFrom) + f.name + "': " + target->ErrorText());
        if (got < size) f.endBlock = block + (got + kBlock - 1) / kBlock;
        if (got > 0) Append(kBytesRecord, static_cast<uint32_t>(id), block * kBlock, scratch.data(), got);
        block = runEnd - 1;
    }
    return Flush();
}

int TableJournal::Created(const std::vector<String>& made) {
    if (!active) return 1;
    for (const String& file : made)
        Append(kCreatedRecord, 0, 0, reinterpret_cast<const uint8_t*>(file.Text()), file.Length());
    return Flush();
}

void TableJournal::EndStatement() {
    active = false;
    for (File& f : attached)
        if (f.store) f.store->SetJournal(nullptr, -1);
    attached.clear();
    saved.clear();
    pending.clear();
}

int TableJournal::Commit() {
    bool wrote = written;
    // The statement's writes reach the disk before the journal that could
    // undo them is spent.
    for (File& f : attached)
        if (wrote && sync && f.declared && !f.store->Sync()) {
            String failure = String(kErrorWritingTo) + f.name + "': " + f.store->ErrorText();
            EndStatement();
            return Fail(failure);
        }
    EndStatement();
    if (!wrote) return 1;
    written = false;
    return Spend(end);
}

int TableJournal::Spend(int64_t length) {
    static const uint8_t spent[8] = {};
    if (store->WriteAt(0, spent, 8) != 8 || (sync && !store->Sync()))
        return Fail(String(kErrorWritingTo) + path + "': " + store->ErrorText());
    // Cut back or not, the journal is spent.
    if (length > kKeptJournal) store->SetLength(kHeader);
    return 1;
}

int TableJournal::Live() {
    if (!store) {
        if (!files->Exists(path.Text(), path.Length())) return 0;
        Open(false);
        if (!store) return Fail(unwritable) - 1;
    }
    uint8_t header[kHeader];
    int32_t got = store->ReadOriginal(0, header, kHeader);
    if (got < 0) return Fail(String(kErrorReadingFrom) + path + "': " + store->ErrorText()) - 1;
    if (got < kHeader || std::memcmp(header, kMagic, 8) != 0) return 0;
    return GetU64(header + 24) == HeaderCheck(header) ? 1 : 0;
}

int TableJournal::Undo() {
    // Whatever the statement had still to write is not wanted any more. Its
    // own files go back through the handles it wrote them by: their names
    // may lead to other files by now (a database made again).
    std::vector<File> own;
    if (active) own = attached;
    uint64_t ownNonce = nonce;
    EndStatement();
    written = false;
    int live = Live();
    if (live <= 0) return live == 0 ? 1 : 0;
    if (!Open(true)) return Fail(unwritable);
    int64_t length = store->Length();
    if (length < kHeader) return Fail(String(kErrorReadingFrom) + path + "': " + store->ErrorText());
    // Read a window at a time: a journal may be larger than memory allows.
    std::vector<uint8_t> window;
    int64_t windowAt = 0;
    auto bring = [&](int64_t at, size_t count) -> const uint8_t* {
        if (at >= windowAt && at + static_cast<int64_t>(count) <= windowAt + static_cast<int64_t>(window.size()))
            return window.data() + (at - windowAt);
        size_t size = std::max<size_t>(count, size_t{1} << 20);
        size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - at));
        if (size < count) return nullptr;
        window.resize(size);
        windowAt = at;
        for (size_t done = 0; done < size;) {
            int32_t got = store->ReadOriginal(at + static_cast<int64_t>(done), window.data() + done,
                                              static_cast<int32_t>(std::min<size_t>(size - done, 1 << 24)));
            if (got <= 0) {
                window.clear();
                return nullptr;
            }
            done += static_cast<size_t>(got);
        }
        return window.data();
    };
    const uint8_t* header = bring(0, kHeader);
    if (!header) return Fail(String(kErrorReadingFrom) + path + "': " + store->ErrorText());
    uint64_t statement = GetU64(header + 8);
    struct Target {
        std::unique_ptr<VornSQLStore> opened;
        VornSQLStore* store = nullptr;
        JournaledFile kind = JournaledFile::Data;
        String name;
        bool missing = false;
        // The length the statement found (-1: not known).
        int64_t length = -1;
        // An index whose header goes back: the counter it had before.
        bool header = false;
        uint32_t counter = 0;
    };
    std::map<uint32_t, Target> targets;
    std::vector<String> created;
    auto fail = [&](Target& t, const char* what) {
        return Fail(String(what) + t.name + "': " + (t.store ? t.store->ErrorText() : files->ErrorText()));
    };
    int64_t at = kHeader;
    while (at + kHead <= length) {
        const uint8_t* head = bring(at, kHead);
        if (!head) break;
        uint32_t kind = GetU32(head);
        uint32_t id = GetU32(head + 4);
        int64_t offset = static_cast<int64_t>(GetU64(head + 8));
        size_t size = GetU32(head + 16);
        if (static_cast<int64_t>(size) > length - at - kHead) break;
        uint8_t check[kHead];
        std::memcpy(check, head, kHead);
        const uint8_t* bytes = bring(at + kHead, size);
        if (!bytes && size > 0) break;
        if (GetU64(check + 24) != RecordCheck(statement, check, bytes, size)) break;
        at += kHead + static_cast<int64_t>(size);
        if (kind == kFileRecord && size >= 1) {
            Target& t = targets[id];
            t.kind = static_cast<JournaledFile>(bytes[0]);
            t.length = offset - 1;
            t.name.Assign(reinterpret_cast<const char*>(bytes + 1), static_cast<int32_t>(size - 1));
            if (statement == ownNonce && id < own.size() && own[id].store && own[id].name.Equals(t.name.Text())) {
                t.store = own[id].store;
                continue;
            }
            // A file gone since (dropped) has nothing to put back.
            if (!files->Exists(t.name.Text(), t.name.Length())) {
                t.missing = true;
                continue;
            }
            XBaseStore* opened = files->Open(t.name.Text(), t.name.Length(), kSQLOpenReadWrite);
            if (!opened) return fail(t, kErrorOpening);
            t.opened.reset(static_cast<VornSQLStore*>(opened));
            t.store = t.opened.get();
            continue;
        }
        if (kind == kCreatedRecord) {
            created.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<int32_t>(size));
            continue;
        }
        auto found = targets.find(id);
        if (kind != kBytesRecord || found == targets.end() || found->second.missing) continue;
        Target& t = found->second;
        if (t.kind == JournaledFile::Index && offset == 0 && !t.header) {
            uint8_t now[4];
            if (t.store->ReadOriginal(kIndexCounterAt, now, 4) != 4) return fail(t, kErrorReadingFrom);
            t.header = true;
            t.counter = GetU32(now);
        }
        int32_t n = static_cast<int32_t>(size);
        if (t.store->WriteAt(offset, bytes, n) != n) return fail(t, kErrorWritingTo);
    }
    // The counter of an index put back moves past the one the statement
    // reached: pages a walk cached at any counter seen so far are never taken
    // for the ones put back.
    for (auto& [id, t] : targets) {
        if (!t.header) continue;
        uint8_t counter[4];
        if (t.store->ReadOriginal(kIndexCounterAt, counter, 4) != 4) return fail(t, kErrorReadingFrom);
        PutU32(counter, std::max(GetU32(counter), t.counter) + 1);
        if (t.store->WriteAt(kIndexCounterAt, counter, 4) != 4) return fail(t, kErrorWritingTo);
    }
    // What the statement appended goes too: each file has its old length
    // as well as its old bytes.
    for (auto& [id, t] : targets) {
        if (!t.store) continue;
        int64_t now = t.store->Length();
        if (t.length >= 0 && now > t.length && !t.store->SetLength(t.length)) return fail(t, kErrorWritingTo);
        if (sync && !t.store->Sync()) return fail(t, kErrorWritingTo);
    }
    for (const String& name : created)
        if (files->Exists(name.Text(), name.Length()) && !files->Delete(name.Text(), name.Length()))
            return Fail(String(kErrorWritingTo) + name + "': " + files->ErrorText());
    return Spend(length);
}

} // namespace vorn
