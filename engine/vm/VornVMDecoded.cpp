#include "engine/vm/VornVMDecoded.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "engine/foundation/LittleEndian.h"
#include "engine/program/Dictionary.h"
#include "engine/program/InstructionSet.h"

namespace vorn {

namespace {

// The first word's kind: the words' kinds follow the interpreter's own in
// the table's order.
constexpr uint16_t kFirstWordKind = kDecodedKindCount - kInstructionCount;

// When a conditional jump jumps: bit 0, 1, 2 for a comparison result below,
// equal to or above 0. 0 for any other word.
constexpr uint8_t JumpWhen(uint16_t word) {
    return static_cast<uint8_t>(JumpTakes(word, -1) | JumpTakes(word, 0) << 1 | JumpTakes(word, 1) << 2);
}

bool IsVariable(const DecodedOperand& o) {
    return o.kind == DecodedOperand::kLocal || o.kind == DecodedOperand::kGlobal;
}

bool SameVariable(const DecodedOperand& a, const DecodedOperand& b) {
    return IsVariable(a) && a.kind == b.kind && a.entry == b.entry;
}

DecodedOperand Operand(uint8_t kind, int32_t entry) {
    DecodedOperand o{};
    o.kind = kind;
    o.entry = entry;
    return o;
}

const char kDecodedAttachment = 0;

// One word of a fused run's composition: which words it takes (a word of
// the table, a push of some operands, a pop, ...) and which of the run's
// operands (x, y, z, w) a push or pop gives.
enum class Takes : uint8_t {
    kWord,       // the word, whatever its kind
    kOwn,        // the word with its own fast path (a global within the limit)
    kJump,       // any conditional jump to an op of the form
    kArith,      // add, sub or mul: the run's operation
    kPush,       // a push of any operand
    kNumber,     // a push of anything but a text
    kHeld,       // a push of a local or a number
    kVariable,   // a push of a variable
    kIndex,      // a push of an integer or a variable
    kPop,        // a pop into a variable
    kPopGlobal,  // a pop into a global
    kPopLocal,   // a pop into a local
    kSame,       // a pop into the first push's variable (given as the part's operand, when not x)
    kSameGlobal, // the word, naming the first word's global
    kLocal,      // a push of a local
    kGlobal,     // a push of a global
    kSamePush,   // a push of the first push's variable
    kPushPopped  // a push of the local the run's pop stores into (z)
};
struct Part {
    Takes takes;
    uint16_t word;
    uint8_t operand; // 0..3: x, y, z, w
};
// What a run's op keeps: kWords, nothing (a pair: its words read their own
// operands); the others the run's operands in a record, and kCall the
// callee's slot (the op after the call must be a word: the call returns
// there), kHighestLocal the highest entry of its locals, kAccumulates
// whether w is x.
enum class Keeps : uint8_t { kWords, kRun, kCall, kHighestLocal, kAccumulates };
// The words of a fused kind: span is the words the run takes (the jump of a
// loop's step is the op after it).
struct Composition {
    uint8_t span = 0; // 0: none
    Keeps keeps = Keeps::kWords;
    uint8_t count = 0;
    Part parts[8] = {};
};
constexpr Composition Of(uint8_t span, Keeps keeps, std::initializer_list<Part> parts) {
    Composition c{span, keeps, static_cast<uint8_t>(parts.size()), {}};
    for (size_t k = 0; k < parts.size(); ++k) c.parts[k] = parts.begin()[k];
    return c;
}
constexpr Part W(uint16_t word) {
    return {Takes::kWord, word, 0};
}
constexpr Part Own(uint16_t word) {
    return {Takes::kOwn, word, 0};
}
constexpr Part SameGlobal(uint16_t word) {
    return {Takes::kSameGlobal, word, 0};
}
constexpr Part Is(Takes takes, uint8_t operand = 0) {
    return {takes, 0, operand};
}

// The fused kinds in the table's order, each with its compositions.
struct FusedKind {
    uint16_t kind;
    Composition forms[2];
};
constexpr FusedKind kFusedKinds[] = {
#define VORN_FUSED_ROW(kind, step, ...) {kDecoded##kind, {__VA_ARGS__}},
    VORN_FUSED_KINDS(VORN_FUSED_ROW)
#undef VORN_FUSED_ROW
};

} // namespace

// The ops of a segment as they are decoded and fused, with their constants
// and records, before they are put into the form's block.
class DecodedSegment::Builder {
  public:
    Builder(const uint8_t* code, int32_t length, Dictionary* pool);

