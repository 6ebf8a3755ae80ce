// The steps of the interpreter loop (DecodedLoop::Run, VornVMExecute.cpp),
// here and in the VornVMLoop*.h beside it. Everything is inline into the loop, which
// keeps its registers (DecodedLoop) in machine registers; what runs out of
// line takes them as plain values.
//
// A step does what the words one by one would do, or nothing at all and
// answers Flow::kGeneric, and the loop runs the (first) word's general case.
// The words defined once (Word<W>) are in VornVMWords*.h.
//
// Each header includes what it builds on, and nothing includes back: this
// one the registers and the loop's own steps; the words of VornVMWords*.h and
// the fused runs' steps of VornVMLoop*.h build on it, a word's header on the
// steps its fast branch runs (the calls' on VornVMLoopCalls.h, the texts' on
// VornVMLoopTexts.h), a run's steps on the words whose meaning they take
// (VornVMLoopArrays.h on the arithmetic's). The loop includes them all.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <typeinfo>

#include "engine/foundation/Number.h"
#include "engine/program/InstructionSet.h"
#include "engine/values/Aggregate.h"
#include "engine/values/FunctionManager.h"
#include "engine/values/Variable.h"
#include "engine/values/VariableHash.h"
#include "engine/vm/VornVM.h"
#include "engine/vm/VornVMDecoded.h"

