// The words, each defined once as Word<W> (see Word in VornVMLoop.h and
// docs/interpreter.md). This header: arithmetic, bit operations, rounding,
// comparison, logic, conditional jumps, the fused words on globals and the
// fused runs of arithmetic.
#pragma once

#include <cmath>

#include "engine/foundation/Number.h"
#include "engine/vm/ScriptOperators.h"
#include "engine/vm/VornVMWordsStack.h"

namespace vorn {

// Helpers of the general cases (VornVMOpsArith.cpp).
// The three-way comparison of the two top entries (popped): numerically
// when both are numbers, else their texts.
int32_t CompareTop(VornVM& vm);
// Both variables numerically when both are numbers, else their texts.
int32_t CompareVariables(Variable* a, Variable* b);
// A variable against an integer, the same way.
int32_t CompareWithInteger(Variable* a, int32_t b);
// The text rounds leaves for x rounded to places digits (places >= 0).
void PushRoundedText(VornVM_Stack* stack, double x, int32_t places);
// The global of entry a (and b's, when asked for), made when missing; null,
// after "Invalid variable", when the scope does not hold one.
Variable* GlobalOperands(VornVM& vm, const DecodedOp& o, Variable** b = nullptr);

// ---- Families: the fast branch and the general case, Of the meaning --------

// The families' reads and writes of a double (as PopDouble reads it) and an
// integer (as PopInteger does).
// clang-format off
[[gnu::always_inline]] inline bool EntryNumber(VornVMStackEntry& e, double* x) { return EntryDouble(e, x); }
[[gnu::always_inline]] inline bool EntryNumber(VornVMStackEntry& e, int32_t* x) { return EntryInteger(e, x); }
[[gnu::always_inline]] inline void SetNumberEntry(VornVMStackEntry& e, double x) { SetDoubleEntry(e, x); }
[[gnu::always_inline]] inline void SetNumberEntry(VornVMStackEntry& e, int32_t x) { SetIntegerEntry(e, x); }
inline void PopNumber(VornVM_Stack* stack, double* x) { *x = stack->PopDouble(); }
inline void PopNumber(VornVM_Stack* stack, int32_t* x) { *x = stack->PopInteger(); }
inline void PushNumber(VornVM_Stack* stack, double x) { stack->PushDouble(x); }
inline void PushNumber(VornVM_Stack* stack, int32_t x) { stack->PushInteger(x); }
// clang-format on

// Two numbers of type T give one.
template <class Self, class T = double> struct NumberWord : DefinedWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        T x, y;
        // The right operand converts first, as the general case pops it first.
        if (r.Holds(2) && EntryNumber(r.Top(), &y) && EntryNumber(r.Top(1), &x)) [[likely]] {
            DropNumberEntry(r.Top());
            DropNumberEntry(r.Top(1));
            r.Pop();
            SetNumberEntry(r.Top(), Self::Of(x, y));
            return Flow::kNext;
        }
        return r.General();
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        VornVM_Stack* stack = vm.CurrentStack();
        T x, y;
        PopNumber(stack, &y);
        PopNumber(stack, &x);
        PushNumber(stack, Self::Of(x, y));
    }
};
template <class Self> using IntegerWord = NumberWord<Self, int32_t>;

// Two truth values give one; both operands are always popped: the word
// never short-circuits.
template <class Self> struct LogicWord : DefinedWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (r.Holds(2) && r.Top().type == kStackInteger && r.Top(1).type == kStackInteger) [[likely]] {
            const bool y = r.Top().value.integer != 0;
            const bool x = r.Top(1).value.integer != 0;
            r.Pop();
            SetIntegerEntry(r.Top(), Self::Of(x, y) ? 1 : 0);
            return Flow::kNext;
        }
        return r.General();
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        VornVM_Stack* stack = vm.CurrentStack();
        const bool y = stack->PopBoolean();
        const bool x = stack->PopBoolean();
        stack->PushInteger(Self::Of(x, y) ? 1 : 0);
    }
};

