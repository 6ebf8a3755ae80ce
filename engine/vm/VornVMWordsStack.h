// The stack's, the constants' and the aggregates' words and the plain jumps,
// each defined once (see VornVMWordsArith.h).
#pragma once

#include "engine/foundation/TagLookup.h"
#include "engine/vm/VornVMWordsVars.h"

namespace vorn {

// ---- Flow ---------------------------------------------------------------------------

template <> struct Word<Op_noop> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop&) { return Flow::kNext; }
    [[gnu::noinline]] static void General(VornVM&, const DecodedOp&) {}
};

// Displacement a from the end of the word.
template <> struct Word<Op_jmp> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) { return r.Jump(); }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) { vm.JumpBy(o.a); }
};

// The run ends here, as it ends at the segment's end.
template <> struct Word<Op_exit> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        r.vm.instructionStart = r.op->pc;
        General(r.vm, *r.op);
        return Flow::kSlow;
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        vm.RequestExit();
        vm.pc = vm.codeLength;
    }
};

// ---- Constants ------------------------------------------------------------------------

// The integer a.
template <> struct Word<Op_pushi> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (!r.HasRoom(1)) return r.General();
        SetIntegerEntry(r.Push(), r.op->a);
        return Flow::kNext;
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) { vm.stack->PushInteger(o.a); }
    template <class Form> [[gnu::always_inline]] static bool Leave(DecodedLoop&, const DecodedOperand& o, Form f) {
        return f.Integer(o.integer);
    }
};

// The double a (the op's record).
template <> struct Word<Op_pushf> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (!r.HasRoom(1)) return r.General();
        SetDoubleEntry(r.Push(), r.op->Record<DecodedOperand>()->number);
        return Flow::kNext;
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        vm.stack->PushDouble(o.Record<DecodedOperand>()->number);
    }
    template <class Form> [[gnu::always_inline]] static bool Leave(DecodedLoop&, const DecodedOperand& o, Form f) {
        return f.Double(o.number);
    }
};

// Pool text a, borrowed (resolved once in the decoded form, its record).
template <> struct Word<Op_pushc> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (!r.HasRoom(1)) return r.General();
        SetTextEntry(r.Push(), *r.op->Record<DecodedOperand>());
        return Flow::kNext;
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        int32_t length = 0;
        const char* text = vm.PoolText(o.a, &length);
        if (text) vm.stack->PushString(text, length, length, false);
    }
    template <class Form> [[gnu::always_inline]] static bool Leave(DecodedLoop&, const DecodedOperand& o, Form f) {
        return f.Text(o.text, o.length);
    }
};

// ---- The stack --------------------------------------------------------------------------

// The top dropped.
template <> struct Word<Op_pop> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (!r.Holds(1) || (r.Top().flags & kStackOwned)) return r.General();
        r.Pop();
        return Flow::kNext;
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) { vm.stack->Discard(); }
};

// The top again: the copy owns its own share (a copied text, one more
// reference), so it stays valid whatever happens to the original after
// swap, swapn or ret.
template <> struct Word<Op_dup> : GeneralWord<Word<Op_dup>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) { vm.stack->Dup(); }
};

// The two top entries exchanged, or the entries a and b below the top.
template <> struct Word<Op_swap> : GeneralWord<Word<Op_swap>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) { vm.stack->Swap(0, 1); }
};
template <> struct Word<Op_swapn> : GeneralWord<Word<Op_swapn>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) { vm.stack->Swap(o.a, o.B()); }
};

// ---- Aggregates ---------------------------------------------------------------------------

// The value below into the variable on top.
template <> struct Word<Op_store> : GeneralWord<Word<Op_store>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        StackVariable target;
        if (!vm.stack->PopVariable(target)) {
            // The failed pop has been reported; the value still goes.
            vm.stack->Discard();
            return;
        }
        vm.stack->PopInto(target.variable);
    }
};

// Pushes an element found in an aggregate, or the NULL variable. The element
// gets a reference of its own (a temporary entry), so it stays valid when
// the aggregate it came from is released or changed while the entry is on
// the stack.
inline void PushElement(VornVM& vm, Variable* element) {
    PushHeld(vm.CurrentStack(), element ? element : vm.NullVariable());
}