    std::vector<DecodedOp> ops;
    // Per op: what a push word pushes as a constant (a resolved text, a
    // double), and its double immediates.
    std::vector<DecodedOperand> constants;
    std::vector<double> bDoubles;
    // Per op: its run's index in runs, or -1; a jump's target op, or -1.
    std::vector<int32_t> runOf;
    std::vector<int32_t> targetOf;
    std::vector<DecodedRun> runs;
    std::vector<uint64_t> starts;
    std::vector<int32_t> ranks;
    int32_t globals = 0;

    // The op index at an offset, or -1.
    int32_t IndexAt(int64_t pc) const {
        if (pc < 0 || pc > length) return -1;
        const uint64_t bits = starts[static_cast<size_t>(pc >> 6)];
        const uint64_t bit = uint64_t{1} << (pc & 63);
        if (!(bits & bit)) return -1;
        return ranks[static_cast<size_t>(pc >> 6)] + CountBits(bits & (bit - 1));
    }

  private:
    void Decode(const uint8_t* code, Dictionary* pool);
    void NameGlobals(DecodedOp* op, const InstructionInfo& info);
    void Index();
    void Link();
    void Fuse();
    bool FuseAt(size_t i);
    bool Compose(size_t i, uint16_t kind, const Composition& c);
    bool Matches(size_t i, const Part& part, DecodedRun* run) const;
    bool PushOperand(size_t i, DecodedOperand* out) const;
    bool PopOperand(size_t i, DecodedOperand* out) const;
    bool IsWord(size_t i) const {
        return i < ops.size() && ops[i].kind != kDecodedEnd && ops[i].kind != kDecodedTruncated &&
               ops[i].kind != kDecodedIllegal;
    }
    uint16_t Word(size_t i) const { return i < ops.size() ? ops[i].word : 0; }
    void MakeRun(size_t i, uint16_t kind, uint8_t span, const DecodedRun& run);