namespace vorn {

// What the loop does after a step.
enum class Flow : uint8_t {
    kNext,    // the op after this one
    kGo,      // op, where the step left it
    kGeneric, // the handler of op's (first) word
    kPoll,    // op, where the step left it, after the checks
    kSlow,    // pc, through the checks and the form of its segment
    kMoved,   // pc, after a call or return the general way
};

// The work the fast paths do between two looks at the flags the byte form
// checks before every instruction (time-out and stop, watchdog tick, exit):
// a jump taken or a call counts one step, a text moved one step for each
// 4 KB (an append at once, its look at the next jump or call: appends in a
// row are bounded by the memory they keep). Whatever runs out of line (a
// handler, an assignment of any value, a call or return the general way) is
// followed by a look of its own, its work having no bound.
inline constexpr int32_t kQuietSteps = 255;
inline constexpr int32_t kStepShift = 12;

// ---- Entries and values ----------------------------------------------------------

// Whether a conditional jump is taken on the comparison of x with y.
[[gnu::always_inline]] inline bool JumpTaken(const DecodedOp* jump, int32_t x, int32_t y) {
    return (jump->when >> ((x >= y) + (x > y))) & 1;
}

inline bool IsPlainHash(const VariableHash* scope) {
    return scope && typeid(*scope) == typeid(VariableHash);
}

// A pool text, borrowed.
[[gnu::always_inline]] inline void SetTextEntry(VornVMStackEntry& e, const DecodedOperand& text) {
    e.type = kStackString;
    e.flags = 0;
    e.value.text = text.text;
    e.length = text.length;
    e.size = text.length;
}

// Frees an owned text or releases a temporary variable of an entry taken
// off the stack.
[[gnu::always_inline]] inline void ReleaseEntry(const VornVMStackEntry& e) {
    if (!(e.flags & kStackOwned)) return;
    if (e.type == kStackString)
        std::free(const_cast<char*>(e.value.text));
    else if (e.type == kStackVariable)
        e.value.variable->ReleaseReference();
}

// Drops an entry EntryDouble or EntryInteger accepted.
[[gnu::always_inline]] inline void DropNumberEntry(const VornVMStackEntry& e) {
    if (e.type == kStackVariable && (e.flags & kStackOwned)) e.value.variable->PlainRelease();
}

// A value slot's number, as arithmetic reads it: an empty one reads 0 (and
// is left read as a number); false for a text (whose conversion the handler
// does) and a boxed one.
[[gnu::always_inline]] inline bool SlotDouble(Scalar& slot, double* out) {
    switch (slot.type) {
    case Scalar::kInteger: *out = slot.integer; return true;
    case Scalar::kDouble: *out = slot.number; return true;
    case Scalar::kText:
    case Scalar::kVariable: return false;
    default:
        slot.ReadAsNumber();
        *out = 0.0;
        return true;
    }
}

// A number entry's value, or a plain scalar variable entry's double (as
// PopDouble reads it, caching the double); false for anything else (a text,
// whose conversion the handler does).
[[gnu::always_inline]] inline bool EntryDouble(VornVMStackEntry& e, double* out) {
    switch (e.type) {
    case kStackInteger: *out = e.value.integer; return true;
    case kStackDouble: *out = e.value.number; return true;
    case kStackVariable:
        if (!e.value.variable->IsPlainScalar()) return false;
        *out = e.value.variable->PlainDouble();
        return true;
    case kStackSlot: return SlotDouble(*e.value.slot, out);
    default: return false;
    }
}

// An integer entry's value, or a plain scalar variable entry's integer (as
// PopInteger gives it); false for anything else.
[[gnu::always_inline]] inline bool EntryInteger(const VornVMStackEntry& e, int32_t* out) {
    if (e.type == kStackInteger) {
        *out = e.value.integer;
        return true;
    }
    if (e.type == kStackSlot) {
        if (e.value.slot->type != Scalar::kInteger) return false;
        *out = e.value.slot->integer;
        return true;
    }
    if (e.type != kStackVariable || !e.value.variable->IsPlainScalar()) return false;
    *out = e.value.variable->PlainInteger();
    return true;
}

// A value slot a text grows in: its value, as cat reads it, made its text.
[[gnu::always_inline]] inline void MakeSlotText(Scalar* slot) {
    if (slot->type == Scalar::kText) return;
    int32_t n = 0, size = 0;
    bool owned = false;
    const char* text = slot->Text(&n, &size, &owned);
    if (owned)
        slot->AdoptText(const_cast<char*>(text), n, size);
    else
        slot->SetText(text, n);
}

// Local entry i of a frame whose locals live in a plain scope, for a fast
// path; null (the handler then runs) when there is none yet.
[[gnu::always_inline]] inline Variable* ScopeLocal(VornVM_Frame* frame, int32_t i) {
    VariableHash* scope = frame->scope;
    return scope && IsPlainHash(scope) ? scope->PlainEntry(i) : nullptr;
}

// Where a number goes the plain way: a value slot, a plain scalar variable,
// or (neither) a new entry on the stack.
struct NumberStore {
    Scalar* slot = nullptr;
    Variable* variable = nullptr;
    [[gnu::always_inline]] bool Put(double r) const {
        if (slot)
            slot->SetDouble(r);
        else if (variable)
            variable->PlainSetDouble(r);
        else
            return false;
        return true;
    }
};

// A number entry stored as a pop stores it into a value slot (that holds
// no text) or a plain scalar variable: an integer stays an integer.
[[gnu::always_inline]] inline void PutNumber(Scalar* slot, const VornVMStackEntry& number) {
    if (number.type == kStackInteger) {
        slot->integer = number.value.integer;
        slot->type = Scalar::kInteger;
    } else {
        slot->number = number.value.number;
        slot->type = Scalar::kDouble;
    }
}

[[gnu::always_inline]] inline void PutNumber(Variable* v, const VornVMStackEntry& number) {
    if (number.type == kStackInteger)
        v->PlainSetInteger(number.value.integer);
    else
        v->PlainSetDouble(number.value.number);
}

// The same for a double.
[[gnu::always_inline]] inline void PutNumber(Scalar* slot, double number) {
    slot->number = number;
    slot->type = Scalar::kDouble;
}

[[gnu::always_inline]] inline void PutNumber(Variable* v, double number) {
    v->PlainSetDouble(number);
}

[[gnu::always_inline]] inline bool IsNumber(const VornVMStackEntry& e) {
    return e.type <= kStackDouble;
}

[[gnu::always_inline]] inline bool IsNumber(double) {
    return true;
}

// ---- The loop's registers and steps --------------------------------------------

// What a push word leaves, as a fused run's consumer reads it. The push words
// define what they leave once (Word<W>::Leave, VornVMWordsStack.h and
// VornVMWordsVars.h) and ReadOperand picks the word of an operand; each
// consumer reads it through a form of its own (AsNumber for arithmetic, as
// PopDouble reads a value; AsIndex, AsArgument, AsText, AsDense, AsTarget,
// AsVariable, AsArray), defined beside it, with a member for each thing left:
//   Integer(int32_t), Double(double), Text(const char*, int32_t): a constant;
//   Slot(DecodedLoop&, Scalar&, int32_t entry): a local's slot (a boxed
//     one holds its variable);
//   Known(Variable*): a global the loop knows for what kKnown names;
//   Any(Variable*): any other variable, null where none is made yet.
// Each answers false where the words must run one by one.
enum class KnownAs : uint8_t {
    kNothing, // the global's variable, whatever it holds
    kScalar,  // only a plain scalar: the run goes the general way otherwise
    kArray,   // a plain array first, else the global's variable
};

struct AppendedText;
struct DecodedLoop;

// What word W does (VornVMWords*.h): Run(DecodedLoop&), the word in the
// loop, and General(VornVM&, const DecodedOp&), its general case. A word
// with none runs its handler.
template <uint16_t W> struct Word {
    static constexpr bool kDefined = false;
    static constexpr bool kOwnCase = false;
    static Flow Run(DecodedLoop&) { return Flow::kGeneric; }
};
struct DefinedWord {
    static constexpr bool kDefined = true;
    static constexpr bool kOwnCase = false;
};
// A word whose case the loop places among the cases written for it (the
// fast path column names it), so that the register allocator weighs it as
// the hot case it is.
struct OwnCaseWord : DefinedWord {
    static constexpr bool kOwnCase = true;
};
// A word with nothing but its general case.
template <class Self> struct GeneralWord : DefinedWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r);
};