// One entry, as ReadOperand reads it, gives an integer.
template <class Self> struct UnaryWord : DefinedWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (r.Holds(1) && r.Top().type == kStackInteger) [[likely]] {
            SetIntegerEntry(r.Top(), Self::Of(r.Top().value.integer));
            return Flow::kNext;
        }
        return r.General();
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        VornVM_Stack* stack = vm.CurrentStack();
        stack->PushInteger(Self::Of(Self::ReadOperand(stack)));
    }
};

// An entry's number where it holds one as it is: an integer, a double, a
// local's slot of either; false for what a comparison reads otherwise.
[[gnu::always_inline]] inline bool HeldNumber(const VornVMStackEntry& e, double* out) {
    switch (e.type) {
    case kStackInteger: *out = e.value.integer; return true;
    case kStackDouble: *out = e.value.number; return true;
    case kStackSlot:
        if (e.value.slot->type == Scalar::kInteger) {
            *out = e.value.slot->integer;
            return true;
        }
        if (e.value.slot->type != Scalar::kDouble) return false;
        *out = e.value.slot->number;
        return true;
    default: return false;
    }
}

// A fused comparison's operand as its push would leave it for HeldNumber:
// an integer, a double, a local's slot holding either; false for anything
// else (a variable, which the comparison reads the general way). The
// decoder fuses no global here: its push leaves its variable.
struct AsHeld {
    static constexpr KnownAs kKnown = KnownAs::kNothing;
    static constexpr uint8_t kOrder[] = {DecodedOperand::kLocal, DecodedOperand::kInteger, DecodedOperand::kDouble};
    double* out;
    [[gnu::always_inline]] bool Integer(int32_t i) const {
        *out = i;
        return true;
    }
    [[gnu::always_inline]] bool Double(double d) const {
        *out = d;
        return true;
    }
    [[gnu::always_inline]] bool Slot(DecodedLoop&, Scalar& s, int32_t) const {
        if (s.type == Scalar::kInteger) [[likely]] {
            *out = s.integer;
            return true;
        }
        if (s.type != Scalar::kDouble) return false;
        *out = s.number;
        return true;
    }
    bool Any(Variable*) const { return false; }
};

// The comparison of the two top entries gives an integer.
template <class Self> struct ComparisonWord : DefinedWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        double x, y;
        // Numbers, the common case, compare without any conversion.
        if (r.Holds(2) && HeldNumber(r.Top(1), &x) && HeldNumber(r.Top(), &y)) [[likely]] {
            r.Pop();
            SetIntegerEntry(r.Top(), Self::Of(CompareDoubles(x, y)));
            return Flow::kNext;
        }
        return r.General();
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        const int32_t result = CompareTop(vm);
        vm.CurrentStack()->PushInteger(Self::Of(result));
    }
};

// A conditional jump on the integer popped (JumpTakes says when).
template <uint16_t W> struct JumpWord : DefinedWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (r.Holds(1) && r.Top().type == kStackInteger) [[likely]] {
            if (!JumpTakes(W, r.Pop().value.integer)) return Flow::kNext;
            return r.Jump();
        }
        return r.General();
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        if (JumpTakes(W, vm.CurrentStack()->PopInteger())) vm.JumpBy(o.a);
    }
};

// ---- The words -------------------------------------------------------------------

// Each word's meaning: Of its operands x (below) and y, or of a comparison's
// result r.
// clang-format off
#define VORN_BINARY_WORD(mnemonic, Family, T, ...)                                                         \
    template <> struct Word<Op_##mnemonic> : Family<Word<Op_##mnemonic>> {                                  \
        static T Of(T x, T y) { return __VA_ARGS__; }                                                        \
    }
