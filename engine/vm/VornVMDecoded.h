// The interpreter's internal form of a segment: every instruction reachable
// by reading the segment from its start, decoded once when the segment is
// first run (immediates unpacked, jump targets and pool texts resolved,
// common runs of words fused), and dispatched with computed goto.
//
// The byte form stays what everything else sees: a word that does not decode
// becomes an internal word that raises the same fatal error when it is
// reached, and a jump to an offset that is not the start of a decoded
// instruction runs from the bytes as before.
//
// What only some ops need (a pushed text, a double, the operands of a fused
// run) is a record after the ops, reached by its distance in bytes.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/program/InstructionSet.h"
#include "engine/program/Segment.h"

namespace vorn {

class Dictionary;

// The interpreter's kinds that are no word of the instruction table and no
// fused run: X(kind, label), kDecoded<kind> run by the code op_<label> in
// the loop (DecodedLoop::Run). They mark where a segment's bytes do not decode, or a word
// with no fast path.
// clang-format off
#define VORN_DECODED_KINDS(X)                                                                          \
    X(Handler,     handler)          /* the word's handler: no fast path, or a pushc not resolved */   \
    X(End,         end)              /* the segment ends here */                                       \
    X(Truncated,   truncated)        /* the word's immediates run past the end */                      \
    X(Illegal,     illegal)          /* a word not in the table */
// clang-format on

// The fused runs, each named here alone: X(kind, step, composition...).
// The decoder makes the first op of a run kDecoded<kind> where the words
// from it are one of the kind's compositions (Of: the words the run takes,
// what its op keeps, each word's part; VornVMDecoded.cpp), trying the rows
// in this order; the run's other words keep their own ops, for jumps that
// land there. A run that keeps its operands in a record (DecodedRun) reads
// them there; a pair's words read their own.
// The loop's case for the kind runs step, in one of these forms, with r
// the loop's DecodedLoop (VornVMLoop*.h):
//   FLOW(flow)             the Flow of a step
//   RAN(ran)               a step that answers whether it ran
//   ELSE(ran, kind)        the same, where kind's case runs when it did not
//   BRANCH(s)              a run ending in a conditional jump (to an op of
//                          the form): r.s(&taken), false where the words
//                          run one by one
//   BRANCH_ELSE(s, kind)   the same, of two runs: r.s(&taken) answers how
//                          far it got (none: kind's case runs; the first:
//                          the op after it runs)
//   RETURNS(s, otherwise)  a run ending in ret: r.s(frame) where the return
//                          goes the fast way, else the Flow otherwise
// clang-format off
#define VORN_FUSED_KINDS(X)                                                                             \
    /* The loop's step: incg a, b; cmpgi a, c; a conditional jump (the op after the run). */            \
    X(IncCmpJumpLt, BRANCH(IncCmpJump<Op_jmp_lt>),                                                      \
      Of(2, Keeps::kWords, {Own(Op_incg), SameGlobal(Op_cmpgi), W(Op_jmp_lt)}))                         \
    X(IncCmpJumpLe, BRANCH(IncCmpJump<Op_jmp_le>),                                                      \
      Of(2, Keeps::kWords, {Own(Op_incg), SameGlobal(Op_cmpgi), W(Op_jmp_le)}))                         \
    X(IncCmpJump, BRANCH(IncCmpJump<0>),                                                                \
      Of(2, Keeps::kWords, {Own(Op_incg), SameGlobal(Op_cmpgi), Is(Takes::kJump)}))                     \
    /* x compared with y, and a conditional jump on the result: push x, push y, cmp, the jump. */        \
    X(CompareJumpLt, BRANCH(CompareJump<Op_jmp_lt>),                                                    \
      Of(3, Keeps::kHighestLocal, {Is(Takes::kHeld, 0), Is(Takes::kHeld, 1), W(Op_cmp), W(Op_jmp_lt)})) \
    X(CompareJumpLe, BRANCH(CompareJump<Op_jmp_le>),                                                    \
      Of(3, Keeps::kHighestLocal, {Is(Takes::kHeld, 0), Is(Takes::kHeld, 1), W(Op_cmp), W(Op_jmp_le)})) \
    X(CompareJumpGt, BRANCH(CompareJump<Op_jmp_gt>),                                                    \
      Of(3, Keeps::kHighestLocal, {Is(Takes::kHeld, 0), Is(Takes::kHeld, 1), W(Op_cmp), W(Op_jmp_gt)})) \
    X(CompareJumpGe, BRANCH(CompareJump<Op_jmp_ge>),                                                    \
      Of(3, Keeps::kHighestLocal, {Is(Takes::kHeld, 0), Is(Takes::kHeld, 1), W(Op_cmp), W(Op_jmp_ge)})) \
    X(CompareJump, BRANCH(CompareJump<0>),                                                              \
      Of(3, Keeps::kHighestLocal, {Is(Takes::kHeld, 0), Is(Takes::kHeld, 1), W(Op_cmp), Is(Takes::kJump)})) \
    /* Calls binding their pushed operands; the op after the call is the word it returns to. */         \
    X(CallRun1, FLOW(r.Call<1>()), Of(2, Keeps::kCall, {Is(Takes::kNumber, 0), W(Op_call)}))            \
    X(CallRun2, FLOW(r.Call<2>()),                                                                      \
      Of(3, Keeps::kCall, {Is(Takes::kNumber, 0), Is(Takes::kNumber, 1), W(Op_call)}))                  \
    /* a[i] = i, a[i] = v, x = x + a[i] of globals: push x (value), y (array), z (index), ... */        \
    X(ElemStoreIndexG, ELSE(r.ElemStoreGlobals<true>(), ElemStoreV),                                    \
      Of(5, Keeps::kRun,                                                                                \
         {Is(Takes::kGlobal, 0), Is(Takes::kGlobal, 1), Is(Takes::kSamePush, 2), W(Op_elem), W(Op_store)})) \
    X(ElemStoreG, ELSE(r.ElemStoreGlobals<false>(), ElemStoreV),                                        \
      Of(5, Keeps::kRun,                                                                                \
         {Is(Takes::kGlobal, 0), Is(Takes::kGlobal, 1), Is(Takes::kGlobal, 2), W(Op_elem), W(Op_store)})) \
    X(ElemrAccumulateG, ELSE(r.ElemrAccumulateGlobals(), ElemrAddV),                                    \
      Of(6, Keeps::kAccumulates,                                                                        \
         {Is(Takes::kGlobal, 0), Is(Takes::kGlobal, 1), Is(Takes::kGlobal, 2), W(Op_elemr), W(Op_add),  \
          Is(Takes::kSame, 3)}))                                                                        \
    /* w = a[i] of globals: push x (array), y (index), elemr, popg w. */                                \
    X(ElemrPopG, FLOW(r.ElemrPopGlobals() ? Flow::kGo : Word<Op_pushg>::Run(r)),                        \
      Of(4, Keeps::kRun, {Is(Takes::kGlobal, 0), Is(Takes::kGlobal, 1), W(Op_elemr), Is(Takes::kPopGlobal, 2)})) \
    /* v, a[i] = v: push x (value), y (array), z (index), elem, store. */                               \
    X(ElemStoreV, FLOW(r.ElemStoreValue()),                                                             \
      Of(5, Keeps::kRun,                                                                                \
         {Is(Takes::kPush, 0), Is(Takes::kVariable, 1), Is(Takes::kIndex, 2), W(Op_elem), W(Op_store)})) \
    /* x + a[i] (, into w): push x, y (array), z (index), elemr, add (, a pop into w). */               \
    X(ElemrAddV, FLOW(r.ElemrAddValue()),                                                               \
      Of(6, Keeps::kAccumulates,                                                                        \
         {Is(Takes::kNumber, 0), Is(Takes::kVariable, 1), Is(Takes::kIndex, 2), W(Op_elemr), W(Op_add), \
          Is(Takes::kPop, 3)}),                                                                         \
      Of(5, Keeps::kRun,                                                                                \
         {Is(Takes::kNumber, 0), Is(Takes::kVariable, 1), Is(Takes::kIndex, 2), W(Op_elemr), W(Op_add)})) \
    /* f(x op y): push x, push y, add/sub/mul, call. */                                                 \
    X(CallArith, FLOW(r.CallOperation()),                                                               \
      Of(4, Keeps::kCall, {Is(Takes::kPush, 0), Is(Takes::kPush, 1), Is(Takes::kArith), W(Op_call)}))   \
    /* A loop's step over locals: push x, push y, add/sub/mul, popl z as below, then pushl z, push w (a \
       local or a number), cmp and a conditional jump. Its span is the arithmetic's: that run's kind     \
       takes over where this one does not serve. */                                                     \
    X(LocalStepJumpLt, BRANCH_ELSE(LocalStepJump<Op_jmp_lt>, ArithStoreLocals),                         \
      Of(4, Keeps::kHighestLocal,                                                                       \
         {Is(Takes::kHeld, 0), Is(Takes::kHeld, 1), Is(Takes::kArith), Is(Takes::kPopLocal, 2),         \
          Is(Takes::kPushPopped), Is(Takes::kHeld, 3), W(Op_cmp), W(Op_jmp_lt)}))                        \
    /* x op y (, into z; returned): push x, push y, add/sub/mul (, popg/popl into z; ret); the first of \
       locals (z one too) and numbers. */                                                               \
    X(ArithStoreLocals, ELSE(r.ArithmeticLocals(), ArithStore),                                         \
      Of(4, Keeps::kHighestLocal,                                                                       \
         {Is(Takes::kHeld, 0), Is(Takes::kHeld, 1), Is(Takes::kArith), Is(Takes::kPopLocal, 2)}))       \
    X(ArithStore, FLOW(r.ArithmeticRun(true)),                                                          \
      Of(4, Keeps::kRun, {Is(Takes::kPush, 0), Is(Takes::kPush, 1), Is(Takes::kArith), Is(Takes::kPop, 2)})) \
    X(ArithReturnLocals, RETURNS(ArithmeticReturn<true>, r.ArithmeticRun(false)),                       \
      Of(3, Keeps::kHighestLocal, {Is(Takes::kLocal, 0), Is(Takes::kLocal, 1), Is(Takes::kArith), W(Op_ret)})) \
    X(ArithReturn, RETURNS(ArithmeticReturn<false>, r.ArithmeticRun(false)),                            \
      Of(3, Keeps::kRun, {Is(Takes::kPush, 0), Is(Takes::kPush, 1), Is(Takes::kArith), W(Op_ret)}))     \
    /* x op y returned, both on the window: add/sub/mul, ret. */                                     \
    X(ArithTopReturn, FLOW(r.ArithmeticTopReturn()), Of(1, Keeps::kWords, {Is(Takes::kArith), W(Op_ret)})) \
    X(Arith, FLOW(r.ArithmeticRun(false)),                                                              \
      Of(3, Keeps::kRun, {Is(Takes::kPush, 0), Is(Takes::kPush, 1), Is(Takes::kArith)}))                \
    /* v = v $ y, in place: push x, push y, cat, pop into x (the same variable). */                     \
    X(Append, FLOW(r.Append()),                                                                         \
      Of(4, Keeps::kRun, {Is(Takes::kPush, 0), Is(Takes::kPush, 1), W(Op_cat), Is(Takes::kSame)}))      \
    /* a[i] = (the value below); (the value below) + a[i]: push x (array), push y (index), ... */       \
    X(ElemStoreX, FLOW(r.ElemStoreRun()),                                                               \
      Of(4, Keeps::kRun, {Is(Takes::kVariable, 0), Is(Takes::kIndex, 1), W(Op_elem), W(Op_store)}))     \
    X(ElemrAddX, RAN(r.ElemrAddRun()),                                                                  \
      Of(4, Keeps::kRun, {Is(Takes::kVariable, 0), Is(Takes::kIndex, 1), W(Op_elemr), W(Op_add)}))      \
    /* Pairs, each word reading its own operands. */                                                    \
    X(CmpgiJump, BRANCH(CmpgiJump), Of(1, Keeps::kWords, {Own(Op_cmpgi), Is(Takes::kJump)}))            \
    X(CatPopg, FLOW(r.CatPop(true)), Of(1, Keeps::kWords, {W(Op_cat), Own(Op_popg)}))                   \
    X(CatPopl, FLOW(r.CatPop(false)), Of(1, Keeps::kWords, {W(Op_cat), Own(Op_popl)}))                  \
    X(ElemStore, FLOW(r.ElemStore()), Of(1, Keeps::kWords, {W(Op_elem), W(Op_store)}))                  \
    X(ElemrAdd, RAN(r.ElemrAdd()), Of(1, Keeps::kWords, {W(Op_elemr), Own(Op_add)}))                    \
    X(ElemrPop, FLOW(r.ElemrPop()),                                                                     \
      Of(1, Keeps::kWords, {W(Op_elemr), Own(Op_popg)}), Of(1, Keeps::kWords, {W(Op_elemr), Own(Op_popl)}))
// clang-format on

// Every kind: those above, the fused runs, then one per word of the
// instruction table, kDecoded<handler> (kDecodedAdd, kDecodedJmpEq), run by
// the word's fast path.
enum DecodedKind : uint16_t {
#define VORN_DECODED_KIND(kind, label) kDecoded##kind,
#define VORN_FUSED_KIND(kind, step, ...) kDecoded##kind,
#define VORN_DECODED_WORD_KIND(word, mnemonic, a, b, handler, fast) kDecoded##handler,
    VORN_DECODED_KINDS(VORN_DECODED_KIND)
    VORN_FUSED_KINDS(VORN_FUSED_KIND)
    VORN_INSTRUCTIONS(VORN_DECODED_WORD_KIND)
#undef VORN_DECODED_KIND
#undef VORN_FUSED_KIND
#undef VORN_DECODED_WORD_KIND
    kDecodedKindCount
};

// Whether conditional jump `word` jumps on a comparison result r (false
// for any other word).
constexpr bool JumpTakes(uint16_t word, int32_t r) {
    switch (word) {
    case Op_jmp_eq: return r == 0;
    case Op_jmp_lt: return r < 0;
    case Op_jmp_gt: return r > 0;
    case Op_jmp_le: return r <= 0;
    case Op_jmp_ge: return r >= 0;
    case Op_jmp_ne: return r != 0;
    default: return false;
    }
}

// The global entries a fast path may name: a word naming one beyond runs
// its handler.
inline constexpr int32_t kDecodedGlobalLimit = 1 << 16;

static_assert(kInstructionCount < 256, "an op names its row of the instruction table in a byte");

struct DecodedOp {
    // The interpreter's code for the kind, filled in by the interpreter.
    const void* label;
    union {
        // Jumps: the target op, or null where the target is none (outside
        // the segment, or inside an instruction: the displacement tells
        // which). Taken with one load: the op after a jump waits for it.
        const DecodedOp* target;
        // Every other op: the word's B immediate (a call, which has none,
        // and a run ending in one: the function's slot), and for pushed
        // texts, doubles and fused runs the record's distance in bytes
        // (Record).
        struct {
            union {
                int32_t b;
                int32_t callee;
            };
            int32_t extra;
        } rest;
    };
    // The word's offset; the op after it starts where its immediates end
    // (Next), as every op but the segment's last one has one after it.
    int32_t pc;
    // The word's A immediate, when an integer.
    int32_t a;
    uint16_t kind;
    uint16_t word;
    // Fused runs: the words the run takes.
    uint8_t span;
    // Conditional jumps: bit 0, 1, 2 set when a comparison result below,
    // equal to or above 0 takes the jump.
    uint8_t when;
    uint8_t loads; // ReadImmediates's kImmediate* bits
    // The word's row of the instruction table (InstructionAt).
    uint8_t row;