// The element of the array below at the popped index: made (elem) or only
// found (elemr).
template <bool kMake> struct ElementWord : GeneralWord<ElementWord<kMake>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        VornVM_Stack* stack = vm.CurrentStack();
        int32_t index = stack->PopInteger();
        if (index < 1) {
            // The array variable stays on the stack in place of the result.
            vm.RuntimeError(kTagExpression, kArrayIndexMessage);
            return;
        }
        StackVariable array;
        if (!stack->PopVariable(array) || vm.Aborted()) return;
        PushElement(vm, array.variable->Element(AggregateIndex::FromIndex(index), kMake));
    }
};
template <> struct Word<Op_elem> : ElementWord<true> {};
template <> struct Word<Op_elemr> : ElementWord<false> {};

// The member of the structure below the popped name: made (memb) or only
// found (membr).
template <bool kMake> struct MemberWord : GeneralWord<MemberWord<kMake>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        VornVM_Stack* stack = vm.CurrentStack();
        StackText name;
        stack->PopText(name);
        StackVariable structure;
        if (!stack->PopVariable(structure) || vm.Aborted()) return;
        PushElement(vm, structure.variable->Element(AggregateIndex::FromName(name.text, name.length), kMake));
    }
};
template <> struct Word<Op_memb> : MemberWord<true> {};
template <> struct Word<Op_membr> : MemberWord<false> {};

// ---- Operands of fused runs -----------------------------------------------------------

// What an operand of kind K leaves: its push word's.
template <uint8_t K, class Form>
[[gnu::always_inline]] inline bool LeaveOf(DecodedLoop& r, const DecodedOperand& o, Form f) {
    if constexpr (K == DecodedOperand::kLocal)
        return Word<Op_pushl>::Leave(r, o, f);
    else if constexpr (K == DecodedOperand::kGlobal)
        return Word<Op_pushg>::Leave(r, o, f);
    else if constexpr (K == DecodedOperand::kInteger)
        return Word<Op_pushi>::Leave(r, o, f);
    else if constexpr (K == DecodedOperand::kDouble)
        return Word<Op_pushf>::Leave(r, o, f);
    else
        return Word<Op_pushc>::Leave(r, o, f);
}

// What operand o's push word leaves, read through form f (see KnownAs): the
// run's words one by one would push it and its consumer pop it. The form's
// kOrder lists the kinds it takes, the commonest first (kFirstLikely, where
// it is declared, says the first is by far); the last is taken for whatever
// is left, as the decoder fuses no other kind there.
template <class Form, size_t I = 0>
[[gnu::always_inline]] inline bool ReadOperand(DecodedLoop& r, const DecodedOperand& o, Form f) {
    constexpr uint8_t kKind = Form::kOrder[I];
    if constexpr (I + 1 == sizeof Form::kOrder) {
        return LeaveOf<kKind>(r, o, f);
    } else {
        if constexpr (I == 0 && requires { Form::kFirstLikely; }) {
            if (o.kind == kKind) [[likely]]
                return LeaveOf<kKind>(r, o, f);
        } else {
            if (o.kind == kKind) return LeaveOf<kKind>(r, o, f);
        }
        return ReadOperand<Form, I + 1>(r, o, f);
    }
}

// A variable operand's variable, or the slot of a local kept as a value;
// false where there is neither yet (a variable not made, a scope of another
// class).
struct AsVariable {
    static constexpr KnownAs kKnown = KnownAs::kNothing;
    static constexpr uint8_t kOrder[] = {DecodedOperand::kGlobal, DecodedOperand::kLocal};
    Variable** variable;
    Scalar** slot;
    [[gnu::always_inline]] bool Slot(DecodedLoop&, Scalar& s, int32_t) const {
        if (s.type == Scalar::kVariable) return Any(s.variable);
        *slot = &s;
        return true;
    }
    [[gnu::always_inline]] bool Any(Variable* v) const {
        *variable = v;
        return v != nullptr;
    }
};

} // namespace vorn