#define VORN_COMPARISON_WORD(mnemonic, ...)                                                                  \
    template <> struct Word<Op_##mnemonic> : ComparisonWord<Word<Op_##mnemonic>> {                           \
        static int32_t Of(int32_t r) { return __VA_ARGS__; }                                                 \
    }
VORN_BINARY_WORD(add, NumberWord, double, x + y);
VORN_BINARY_WORD(sub, NumberWord, double, x - y);
VORN_BINARY_WORD(mul, NumberWord, double, x * y);
// A zero dividend gives 0 without dividing, so 0 / 0 is 0 rather than NaN.
VORN_BINARY_WORD(div, NumberWord, double, x == 0 ? 0.0 : x / y);
VORN_BINARY_WORD(pow, NumberWord, double, std::pow(x, y));
VORN_BINARY_WORD(mod, IntegerWord, int32_t, ScriptRemainder(x, y));
VORN_BINARY_WORD(bitand, IntegerWord, int32_t, x & y);
VORN_BINARY_WORD(bitor, IntegerWord, int32_t, x | y);
VORN_BINARY_WORD(bitxor, IntegerWord, int32_t, x ^ y);
VORN_BINARY_WORD(bitsl, IntegerWord, int32_t, ScriptShiftLeft(x, y));
VORN_BINARY_WORD(bitsr, IntegerWord, int32_t, ScriptShiftRight(x, y));
VORN_BINARY_WORD(and, LogicWord, bool, x && y);
VORN_BINARY_WORD(or, LogicWord, bool, x || y);
VORN_COMPARISON_WORD(cmp, r);
VORN_COMPARISON_WORD(eq, r == 0);
VORN_COMPARISON_WORD(ne, r != 0);
VORN_COMPARISON_WORD(ge, r >= 0);
VORN_COMPARISON_WORD(le, r <= 0);
VORN_COMPARISON_WORD(lt, r < 0);
VORN_COMPARISON_WORD(gt, r > 0);
#undef VORN_BINARY_WORD
#undef VORN_COMPARISON_WORD

template <> struct Word<Op_bitoc> : UnaryWord<Word<Op_bitoc>> {
    static int32_t ReadOperand(VornVM_Stack* stack) { return stack->PopInteger(); }
    static int32_t Of(int32_t x) { return ~x; }
};
template <> struct Word<Op_not> : UnaryWord<Word<Op_not>> {
    static bool ReadOperand(VornVM_Stack* stack) { return stack->PopBoolean(); }
    static int32_t Of(int32_t x) { return x ? 0 : 1; }
};
template <> struct Word<Op_jmp_eq> : JumpWord<Op_jmp_eq> {};
template <> struct Word<Op_jmp_lt> : JumpWord<Op_jmp_lt> {};
template <> struct Word<Op_jmp_gt> : JumpWord<Op_jmp_gt> {};
template <> struct Word<Op_jmp_le> : JumpWord<Op_jmp_le> {};
template <> struct Word<Op_jmp_ge> : JumpWord<Op_jmp_ge> {};
template <> struct Word<Op_jmp_ne> : JumpWord<Op_jmp_ne> {};
// clang-format on

// The number x rounded to that many decimals (a negative count counts as 0):
// a number (roundf) or its text with that many decimals written (rounds).
template <bool kText> struct RoundWord : GeneralWord<RoundWord<kText>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        VornVM_Stack* stack = vm.CurrentStack();
        int32_t places = stack->PopInteger();
        const double x = stack->PopDouble();
        if (vm.Aborted()) return;
        if (places < 0) places = 0;
        if (kText)
            PushRoundedText(stack, x, places);
        else
            stack->PushDouble(ScriptRound(x, places));
    }
};
template <> struct Word<Op_roundf> : RoundWord<false> {};
template <> struct Word<Op_rounds> : RoundWord<true> {};

// ---- The fused words on globals -----------------------------------------------------