struct DecodedLoop {
    explicit DecodedLoop(VornVM& machine) : vm(machine) {}

    // The loop: runs the decoded form of the machine's segments from its pc
    // on (VornVMExecute.cpp).
    static int Run(VornVM& machine);

    VornVM& vm;
    const DecodedOp* op = nullptr;
    DecodedSegment* form = nullptr;
    // The current stack (vm.stack) and frame's locals.
    VornVM_Stack* s = nullptr;
    FrameSlots locals;
    // Steps of work left before the next look at the checks (kQuietSteps).
    int32_t quiet = 0;
    // After a call or return the general way: the op at pc, when known.
    const DecodedOp* resumeAt = nullptr;

    // ---- The loop's own steps (VornVMLoop.h) ----
    [[gnu::always_inline]] KnownGlobals& Globals() const { return vm.knownGlobals; }
    // The frame of the locals in slots (a function's, when there are any).
    [[gnu::always_inline]] VornVM_FunctionFrame* SlotFrame() const {
        return static_cast<VornVM_FunctionFrame*>(vm.frame);
    }
    [[gnu::always_inline]] bool HasRoom(int32_t n) const { return s->depth + n <= s->capacity; }
    [[gnu::always_inline]] bool Holds(int32_t n) const { return s->depth >= n; }
    [[gnu::always_inline]] VornVMStackEntry& Top(int32_t below = 0) const {
        return s->entries[s->depth - 1 - below];
    }
    [[gnu::always_inline]] VornVMStackEntry& Push() const { return s->entries[s->depth++]; }
    // Takes the top entry off without releasing it (the caller has).
    [[gnu::always_inline]] VornVMStackEntry& Pop() const { return s->entries[--s->depth]; }
    // Where the words one by one would report: at op + k.
    [[gnu::always_inline]] void At(int32_t k) const {
        vm.instructionStart = op[k].pc;
        vm.pc = op[k].Next();
    }
    // The registers of the current frame, after a step that may have
    // changed it.
    [[gnu::always_inline]] void Reload() {
        s = vm.stack;
        locals.Load(vm.frame);
    }
    // op becomes `after`, a text of that many bytes moved: long texts count
    // toward the next look at the checks.
    [[gnu::always_inline]] Flow Advance(const DecodedOp* after, int64_t bytes) {
        op = after;
        if (bytes >= (1 << kStepShift)) [[unlikely]] {
            quiet -= static_cast<int32_t>(bytes >> kStepShift);
            if (quiet < 0) return Flow::kPoll;
        }
        return Flow::kGo;
    }
    // After a step that ran out of line, with no bound on its work: the
    // checks before the next op.
    [[gnu::always_inline]] Flow AfterGeneral(int32_t span) {
        Globals().Forget();
        if (vm.aborted) return Flow::kSlow;
        op += span;
        return Flow::kPoll;
    }
    // Everything the byte form checks before each instruction, then the
    // form of the segment at pc: -1 with *op to run from, else the run's
    // result. Out of line, with the loop's registers reloaded after it.
    [[gnu::noinline]] static int Resume(VornVM& vm, const void* const* labels, DecodedSegment** form,
                                        const DecodedOp** op);
    Flow Generic();
    // The general case of op's word: the loop runs it as the handler of its
    // row (HandlerOf gives a word's definition's General), in one place.
    [[gnu::always_inline]] static Flow General() { return Flow::kGeneric; }
    Flow Jump();
    static Flow JumpElsewhere(VornVM& vm, const DecodedOp* op);
    bool Moved();
    bool PushVariable(bool global);
    Flow PopIntoSlot();
    Flow PopIntoVariable(bool global);
    bool StepGlobal(int32_t* value);

