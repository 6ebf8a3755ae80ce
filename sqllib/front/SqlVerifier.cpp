#include "sqllib/front/SqlVerifier.h"

#include <algorithm>

// A new role needs its case in Check.
#pragma GCC diagnostic error "-Wswitch"

namespace vorn {

namespace {

using enum SQLRole;
using sql_table::Msg;
using sql_table::Obj;
using sql_table::T1;
using sql_table::T2;

bool IsNumber(int32_t value) { return value >= 0 && value < kSqlMaxOperand; }

// Small cursor and column numbers (all but the widest statements') in the
// Numbers' bits, the others above them. Both are numbers (IsNumber).
uint64_t ColumnKey(int32_t cursor, int32_t column) {
    if (cursor < 4 && column < 64) return static_cast<uint64_t>(column) * 4 + static_cast<uint64_t>(cursor);
    return 256 + ((static_cast<uint64_t>(cursor) << 20) | static_cast<uint64_t>(column));
}

bool Has(const SQLShape& shape, SQLRole role) {
    return shape.operands[0] == role || shape.operands[1] == role || shape.operands[2] == role;
}

// Temporary tables and buckets are named by A, their columns by B: Named
// and Check rely on it.
constexpr bool RolesInPlace() {
    for (int32_t op = 0; op < kSqlOpcodeCount; ++op) {
        const SQLRole* role = SQLShapeOf(op).operands;
        for (int i = 0; i < 3; ++i) {
            bool named = role[i] >= NewTemporary && role[i] <= Bucket;
            bool column = role[i] == Width || role[i] == Within;
            if ((named && i != 0) || (column && (i != 1 || role[0] < NewTemporary || role[0] > Bucket)))
                return false;
        }
    }
    return true;
}
static_assert(RolesInPlace());

// Whether the run goes on at the next instruction never.
constexpr bool Ends(const SQLShape& shape) { return shape.kind == SQLKind::Fails || shape.operands[0] == Goto; }

} // namespace

void SQLVerifier::Numbers::Clear() {
    small[0] = small[1] = small[2] = small[3] = 0;
    large.clear();
}

bool SQLVerifier::Numbers::HasLarge(uint64_t n) const {
    return std::binary_search(large.begin(), large.end(), n);
}

void SQLVerifier::Numbers::AddLarge(uint64_t n) {
    if (large.empty() || large.back() < n) {
        large.push_back(n);
        return;
    }
    auto at = std::lower_bound(large.begin(), large.end(), n);
    if (*at != n) large.insert(at, n);
}

bool SQLVerifier::Refuse(int32_t pc, const char* what) {
    at = pc;
    fault = what;
    return false;
}

inline bool SQLVerifier::Check(const SQLInstruction& in, int32_t pc, SQLRole role, int32_t value) {
    auto number = [&] { return IsNumber(value) || Refuse(pc, "number out of range"); };
    auto target = [&] {
        if (value < 0 || value > end) return Refuse(pc, "jump target outside the program");
        prologue = std::min({prologue, value, pc + 1});
        return true;
    };
    // A cursor, column or result made here: counted, and the last make so far.
    auto made = [&](auto& set, uint64_t key, int32_t& count) {
        if (!number()) return false;
        set.Add(key);
        count = std::max(count, value + 1);
        lastMade = pc;
        return true;
    };
    switch (role) {
    case None:
    case Integer:
        return true;
    case Number:
    case NewTemporary:
    case NewBucket:
        return number();
    case Keys:
        if (value < 0 || value + (in.c != 0 ? 1 : 0) > kSqlMaxKeyParts)
            return Refuse(pc, "keys out of range");
        walked.Add(static_cast<uint64_t>(in.a));
        return true;
    case Kept:
        return (value >= 0 && value <= 2) || Refuse(pc, "values kept neither 0, 1 nor 2");
    case Writing:
        writes |= value != 0;
        return true;
    case NewCursor:
        if (IsNumber(value) && cursors.Has(static_cast<uint64_t>(value))) return Refuse(pc, "cursor opened twice");
        return made(cursors, static_cast<uint64_t>(value), cursorCount);
    case Cursor:
        return (IsNumber(value) && cursors.Has(static_cast<uint64_t>(value))) ||
               Refuse(pc, "cursor not opened before");
    case NewColumn:
        return made(columns, ColumnKey(in.a, value), columnCount);
    case Column:
        return (IsNumber(value) && columns.Has(ColumnKey(in.a, value))) ||
               Refuse(pc, "column not bound before");
    case NewResult:
        return made(results, static_cast<uint64_t>(value), resultCount);
    case Result:
        return (IsNumber(value) && results.Has(static_cast<uint64_t>(value))) ||
               Refuse(pc, "result not made before");
    case Temporary:
    case Bucket:
    case Within:
        // Once every make is known (MadeBeforeUse).
        usesMade = true;
        return true;
    case Width: {
        if (!number()) return false;
        std::vector<Made>& made = SQLShapeOf(in.opcode).operands[0] == NewTemporary ? temporaries : buckets;
        if (static_cast<size_t>(in.a) >= made.size()) made.resize(static_cast<size_t>(in.a) + 1);
        Made& one = made[static_cast<size_t>(in.a)];
        if (one.width >= 0 && one.width != value) return Refuse(pc, "made again with another width");
        if (one.width < 0) one.bit = madeCount++;
        one.width = value;
        return true;
    }
    case Jump:
    case Goto:
        return target();
    case JumpIfSet:
        return value == 0 || target();
    }
    return true;
}

inline bool SQLVerifier::Texts(const SQLInstruction& in, int32_t pc, uint8_t reads) {
    if ((reads & T1) && !(in.text1 && in.length1 >= 0)) return Refuse(pc, "text missing");
    if ((reads & Msg) == Msg && !in.text1[0]) return Refuse(pc, "empty message");
    if ((reads & T2) && !(in.text2 && in.length2 >= 0)) return Refuse(pc, "second text missing");
    return !(reads & Obj) || in.object || Refuse(pc, "object missing");
}

template <SQLKind kind, SQLRole a, SQLRole b, SQLRole c, uint8_t reads>
inline bool SQLVerifier::One(const SQLInstruction& in, int32_t pc) {
    if (!Check(in, pc, a, in.a) || !Check(in, pc, b, in.b) || !Check(in, pc, c, in.c)) return false;
    if (reads && !Texts(in, pc, reads)) return false;
    if (Ends(SQLShape{kind, {a, b, c}, reads})) prologue = std::min(prologue, pc + 1);
    writes |= kind == SQLKind::Writes;
    return true;
}

bool SQLVerifier::Verify(const SQLInstruction* code, int32_t count) {
    fault = nullptr;
    at = -1;
    cursorCount = resultCount = columnCount = madeCount = 0;
    cursors.Clear();
    results.Clear();
    walked.Clear();
    columns.Clear();
    temporaries.clear();
    buckets.clear();
    writes = usesMade = false;
    if (count < 0 || (count > 0 && !code)) return Refuse(-1, "no program");
    // The prologue, which every run passes in order, ends at the first jump
    // target or after the first instruction that may jump or ends the run.
    end = prologue = count;
    lastMade = -1;
    for (int32_t pc = 0; pc < count; ++pc) {
        const SQLInstruction& in = code[pc];
        // Each opcode's case checks the operands its row names (One).
        switch (in.opcode) {
#define VORN_SQL_VERIFY(name, kind, a, b, c, reads)                                                          \
    case name:                                                                                               \
        if (!One<SQLKind::kind, a, b, c, reads>(in, pc)) return false;                                       \
        break;
            VORN_SQL_INSTRUCTIONS(VORN_SQL_VERIFY)
#undef VORN_SQL_VERIFY
        default:
            return Refuse(pc, "opcode outside the set");
        }
    }
    if (lastMade >= prologue) {
        // Uses were checked against what came before them; what made them
        // must also come before the prologue's end.
        for (int32_t pc = prologue;; ++pc) {
            const SQLShape& shape = SQLShapeOf(code[pc].opcode);
            if (Has(shape, NewCursor) || Has(shape, NewColumn) || Has(shape, NewResult))
                return Refuse(pc, "cursor, column or result made after a jump");
        }
    }
    return !usesMade || MadeBeforeUse(code, count);
}

const SQLVerifier::Made* SQLVerifier::Named(const SQLInstruction& in, bool& make) const {
    static const Made none;
    SQLRole role = SQLShapeOf(in.opcode).operands[0];
    make = role == NewTemporary || role == NewBucket;
    if (!make && role != Temporary && role != Bucket) return nullptr;
    const std::vector<Made>& made = role == NewTemporary || role == Temporary ? temporaries : buckets;
    return in.a >= 0 && static_cast<size_t>(in.a) < made.size() ? &made[static_cast<size_t>(in.a)] : &none;
}

bool SQLVerifier::MadeBeforeUse(const SQLInstruction* code, int32_t count) {
    for (int32_t pc = 0; pc < count; ++pc) {
        const SQLInstruction& in = code[pc];
        bool make = false;
        const Made* named = Named(in, make);
        if (!named || make) continue;
        if (named->width < 0) return Refuse(pc, "temporary table or bucket not made before");
        if (SQLShapeOf(in.opcode).operands[1] == Within && (in.b < 0 || in.b >= named->width))
            return Refuse(pc, "column or slot out of range");
    }
    // Blocks start at 0, at jump targets and after an instruction that may jump or ends the run.
    blockOf.assign(static_cast<size_t>(count) + 1, -1);
    blockOf[0] = 0;
    for (int32_t pc = 0; pc < count; ++pc) {
        int32_t target = code[pc].Target();
        if (target >= 0) blockOf[static_cast<size_t>(target)] = 0;
        if (target >= 0 || Ends(SQLShapeOf(code[pc].opcode))) blockOf[static_cast<size_t>(pc) + 1] = 0;
    }
    starts.clear();
    for (int32_t pc = 0; pc < count; ++pc)
        if (blockOf[static_cast<size_t>(pc)] == 0) {
            blockOf[static_cast<size_t>(pc)] = static_cast<int32_t>(starts.size());
            starts.push_back(pc);
        }
    starts.push_back(count);
    int32_t failed = count;
    const char* wanting = nullptr;
    for (int32_t first = 0; first < madeCount; first += 64) MadeOnEveryPath(code, count, first, failed, wanting);
    return failed == count || Refuse(failed, wanting);
}

// The sets after the instruction, where it jumps (jumped) or goes on. Walks
// of cursors name no bit.
void SQLVerifier::Step(const SQLInstruction& in, uint64_t bit, bool jumped, Sets& sets) {
    const SQLShape& shape = SQLShapeOf(in.opcode);
    if (shape.operands[0] == NewTemporary || shape.operands[0] == NewBucket) sets.made |= bit;
    bool walk = shape.kind == SQLKind::First || shape.kind == SQLKind::Next;
    if (shape.kind == SQLKind::Record || (walk && (shape.kind == SQLKind::First) != jumped))
        sets.current |= bit;
    else if (walk || shape.kind == SQLKind::Sorts || shape.operands[0] == NewTemporary ||
             shape.operands[0] == NewBucket)
        sets.current &= ~bit;
}

// The sets on entry to a block are what every block that leads there leaves,
// worked out until nothing changes; then the uses before failed are looked
// at, and failed becomes the first found wanting.
void SQLVerifier::MadeOnEveryPath(const SQLInstruction* code, int32_t count, int32_t first, int32_t& failed,
                                  const char*& wanting) {
    auto bitOf = [&](const SQLInstruction& in) -> uint64_t {
        bool make = false;
        const Made* named = Named(in, make);
        int32_t bit = named ? named->bit - first : -1;
        return bit >= 0 && bit < 64 ? uint64_t{1} << bit : 0;
    };
    size_t blocks = starts.size() - 1;
    // Nothing is made on entry to the program; the other blocks start with
    // all, which meeting their ways in takes away from.
    entry.assign(blocks, Sets{~uint64_t{0}, ~uint64_t{0}});
    entry[0] = Sets{};
    work.assign(1, 0);
    while (!work.empty()) {
        int32_t block = work.back();
        work.pop_back();
        Sets sets = entry[static_cast<size_t>(block)];
        int32_t last = starts[static_cast<size_t>(block) + 1] - 1;
        for (int32_t pc = starts[static_cast<size_t>(block)]; pc < last; ++pc)
            Step(code[pc], bitOf(code[pc]), false, sets);
        auto meet = [&](int32_t pc, bool jumped) {
            if (pc >= count) return;
            Sets out = sets;
            Step(code[last], bitOf(code[last]), jumped, out);
            Sets& in = entry[static_cast<size_t>(blockOf[static_cast<size_t>(pc)])];
            if ((in.made & out.made) == in.made && (in.current & out.current) == in.current) return;
            in.made &= out.made;
            in.current &= out.current;
            work.push_back(blockOf[static_cast<size_t>(pc)]);
        };
        if (!Ends(SQLShapeOf(code[last].opcode))) meet(last + 1, false);
        if (code[last].Target() >= 0) meet(code[last].Target(), true);
    }
    Sets sets;
    for (int32_t pc = 0; pc < failed; ++pc) {
        const SQLInstruction& in = code[pc];
        if (blockOf[static_cast<size_t>(pc)] >= 0) sets = entry[static_cast<size_t>(blockOf[static_cast<size_t>(pc)])];
        uint64_t bit = bitOf(in);
        bool make = false;
        if (Named(in, make) && !make) {
            const char* fault = (sets.made & bit) != bit ? "temporary table or bucket not made before"
                                : SQLShapeOf(in.opcode).operands[1] == Within && (sets.current & bit) != bit
                                    ? "no current record"
                                    : nullptr;
            if (fault) {
                failed = pc;
                wanting = fault;
                return;
            }
        }
        Step(in, bit, false, sets);
    }
}

} // namespace vorn