    int32_t Next() const { return this[1].pc; }
    int32_t B() const { return rest.b; }
    template <class T> const T* Record() const {
        return reinterpret_cast<const T*>(reinterpret_cast<const char*>(this) + rest.extra);
    }
};

static_assert(sizeof(DecodedOp) == 32, "an op takes half a cache line");

// A value a push word pushes (a pushc's text and a pushf's double are their
// op's record), or where a pop word stores, as a fused run reads it.
struct DecodedOperand {
    enum : uint8_t { kNone, kLocal, kGlobal, kInteger, kDouble, kText };
    union {
        int32_t entry; // kLocal, kGlobal
        int32_t integer;
        double number;
        const char* text;
    };
    int32_t length; // of a text
    uint8_t kind;
};

// The record of a fused run. A run that starts with pushf has its double as
// x, so that an op's record starts with its double immediates (A's, then
// B's: only a word that does not decode has two).
struct DecodedRun {
    DecodedOperand x;
    DecodedOperand y;
    DecodedOperand z;
    DecodedOperand w;
    // Arithmetic runs: the word of their add, sub or mul.
    uint16_t operation;
    // Keeps::kAccumulates: x is the variable w stores into.
    bool accumulates;
    // Keeps::kHighestLocal: the highest entry of the locals among x, y, z
    // and w, unsigned (a negative one is beyond any frame's locals); 0 for none.
    uint32_t highestLocal;
};

// One instruction decoded on its own, from the bytes (the byte form's step):
// its op, the op after it for where it ends, and its double immediates as
// its record.
struct SteppedOp {
    SteppedOp(uint16_t word, const uint8_t* immediates, int32_t pc, int32_t length) {
        ops[0].pc = pc;
        ops[0].word = word;
        ops[0].loads = ReadImmediates(word, immediates, &ops[0].a, &numbers[0].number, &ops[0].rest.b,
                                      &numbers[1].number);
        ops[0].rest.extra = static_cast<int32_t>(reinterpret_cast<char*>(numbers) - reinterpret_cast<char*>(ops));
        ops[1].pc = pc + length;
    }
    DecodedOp ops[2]{};
    DecodedOperand numbers[2]{};
};

class DecodedSegment : public SegmentAttachment {
  public:
    // Decodes code[0 .. length): the pool resolves pushc texts.
    DecodedSegment(const uint8_t* code, int32_t length, uint32_t writes, Dictionary* pool);
    ~DecodedSegment() override;