// Globals a and b give an integer: compared (cmpgg), the remainder of a by b
// as integers (modgg).
template <class Self> struct GlobalPairWord : GeneralWord<Self> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        Variable* b;
        if (Variable* a = GlobalOperands(vm, o, &b)) vm.CurrentStack()->PushInteger(Self::Of(a, b));
    }
};
template <> struct Word<Op_cmpgg> : GlobalPairWord<Word<Op_cmpgg>> {
    static int32_t Of(Variable* a, Variable* b) { return CompareVariables(a, b); }
};
template <> struct Word<Op_modgg> : GlobalPairWord<Word<Op_modgg>> {
    static int32_t Of(Variable* a, Variable* b) {
        return ScriptRemainder(a->ValueInteger(), b->ValueInteger());
    }
};

// Global a compared with the integer b.
template <> struct Word<Op_cmpgi> : DefinedWord {
    // A plain global, with room for the result.
    [[gnu::always_inline]] static bool Fast(DecodedLoop& r, int32_t* result) {
        Variable* v = r.Globals().Plain(r.op->a);
        double x;
        if (!v || !r.HasRoom(1) || !v->PlainNumber(&x)) return false;
        *result = CompareDoubles(x, static_cast<double>(r.op->B()));
        return true;
    }
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        int32_t result;
        if (!Fast(r, &result)) return r.General();
        SetIntegerEntry(r.Push(), result);
        return Flow::kNext;
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        if (Variable* a = GlobalOperands(vm, o)) vm.CurrentStack()->PushInteger(CompareWithInteger(a, o.B()));
    }
};

// Global a plus the integer b, wrapped at 32 bits rather than overflowing.
template <> struct Word<Op_incg> : DefinedWord {
    // A plain global's integer; null where the general case runs.
    [[gnu::always_inline]] static Variable* Fast(DecodedLoop& r) {
        Variable* v = r.Globals().Plain(r.op->a);
        if (!v) return nullptr;
        // The value read before the operand, for the add to take it from memory.
        const int32_t value = v->PlainInteger();
        v->PlainSetInteger(ScriptWrappingAdd(value, r.op->B()));
        return v;
    }
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) { return Fast(r) ? Flow::kNext : r.General(); }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        if (Variable* a = GlobalOperands(vm, o))
            a->SetValueInteger(ScriptWrappingAdd(a->ValueInteger(), o.B()));
    }
};

// The integer b into global a.
template <> struct Word<Op_storegi> : DefinedWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        Variable* v = r.Globals().Plain(r.op->a);
        if (!v) return r.General();
        v->PlainSetInteger(r.op->B());
        return Flow::kNext;
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        if (Variable* a = GlobalOperands(vm, o)) a->SetValueInteger(o.B());
    }
};

// ---- Fused runs of arithmetic -------------------------------------------------------

// A number operand as arithmetic reads it (PopDouble): a local read is made,
// as pushl makes it; false for a text constant and a variable that is no
// plain scalar (whose conversion the handler does).
struct AsNumber {
    static constexpr KnownAs kKnown = KnownAs::kScalar;
    static constexpr uint8_t kOrder[] = {DecodedOperand::kLocal, DecodedOperand::kInteger, DecodedOperand::kDouble,
                                         DecodedOperand::kText, DecodedOperand::kGlobal};
    double* out;
    [[gnu::always_inline]] bool Integer(int32_t i) const {
        *out = i;
        return true;
    }
    [[gnu::always_inline]] bool Double(double d) const {
        *out = d;
        return true;
    }
    bool Text(const char*, int32_t) const { return false; }
    [[gnu::always_inline]] bool Slot(DecodedLoop&, Scalar& s, int32_t) const {
        return Of(s, out) || Any(s.variable);
    }
    [[gnu::always_inline]] bool Known(Variable* v) const {
        *out = v->PlainDouble();
        return true;
    }
    [[gnu::always_inline]] bool Any(Variable* v) const {
        if (!v || !v->IsPlainScalar()) return false;
        *out = v->PlainDouble();
        return true;
    }
    // A local's slot; false for a boxed one.
    [[gnu::always_inline]] static bool Of(Scalar& slot, double* out) {
        // The common kinds first.
        if (slot.type == Scalar::kInteger) [[likely]] {
            *out = slot.integer;
            return true;
        }
        if (slot.type == Scalar::kDouble) [[likely]] {
            *out = slot.number;
            return true;
        }
        switch (slot.type) {
        case Scalar::kText: *out = slot.Double(); return true;
        case Scalar::kVariable: return false;
        default:
            // pushl makes it, the arithmetic reads it as a number.
            slot.ReadAsNumber();
            *out = 0.0;
            return true;
        }
    }
};