    // ---- Fused runs of arithmetic (VornVMWordsArith.h) ----
    template <class Form> [[gnu::always_inline]] bool ReadHeld(const DecodedOperand& o, Form f);
    bool RunArithmetic(double* result);
    Flow ArithmeticRun(bool stores);
    bool ArithmeticLocals();
    bool StoreLocals(double* stored);
    // How far a run of two compositions got: none (the first's own kind
    // runs), its first (the op after that runs), or all of it.
    enum class Reached : uint8_t { kNone, kFirst, kAll };
    template <uint16_t J> [[gnu::always_inline]] Reached LocalStepJump(bool* taken);
    bool CmpgiJump(bool* taken);
    template <uint16_t J> [[gnu::always_inline]] bool CompareJump(bool* taken);
    template <uint16_t J> [[gnu::always_inline]] bool IncCmpJump(bool* taken);

    // ---- Calls and returns (VornVMLoopCalls.h) ----
    VornVM_FunctionFrame* CalledFrame();
    template <int F> [[gnu::always_inline]] Flow Call();
    Flow ArithmeticCall();
    Flow CallOperation();
    template <int F> [[gnu::always_inline]] Flow CallStacked(VornVM_FunctionFrame* called, VornVM_Frame* caller);
    bool HasCallRoom(int32_t fused);
    static void PushFirst(VornVM& vm, const DecodedOp& o);
    static bool BindStacked(VornVM& vm, VornVM_Stack* s, VornVM_FunctionFrame* called, int32_t k,
                            const DecodedOp* callWord);
    VornVM_FunctionFrame* OtherFrame(int32_t slot, VornVM_FunctionFrame* ready);
    VornVM_FunctionFrame* ReadyFrame(int32_t slot);
    void MakeReady(VornVM_FunctionFrame* called, int32_t slot);
    void ReturnsHere(VornVM_FunctionFrame* called);
    bool CallFits(const VornVM_Frame* caller) const;
    template <int F> [[gnu::always_inline]] bool BindFused(VornVM_FunctionFrame* called);
    Flow EnterCalled(VornVM_FunctionFrame* called, VornVM_Frame* caller, int32_t fused, bool stacked);
    static void PlaceCallWindow(VornVM& vm, VornVM_FunctionFrame* called, VornVM_Stack* from);
    uint32_t EntryFlags(VornVM_FunctionFrame* called, const VornVM_Frame* caller, uint32_t bits);
    Flow CallGeneral(int32_t fused);
    VornVM_FunctionFrame* Returning(int32_t depth) const;
    VornVM_FunctionFrame* ReturningEntry() const;
    Flow ArithmeticTopReturn();
    template <bool kLocals> [[gnu::always_inline]] Flow ArithmeticReturn(VornVM_FunctionFrame* f);
    template <class Value> [[gnu::always_inline]] Flow ReturnValue(VornVM_FunctionFrame* f, const Value& value);
    Flow Ret();
    Flow ReturnGeneral();
    void LeaveFrame(VornVM_FunctionFrame* f, VornVM_Frame* caller, VornVM_Stack* to);
    template <class Value>
    [[gnu::always_inline]] bool StoreReturned(const DecodedOp* back, const Value& value, const FrameSlots& callerLocals);
    void PushValue(const VornVMStackEntry& value) const { CopyEntry(Push(), value); }
    void PushValue(double value) const { SetDoubleEntry(Push(), value); }

