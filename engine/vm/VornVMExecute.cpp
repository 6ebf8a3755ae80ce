// The interpreter loop: the decoded form of each segment, dispatched with
// computed goto. A word's case runs its definition (VornVMWords*.h), a fused
// run's the steps of VornVMLoop*.h; a tag group's word, and whatever a fast
// branch leaves, runs the word's handler (a core word's general case).
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/app/VornApplication.h"
#include "engine/foundation/LittleEndian.h"
#include "engine/program/InstructionSet.h"
#include "engine/program/Segment.h"
#include "engine/values/Variable.h"
#include "engine/values/VariableHash.h"
#include "engine/vm/ScriptOperators.h"
#include "engine/vm/VornVM.h"
#include "engine/vm/VornVMDecoded.h"
#include "engine/vm/VornVMLoop.h"
#include "engine/vm/VornVMLoopArrays.h"
#include "engine/vm/VornVMWordsArith.h"
#include "engine/vm/VornVMWordsCalls.h"
#include "engine/vm/VornVMWordsStack.h"
#include "engine/vm/VornVMWordsText.h"
#include "engine/vm/VornVMWordsVars.h"

namespace vorn {

void VornVM::StepBytes() {
    const uint8_t* p = code + pc;
    uint16_t word = GetU16(p);
    int32_t length = InstructionLength(word);
    if (length > codeLength - pc) {
        FatalError(kErrorTruncatedInstruction);
        return;
    }
    // The instruction decoded alone: its handler reads its operands there.
    SteppedOp stepped(word, p + 2, pc, length);
    pc += length;
    Handler handler = HandlerOf(word);
    if (handler)
        RunHandler(handler, stepped.ops[0]);
    else
        FatalError(kErrorIllegalInstruction);
}

int VornVM::Execute() {
    // Whatever a handler had allocated is freed as the exception passes; the
    // position is still that of the instruction that failed.
    try {
        return DecodedLoop::Run(*this);
    } catch (const std::bad_alloc& failure) {
        // A text too long may say where it came from.
        FatalErrorWithoutMemory(dynamic_cast<const TextTooLong*>(&failure) ? failure.what()
                                                                           : kOutOfMemory);
    }
    return 0;
}

KnownGlobals::~KnownGlobals() {
    std::free(table);
    std::free(filled);
}

void KnownGlobals::Grow(uint32_t n) {
    if (n < 64) n = 64;
    // The plain scalars, then the arrays: one table, so that forgetting
    // clears each entry filled the same way.
    auto* t = static_cast<Variable**>(std::calloc(2 * static_cast<size_t>(n), sizeof(Variable*)));
    auto* f = static_cast<int32_t*>(std::malloc(2 * static_cast<size_t>(n) * sizeof(int32_t)));
    if (!t || !f) {
        std::free(t);
        std::free(f);
        throw std::bad_alloc();
    }
    for (int32_t k = 0; k < count; ++k) {
        // An array's place moves with the room.
        const int32_t at = filled[k];
        f[k] = static_cast<uint32_t>(at) < room ? at : at - static_cast<int32_t>(room) + static_cast<int32_t>(n);
        t[f[k]] = table[at];
    }
    std::free(table);
    std::free(filled);
    table = t;
    arrays = t + n;
    filled = f;
    room = n;
}

Variable* KnownGlobals::Entry(int32_t i) const {
    return scope ? scope->PlainEntry(i) : nullptr;
}

Variable* KnownGlobals::Learn(int32_t i) {
    Variable* v = Entry(i);
    return v && v->IsPlainScalar() ? Keep(i, v) : nullptr;
}

Variable* KnownGlobals::LearnArray(int32_t i) {
    Variable* v = Entry(i);
    return v && v->IsPlainArray() ? Keep(static_cast<int32_t>(room) + i, v) : nullptr;
}

void KnownGlobals::ForgetAll() {
    for (int32_t k = 0; k < count; ++k) table[filled[k]] = nullptr;
    count = 0;
}

int DecodedLoop::Resume(VornVM& vm, const void* const* labels, DecodedSegment** form, const DecodedOp** op) {
    for (;;) {
        // Whatever ran before may have changed the output.
        vm.outputModeKnown = -1;
        if (vm.stack && !vm.stack->entries) vm.PlaceLazyWindow();
        // Everything the byte form checks before each instruction.
        if (vm.flags.TimedOut()) {
            if (!vm.aborted) {
                vm.aborted = 1;
                if (vm.application) vm.application->WriteText(kErrorTimedOut);
                if ((vm.traceFlags & LogTimedOut) && vm.TraceAccepts()) vm.LogEvent(LogTimedOut);
            }
            return 0;
        }
        if (vm.flags.tickCounter && vm.flags.tickCounter->load(std::memory_order_relaxed) != vm.lastTick)
            vm.NotifyFeatures();
        if (vm.aborted) return 0;
        if (vm.flags.ExitRequested()) return 1;
        if (vm.segmentIndex != vm.loadedSegment && !vm.LoadSegment(vm.segmentIndex)) {
            vm.FatalError(kErrorInvalidSegment);
            return 0;
        }
        vm.instructionStart = vm.pc;
        if (vm.pc < 0) {
            vm.FatalError(kErrorInvalidJump);
            return 0;
        }
        if (static_cast<int64_t>(vm.pc) + 1 >= vm.codeLength) {
            if (!vm.frame || vm.frame->AtSegmentEnd() != kFrameEndsFilter) return 1;
            int32_t truth = vm.stack->PopBoolean() ? 1 : 0;
            VornVM_FilterFrame::Callback onEnd = static_cast<VornVM_FilterFrame*>(vm.frame)->callback;
            if (onEnd) onEnd(vm, truth);
            continue;
        }
        *form = vm.decodeSegments && vm.segment && vm.code == vm.segment->Code()
                    ? DecodedSegment::Of(vm.segment, vm.code, vm.codeLength, vm.pool)
                    : nullptr;
        *op = *form ? (*form)->At(vm.pc) : nullptr;
        if (*op) {
            (*form)->Thread(labels);
            vm.knownGlobals.Reserve((*form)->Globals());
            return -1;
        }
        vm.StepBytes();
    }
}

int DecodedLoop::Run(VornVM& vm) {
    // One entry per DecodedKind, from the tables that make its order.
    static const void* const kLabels[] = {
#define VORN_DECODED_LABEL(kind, label) &&op_##label,
#define VORN_FUSED_LABEL(kind, step, ...) &&op_fused_##kind,
#define VORN_DECODED_WORD_LABEL(word, mnemonic, a, b, handler, fast) \
    Word<Op_##mnemonic>::kDefined && !Word<Op_##mnemonic>::kOwnCase ? &&op_word_##mnemonic : &&op_##fast,
        VORN_DECODED_KINDS(VORN_DECODED_LABEL) VORN_FUSED_KINDS(VORN_FUSED_LABEL)
            VORN_INSTRUCTIONS(VORN_DECODED_WORD_LABEL)
#undef VORN_DECODED_LABEL
#undef VORN_FUSED_LABEL
#undef VORN_DECODED_WORD_LABEL
    };
    static_assert(sizeof kLabels / sizeof kLabels[0] == kDecodedKindCount);
#define DISPATCH() goto* r.op->label
#define NEXT()                                                                                               \
    do {                                                                                                     \
        ++r.op;                                                                                              \
        DISPATCH();                                                                                          \
    } while (0)
// Something the fast path does not cover: the handler of the (first) word.
#define GENERIC() goto op_handler
#define FLOW(step)                                                                                           \
    do {                                                                                                     \
        switch (step) {                                                                                      \
        case Flow::kNext: NEXT();                                                                            \
        case Flow::kGo: DISPATCH();                                                                          \
        case Flow::kGeneric: GENERIC();                                                                      \
        case Flow::kPoll: goto poll;                                                                         \
        case Flow::kSlow: goto slow;                                                                         \
        case Flow::kMoved: goto moved;                                                                       \
        }                                                                                                    \
        __builtin_unreachable();                                                                             \
    } while (0)

// A case that is one step; a word's placed among the loop's own (the
// table's case column names it) runs its definition.
#define CASE(label, step) op_##label : FLOW(step)
#define OWN_CASE(mnemonic) CASE(mnemonic, Word<Op_##mnemonic>::Run(r))

    DecodedLoop r(vm);
    r.Globals().scope = IsPlainHash(vm.globalScope) ? vm.globalScope : nullptr;

slow : {
    DecodedSegment* form;
    const DecodedOp* op;
    if (int result = Resume(vm, kLabels, &form, &op); result >= 0) return result;
    r.form = form;
    r.op = op;
    // Whatever ran before may have changed the Globals().
    r.Globals().Forget();
    r.Reload();
    DISPATCH();
}

    CASE(handler, r.Generic());

poll:
    // op is the next instruction, and the checks before it are due.
    r.quiet = kQuietSteps;
    if (vm.ChecksDue()) {
        vm.pc = r.op->pc;
        goto slow;
    }
    DISPATCH();

moved:
    if (!r.Moved()) goto slow;
    DISPATCH();

op_end:
    vm.pc = r.op->pc;
    goto slow;

op_truncated:
    vm.instructionStart = vm.pc = r.op->pc;
    vm.FatalError(kErrorTruncatedInstruction);
    return 0;

op_illegal:
    r.At(0);
    vm.FatalError(kErrorIllegalInstruction);
    goto slow;

    OWN_CASE(noop);
    OWN_CASE(exit);
    OWN_CASE(jmp);
    OWN_CASE(pushi);
    OWN_CASE(pushf);
    OWN_CASE(pushc);
    OWN_CASE(pushl);
    OWN_CASE(pushg);
    OWN_CASE(popl);
    OWN_CASE(popg);
    OWN_CASE(pop);

    OWN_CASE(call);
    OWN_CASE(ret);
    OWN_CASE(cat);
    OWN_CASE(out);

    // The fused runs: each kind's case runs the step of its row, in one of
    // the step's forms (VornVMDecoded.h).
#define RAN(ran)                                                                                             \
    do {                                                                                                     \
        if (!(ran)) GENERIC();                                                                               \
        DISPATCH();                                                                                          \
    } while (0)
#define TAKE(taken)                                                                                          \
    do {                                                                                                     \
        if (!taken) NEXT();                                                                                  \
        /* The decoder fuses only a jump to an op of the form. */                                           \
        r.op = r.op->target;                                                                                 \
        if (--r.quiet < 0) goto poll;                                                                        \
        DISPATCH();                                                                                          \
    } while (0)
#define BRANCH(step)                                                                                         \
    do {                                                                                                     \
        bool taken;                                                                                          \
        if (!r.step(&taken)) GENERIC();                                                                      \
        TAKE(taken);                                                                                         \
    } while (0)
#define BRANCH_ELSE(step, other)                                                                             \
    do {                                                                                                     \
        bool taken;                                                                                          \
        const DecodedLoop::Reached reached = r.step(&taken);                                                 \
        if (reached == DecodedLoop::Reached::kNone) [[unlikely]] goto op_fused_##other;                      \
        if (reached == DecodedLoop::Reached::kFirst) [[unlikely]] DISPATCH();                                \
        TAKE(taken);                                                                                         \
    } while (0)
#define RETURNS(step, otherwise)                                                                             \
    do {                                                                                                     \
        if (VornVM_FunctionFrame* f = r.Returning(0)) FLOW(r.step(f));                                      \
        FLOW(otherwise);                                                                                     \
    } while (0)
#define ELSE(ran, other)                                                                                     \
    do {                                                                                                     \
        if (ran) DISPATCH();                                                                                 \
        goto op_fused_##other;                                                                               \
    } while (0)
#define VORN_FUSED_CASE(kind, step, ...) op_fused_##kind : step;
    VORN_FUSED_KINDS(VORN_FUSED_CASE)
#undef VORN_FUSED_CASE
#undef ELSE
#undef RETURNS
#undef BRANCH_ELSE
#undef BRANCH
#undef TAKE
#undef RAN

    // The words defined once: each row's case runs its definition (the rows
    // without one have a case no op reaches). Marked cold, g++'s register
    // allocator keeps the calls' and the fused runs' cases as they are
    // without these (unmarked, a call took 4 instructions more); clang takes
    // the mark on functions only.
#if defined(__clang__)
#define VORN_WORD_LABEL __attribute__((unused))
#else
#define VORN_WORD_LABEL __attribute__((unused, cold))
#endif
#define VORN_WORD_CASE(w, mnemonic, a, b, handler, fast)                                                    \
    op_word_##mnemonic : VORN_WORD_LABEL;                                                                    \
    FLOW(Word<Op_##mnemonic>::Run(r));
    VORN_INSTRUCTIONS(VORN_WORD_CASE)
#undef VORN_WORD_CASE
#undef VORN_WORD_LABEL
    // Where the fast path column sends a word with a definition ("word"):
    // nowhere, as its own case is reached instead.
op_word:
    __builtin_unreachable();

#undef OWN_CASE
#undef CASE
#undef FLOW
#undef GENERIC
#undef NEXT
#undef DISPATCH
}

} // namespace vorn