// The add, sub or mul of a fused run.
[[gnu::always_inline]] inline double Arithmetic(uint16_t word, double x, double y) {
    // A sum is the common case.
    if (word == Op_add) [[likely]]
        return Word<Op_add>::Of(x, y);
    return word == Op_sub ? Word<Op_sub>::Of(x, y) : Word<Op_mul>::Of(x, y);
}

// incg and cmpgi of the same global, where the jump after them reads the
// comparison: the new value, op then at the jump. (cmpgi needs room for its
// result, as the words one by one would run it.)
[[gnu::always_inline]] inline bool DecodedLoop::StepGlobal(int32_t* value) {
    Variable* v;
    if (!HasRoom(1) || !(v = Word<Op_incg>::Fast(*this))) return false;
    *value = v->PlainInteger();
    op += 2;
    return true;
}

// cmpgi and the conditional jump after it: no entry for the comparison, op
// then at the jump.
[[gnu::always_inline]] inline bool DecodedLoop::CmpgiJump(bool* taken) {
    int32_t result;
    if (!Word<Op_cmpgi>::Fast(*this, &result)) return false;
    ++op;
    *taken = JumpTaken(op, result, 0);
    return true;
}

// push x, push y, cmp and the conditional jump J after them (0: any; op
// then at the jump): no entries, as the words would leave none. A local that
// reads as something else is pushed by its own step instead, op staying at
// it and the jump not taken, so that the words run one by one from the next:
// a text costs one failed read, not the word's handler.
template <uint16_t J> [[gnu::always_inline]] inline bool DecodedLoop::CompareJump(bool* taken) {
    const DecodedRun* run = op->Record<DecodedRun>();
    double x, y;
    bool read;
    // Locals within the frame's slots need no check each.
    if (run->highestLocal < locals.limit) [[likely]]
        read = HasRoom(2) && ReadHeld(run->x, AsHeld{&x}) && ReadHeld(run->y, AsHeld{&y});
    else
        read = HasRoom(2) && ReadOperand(*this, run->x, AsHeld{&x}) && ReadOperand(*this, run->y, AsHeld{&y});
    if (read) [[likely]] {
        op += op->span;
        const int32_t r = Word<Op_cmp>::Of(CompareDoubles(x, y));
        *taken = J ? JumpTakes(J, r) : JumpTaken(op, r, 0);
        return true;
    }
    *taken = false;
    return op->word == Op_pushl && Word<Op_pushl>::Run(*this) == Flow::kNext;
}

// A loop's step: incg, cmpgi of the same global, and the jump J after them
// (0: any conditional jump), op then at the jump.
template <uint16_t J> [[gnu::always_inline]] inline bool DecodedLoop::IncCmpJump(bool* taken) {
    int32_t value;
    if (!StepGlobal(&value)) return false;
    const int32_t bound = op[-1].B();
    if constexpr (J == Op_jmp_lt)
        *taken = value < bound;
    else if constexpr (J == Op_jmp_le)
        *taken = value <= bound;
    else
        *taken = JumpTaken(op, value, bound);
    return true;
}