    // ---- Texts (VornVMLoopTexts.h) ----
    Flow Cat();
    Flow Out();
    bool MayAppend(int64_t left, int32_t right);
    Flow CatTooLong();
    Flow CatPopped(const VornVMStackEntry& right);
    Flow CatPop(bool global);
    Flow CatPopSlot();
    Flow Append();

    // ---- Elements (VornVMLoopArrays.h) ----
    Flow ElemStore();
    bool ElemrAdd();
    Flow ElemrPop();
    Flow ElemStoreRun();
    bool ElemrAddRun();
    Flow ElemStoreValue();
    Flow ElemrAddValue();
    template <bool kIndexValue> [[gnu::always_inline]] bool ElemStoreGlobals();
    bool ElemrAccumulateGlobals();
    bool ElemrPopGlobals();
    bool StoreElement(Variable* array, int32_t index, const DenseValue& value, int32_t storeAt);
    bool ReadElement(Variable* array, int32_t index, double* out) const;
};

// ---- The loop's own steps ------------------------------------------------------

// Each row's handler, looked up once.
inline const struct HandlerRows {
    HandlerRows() {
        for (int32_t i = 0; i < kInstructionCount; ++i) at[i] = VornVM::HandlerOf(InstructionAt(i)->word);
    }
    VornVM::Handler at[kInstructionCount];
} kHandlerRows;

// The handler of op's word (a core word's general case, a tag group's
// function) with the op; what it changed sends the loop through its checks.
[[gnu::always_inline]] inline Flow DecodedLoop::Generic() {
    if (!s->entries) [[unlikely]] {
        // A fast call's window, placed now: the op again, with room.
        vm.PlaceLazyWindow();
        s = vm.stack;
        if (s->entries) return Flow::kGo;
    }
    At(0);
    const uint8_t* before = vm.code;
    vm.RunHandler(kHandlerRows.at[op->row], *op);
    vm.outputModeKnown = -1;
    // A handler may have made a known global an alias or an aggregate, put
    // another variable in its entry, or built the locals' scope.
    Globals().Forget();
    locals.Load(vm.frame);
    // A handler that moved elsewhere, ended the run or ran other code (a
    // call, a sub-program) hands back to the checks.
    if (vm.aborted || vm.pc != op->Next() || vm.segmentIndex != vm.loadedSegment || vm.code != before ||
        vm.stack != s)
        return Flow::kSlow;
    // A handler's work has no bound (a search through a long text, a copy
    // of an array): the checks are made after each.
    ++op;
    return Flow::kPoll;
}

// A jump taken (op is the jump). Every jump taken counts a step: a loop's
// jump back among them, and a count is cheaper than telling which go back.
[[gnu::always_inline]] inline Flow DecodedLoop::Jump() {
    if (const DecodedOp* to = op->target) [[likely]] {
        op = to;
        return --quiet < 0 ? Flow::kPoll : Flow::kGo;
    }
    return JumpElsewhere(vm, op);
}

// A jump to no decoded instruction: inside the segment, from the bytes;
// outside it, the error. Out of line, as every jump's case would hold it.
[[gnu::noinline]] inline Flow DecodedLoop::JumpElsewhere(VornVM& vm, const DecodedOp* op) {
    const int64_t to = static_cast<int64_t>(op->Next()) + op->a;
    if (to >= 0 && to <= vm.codeLength) {
        vm.pc = static_cast<int32_t>(to);
        return Flow::kSlow;
    }
    vm.instructionStart = op->pc;
    vm.pc = op->Next();
    vm.FatalError(kErrorInvalidJump);
    return Flow::kSlow;
}

// After a call or return the general way: within the same code the loop
// goes on from its form, after the checks; false where it goes the slow way.
[[gnu::always_inline]] inline bool DecodedLoop::Moved() {
    vm.outputModeKnown = -1;
    Globals().Forget();
    if (vm.aborted || vm.segmentIndex != vm.loadedSegment || vm.ChecksDue()) return false;
    op = resumeAt && resumeAt->pc == vm.pc ? resumeAt : form->At(vm.pc);
    resumeAt = nullptr;
    if (!op) return false;
    Reload();
    return true;
}

template <class Self> [[gnu::always_inline]] inline Flow GeneralWord<Self>::Run(DecodedLoop& r) {
    return r.General();
}

} // namespace vorn