    int32_t length;
};

DecodedSegment::Builder::Builder(const uint8_t* code, int32_t n, Dictionary* pool) : length(n > 0 ? n : 0) {
    Decode(code, pool);
    Index();
    Link();
    Fuse();
}

void DecodedSegment::Builder::Decode(const uint8_t* code, Dictionary* pool) {
    int32_t pc = 0;
    for (;;) {
        DecodedOp op{};
        DecodedOperand constant{};
        double bDouble = 0.0;
        op.pc = pc;
        op.span = 1;
        // Where the byte form stops: fewer than two bytes left.
        if (static_cast<int64_t>(pc) + 1 >= length) {
            op.kind = kDecodedEnd;
        } else {
            const uint8_t* p = code + pc;
            op.word = GetU16(p);
            const int32_t size = InstructionLength(op.word);
            if (size > length - pc) {
                op.kind = kDecodedTruncated;
            } else {
                op.loads = ReadImmediates(op.word, p + 2, &op.a, &constant.number, &op.rest.b, &bDouble);
                if (op.loads & kImmediateADouble) constant.kind = DecodedOperand::kDouble;
                op.kind = kDecodedIllegal;
                if (const InstructionInfo* info = FindInstruction(op.word)) {
                    op.row = static_cast<uint8_t>(info - InstructionAt(0));
                    op.kind = static_cast<uint16_t>(kFirstWordKind + op.row);
                    op.when = JumpWhen(op.word);
                    NameGlobals(&op, *info);
                }
                if (op.kind == kDecodedCall) op.rest.callee = op.a;
                if (op.kind == kDecodedPushc) {
                    // Pool texts never move, and an index once valid stays
                    // valid; an invalid one is looked up again when reached.
                    int32_t textLength = 0;
                    const char* text = pool ? pool->Get(op.a, &textLength) : nullptr;
                    if (text) {
                        constant.kind = DecodedOperand::kText;
                        constant.text = text;
                        constant.length = textLength;
                    } else {
                        op.kind = kDecodedHandler;
                    }
                }
                pc += size;
            }
        }
        ops.push_back(op);
        constants.push_back(constant);
        bDoubles.push_back(bDouble);
        if (op.kind == kDecodedEnd || op.kind == kDecodedTruncated) break;
    }
    runOf.assign(ops.size(), -1);
    targetOf.assign(ops.size(), -1);
}

// The global entries a word names: within the limit, counted for the
// form; beyond it, the word runs its handler.
void DecodedSegment::Builder::NameGlobals(DecodedOp* op, const InstructionInfo& info) {
    const bool a = info.a == OperandKind::Global;
    const bool b = info.b == OperandKind::Global;
    if (!a && !b) return;
    if ((a && (op->a < 0 || op->a >= kDecodedGlobalLimit)) ||
        (b && (op->rest.b < 0 || op->rest.b >= kDecodedGlobalLimit))) {
        op->kind = kDecodedHandler;
        return;
    }
    if (op->kind == kDecodedHandler) return;
    if (a && op->a >= globals) globals = op->a + 1;
    if (b && op->rest.b >= globals) globals = op->rest.b + 1;
}

void DecodedSegment::Builder::Index() {
    starts.assign(static_cast<size_t>(length) / 64 + 1, 0);
    ranks.assign(starts.size(), 0);
    for (const DecodedOp& op : ops)
        starts[static_cast<size_t>(op.pc >> 6)] |= uint64_t{1} << (op.pc & 63);
    int32_t before = 0;
    for (size_t w = 0; w < starts.size(); ++w) {
        ranks[w] = before;
        before += CountBits(starts[w]);
    }
}

void DecodedSegment::Builder::Link() {
    for (size_t i = 0; i < ops.size(); ++i) {
        DecodedOp& op = ops[i];
        if (op.kind != kDecodedJmp && !op.when) continue;
        targetOf[i] = IndexAt(static_cast<int64_t>(op.pc) + InstructionLength(op.word) + op.a);
    }
}

void DecodedSegment::Builder::Fuse() {
    // The words of a run keep their own ops for jumps that land on them.
    for (size_t i = 0; i + 1 < ops.size(); ++i)
        FuseAt(i);
}

// The first composition of the table that the words from i are.
bool DecodedSegment::Builder::FuseAt(size_t i) {
    for (const FusedKind& fused : kFusedKinds)
        for (const Composition& c : fused.forms)
            if (c.span && Compose(i, fused.kind, c)) return true;
    return false;
}

// The operand push word i pushes; false for any other word.
bool DecodedSegment::Builder::PushOperand(size_t i, DecodedOperand* out) const {
    const DecodedOp& op = ops[i];
    switch (op.word) {
    case Op_pushl:
        *out = Operand(DecodedOperand::kLocal, op.a);
        return true;
    case Op_pushg:
        if (op.kind != kDecodedPushg) return false;
        *out = Operand(DecodedOperand::kGlobal, op.a);
        return true;
    case Op_pushi:
        *out = Operand(DecodedOperand::kInteger, 0);
        out->integer = op.a;
        return true;
    case Op_pushf:
        *out = constants[i];
        return true;
    case Op_pushc:
        // A text that did not resolve stays with its handler.
        if (op.kind != kDecodedPushc) return false;
        *out = constants[i];
        return true;
    default:
        return false;
    }
}

// The variable pop word i stores into; false for any other word.
bool DecodedSegment::Builder::PopOperand(size_t i, DecodedOperand* out) const {
    switch (ops[i].word) {
    case Op_popl:
        *out = Operand(DecodedOperand::kLocal, ops[i].a);
        return true;
    case Op_popg:
        if (ops[i].kind != kDecodedPopg) return false;
        *out = Operand(DecodedOperand::kGlobal, ops[i].a);
        return true;
    default:
        return false;
    }
}

void DecodedSegment::Builder::MakeRun(size_t i, uint16_t kind, uint8_t span, const DecodedRun& run) {
    ops[i].kind = kind;
    ops[i].span = span;
    runOf[i] = static_cast<int32_t>(runs.size());
    runs.push_back(run);
}

// Whether word i is what part takes; a push or pop gives its operand to run.
bool DecodedSegment::Builder::Matches(size_t i, const Part& part, DecodedRun* run) const {
    DecodedOperand* operands[] = {&run->x, &run->y, &run->z, &run->w};
    DecodedOperand* o = operands[part.operand];
    const DecodedOp& op = ops[i];
    switch (part.takes) {
    case Takes::kWord:
        // A run's conditional jump lands on an op of the form.
        return op.word == part.word && (!op.when || targetOf[i] >= 0);
    case Takes::kOwn:
        return op.word == part.word &&
               op.kind == kFirstWordKind + (FindInstruction(part.word) - InstructionAt(0));
    case Takes::kSameGlobal:
        return op.word == part.word && op.a == ops[i - 1].a;
    case Takes::kJump:
        return op.when != 0 && targetOf[i] >= 0;
    case Takes::kArith:
        run->operation = op.word;
        return op.word == Op_add || op.word == Op_sub || op.word == Op_mul;
    case Takes::kPush:
        return PushOperand(i, o);
    case Takes::kNumber:
        return PushOperand(i, o) && o->kind != DecodedOperand::kText;
    case Takes::kHeld:
        return PushOperand(i, o) && o->kind != DecodedOperand::kText && o->kind != DecodedOperand::kGlobal;
    case Takes::kVariable:
        return PushOperand(i, o) && IsVariable(*o);
    case Takes::kLocal:
        return PushOperand(i, o) && o->kind == DecodedOperand::kLocal;
    case Takes::kIndex:
        return PushOperand(i, o) && (o->kind == DecodedOperand::kInteger || IsVariable(*o));
    case Takes::kPop:
        return PopOperand(i, o);
    case Takes::kPopGlobal:
        return PopOperand(i, o) && o->kind == DecodedOperand::kGlobal;
    case Takes::kPopLocal:
        return PopOperand(i, o) && o->kind == DecodedOperand::kLocal;
    case Takes::kGlobal:
        return PushOperand(i, o) && o->kind == DecodedOperand::kGlobal;
    case Takes::kSamePush:
        return PushOperand(i, o) && SameVariable(run->x, *o);
    case Takes::kPushPopped: {
        DecodedOperand pushed;
        return PushOperand(i, &pushed) && SameVariable(run->z, pushed);
    }
    case Takes::kSame: {
        DecodedOperand z;
        if (!PopOperand(i, &z) || !SameVariable(run->x, z)) return false;
        if (part.operand) *o = z;
        return true;
    }
    }
    return false;
}

// Makes ops[i] the first op of composition c when the words from it are c's.
// Every word of a run is an instruction of its own (a word that does not
// decode ends the segment's form before the run could).
bool DecodedSegment::Builder::Compose(size_t i, uint16_t kind, const Composition& c) {
    DecodedRun run{};
    for (size_t k = 0; k < c.count; ++k)
        if (!IsWord(i + k) || !Matches(i + k, c.parts[k], &run)) return false;
    if (c.keeps == Keeps::kCall && !IsWord(i + c.count)) return false;
    DecodedOp& op = ops[i];
    switch (c.keeps) {
    case Keeps::kWords:
        op.kind = kind;
        op.span = c.span;
        return true;
    case Keeps::kCall:
        op.rest.callee = ops[i + c.count - 1].a;
        break;
    case Keeps::kHighestLocal:
        // The highest entry, unsigned: a negative one is beyond any frame's.
        for (const DecodedOperand* o : {&run.x, &run.y, &run.z, &run.w})
            if (o->kind == DecodedOperand::kLocal && static_cast<uint32_t>(o->entry) > run.highestLocal)
                run.highestLocal = static_cast<uint32_t>(o->entry);
        break;
    case Keeps::kAccumulates:
        // x = x + a[i]: one variable read and written.
        run.accumulates = SameVariable(run.x, run.w);
        break;
    case Keeps::kRun:
        break;
    }
    MakeRun(i, kind, c.span, run);
    return true;
}

DecodedSegment::DecodedSegment(const uint8_t* c, int32_t n, uint32_t w, Dictionary* pool)
    : code(c), length(n), writes(w) {
    attachmentKind = &kDecodedAttachment;
    Builder built(c, n, pool);
    count = static_cast<int32_t>(built.ops.size());
    globals = built.globals;
    // Each op's record: its run's, else its constant's (with a double B
    // immediate after it, which only a word that does not decode has).
    std::vector<int64_t> recordAt(built.ops.size(), -1);
    const size_t opBytes = built.ops.size() * sizeof(DecodedOp);
    size_t recordBytes = 0;
    for (size_t i = 0; i < built.ops.size(); ++i) {
        const DecodedOp& op = built.ops[i];
        size_t size = 0;
        if (built.runOf[i] >= 0)
            size = sizeof(DecodedRun);
        else if (op.loads & kImmediateBDouble)
            size = 2 * sizeof(DecodedOperand);
        else if (built.constants[i].kind != DecodedOperand::kNone)
            size = sizeof(DecodedOperand);
        if (!size) continue;
        recordAt[i] = static_cast<int64_t>(opBytes + recordBytes);
        recordBytes += (size + 7) & ~size_t{7};
    }
    const size_t startBytes = built.starts.size() * sizeof(uint64_t);
    const size_t total = opBytes + recordBytes + startBytes + built.ranks.size() * sizeof(int32_t);
    if (opBytes + recordBytes > static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
    auto* block = static_cast<char*>(::operator new(total));
    bytes = static_cast<int64_t>(total);
    ops = reinterpret_cast<DecodedOp*>(block);
    std::memcpy(block, built.ops.data(), opBytes);
    for (size_t i = 0; i < built.ops.size(); ++i)
        if (built.ops[i].kind == kDecodedJmp || built.ops[i].when)
            ops[i].target = built.targetOf[i] >= 0 ? &ops[built.targetOf[i]] : nullptr;
    for (size_t i = 0; i < built.ops.size(); ++i) {
        if (recordAt[i] < 0) continue;
        char* at = block + recordAt[i];
        ops[i].rest.extra = static_cast<int32_t>(recordAt[i] - static_cast<int64_t>(i * sizeof(DecodedOp)));
        if (built.runOf[i] >= 0) {
            std::memcpy(at, &built.runs[static_cast<size_t>(built.runOf[i])], sizeof(DecodedRun));
            continue;
        }
        DecodedOperand numbers[2] = {built.constants[i], {}};
        numbers[1].kind = DecodedOperand::kDouble;
        numbers[1].number = built.bDoubles[i];
        std::memcpy(at, numbers, (ops[i].loads & kImmediateBDouble) ? sizeof numbers : sizeof numbers[0]);
    }
    char* index = block + opBytes + recordBytes;
    std::memcpy(index, built.starts.data(), startBytes);
    std::memcpy(index + startBytes, built.ranks.data(), built.ranks.size() * sizeof(int32_t));
    starts = reinterpret_cast<const uint64_t*>(index);
    ranks = reinterpret_cast<const int32_t*>(index + startBytes);
}

DecodedSegment::~DecodedSegment() {
    ::operator delete(ops);
}

DecodedSegment* DecodedSegment::Of(Segment* segment, const uint8_t* code, int32_t length, Dictionary* pool) {
    uint32_t writes = segment->Writes();
    for (SegmentAttachment* a = segment->Attachments(); a; a = a->nextAttachment) {
        if (a->attachmentKind != &kDecodedAttachment) continue;
        auto* decoded = static_cast<DecodedSegment*>(a);
        if (decoded->Matches(code, length, writes)) return decoded;
    }
    // A shared segment's form serves every run of its program: its texts come
    // from the shared pool, never from texts one run added.
    const Dictionary* shared = segment->SharedPool();
    auto* decoded = new DecodedSegment(code, length, writes, shared ? const_cast<Dictionary*>(shared) : pool);
    segment->Attach(decoded);
    return decoded;
}

} // namespace vorn