// The run's x op y, both read as numbers; false where one is not.
[[gnu::always_inline]] inline bool DecodedLoop::RunArithmetic(double* result) {
    const DecodedRun* run = op->Record<DecodedRun>();
    double x, y;
    if (!ReadOperand(*this, run->x, AsNumber{&x}) || !ReadOperand(*this, run->y, AsNumber{&y})) return false;
    *result = Arithmetic(run->operation, x, y);
    return true;
}

// A local (within the frame's slots: highestLocal checked) or a number of a
// run, as its push word leaves it.
template <class Form> [[gnu::always_inline]] inline bool DecodedLoop::ReadHeld(const DecodedOperand& o, Form f) {
    if (o.kind == DecodedOperand::kLocal) [[likely]]
        return Word<Op_pushl>::LeaveWithin(*this, o, f);
    if (o.kind == DecodedOperand::kInteger) return LeaveOf<DecodedOperand::kInteger>(*this, o, f);
    return LeaveOf<DecodedOperand::kDouble>(*this, o, f);
}

// push x, push y, add/sub/mul, popl z of locals within the frame's slots and
// numbers: false where ArithmeticRun is to run (z boxed, an operand that
// reads as no number).
[[gnu::always_inline]] inline bool DecodedLoop::ArithmeticLocals() {
    double stored;
    return StoreLocals(&stored);
}

// The same, giving the number stored.
[[gnu::always_inline]] inline bool DecodedLoop::StoreLocals(double* stored) {
    const DecodedRun* run = op->Record<DecodedRun>();
    if (run->highestLocal >= locals.limit || !HasRoom(2)) return false;
    Scalar& z = locals.slots[static_cast<uint32_t>(run->z.entry)];
    double x, y;
    if (z.type == Scalar::kVariable || !ReadHeld(run->x, AsNumber{&x}) || !ReadHeld(run->y, AsNumber{&y}))
        return false;
    const double v = Arithmetic(run->operation, x, y);
    z.SetDouble(v);
    *stored = v;
    op += op->span;
    return true;
}

// A loop's step over locals: StoreLocals, then pushl z, push w, cmp and the
// jump J after them (0: any) as CompareJump runs them, z read as the number
// just stored (op then at the jump). The comparison's own op runs where w
// reads as no number.
template <uint16_t J> [[gnu::always_inline]] inline DecodedLoop::Reached DecodedLoop::LocalStepJump(bool* taken) {
    // w lies within the frame's slots too (highestLocal), and StoreLocals
    // made room for the comparison's two entries.
    const DecodedOperand& w = op->Record<DecodedRun>()->w;
    double x, y;
    if (!StoreLocals(&x)) return Reached::kNone;
    // Read after the store: w may be z.
    if (!ReadHeld(w, AsHeld{&y})) return Reached::kFirst;
    op += 3;
    const int32_t r = Word<Op_cmp>::Of(CompareDoubles(x, y));
    *taken = J ? JumpTakes(J, r) : JumpTaken(op, r, 0);
    return Reached::kAll;
}

// push x, push y, add/sub/mul (and a pop into z): no entry for the operands.
[[gnu::always_inline]] inline Flow DecodedLoop::ArithmeticRun(bool stores) {
    const DecodedRun* run = op->Record<DecodedRun>();
    if (!HasRoom(2)) return Flow::kGeneric;
    NumberStore store;
    // Where the result goes must take it the plain way.
    if (stores && !ReadOperand(*this, run->z, AsTarget{&store})) return Flow::kGeneric;
    // Read here rather than through RunArithmetic: g++ then gives the loop's
    // other cases their registers (a loop over locals cost 6 more).
    double x, y;
    if (!ReadOperand(*this, run->x, AsNumber{&x}) || !ReadOperand(*this, run->y, AsNumber{&y}))
        return Flow::kGeneric;
    const double r = Arithmetic(run->operation, x, y);
    if (!store.Put(r)) SetDoubleEntry(Push(), r);
    op += op->span;
    return Flow::kGo;
}

} // namespace vorn