    // Whether this form was made from that code.
    bool Matches(const uint8_t* c, int32_t n, uint32_t w) const {
        return c == code && n == length && w == writes;
    }
    // The decoded instruction at an offset, or null.
    const DecodedOp* At(int32_t pc) const {
        if (pc < 0 || pc > length) return nullptr;
        const uint64_t bits = starts[pc >> 6];
        const uint64_t bit = uint64_t{1} << (pc & 63);
        if (!(bits & bit)) return nullptr;
        return &ops[ranks[pc >> 6] + CountBits(bits & (bit - 1))];
    }
    // The bits set in a word (without the popcount instruction, which the
    // build does not assume).
    static int32_t CountBits(uint64_t x) {
        x -= (x >> 1) & 0x5555555555555555u;
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
        return static_cast<int32_t>((x * 0x0101010101010101u) >> 56);
    }
    // Gives every op the interpreter's code for its kind, once.
    // A shared program's form serves the runs of several threads at once.
    void Thread(const void* const* labels) {
        std::call_once(threaded, [&] {
            for (int32_t i = 0; i < count; ++i) ops[i].label = labels[ops[i].kind];
        });
    }
    int32_t Count() const { return count; }
    // One more than the highest global entry its fast paths name.
    int32_t Globals() const { return globals; }
    // The bytes the form takes.
    int64_t Bytes() const { return bytes; }

    // The form of a segment's present code, made and attached on first use.
    static DecodedSegment* Of(Segment* segment, const uint8_t* code, int32_t length, Dictionary* pool);

  private:
    class Builder;

    const uint8_t* code;
    int32_t length;
    uint32_t writes;
    // One block: the ops, their records, then the index of instruction
    // starts: a bit per byte offset (0 .. length), and for each 64 of them
    // the ops that start before.
    DecodedOp* ops = nullptr;
    int32_t count = 0;
    int32_t globals = 0;
    const uint64_t* starts = nullptr;
    const int32_t* ranks = nullptr;
    int64_t bytes = 0;
    std::once_flag threaded;
};

} // namespace vorn
