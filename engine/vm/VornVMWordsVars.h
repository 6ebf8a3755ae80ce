// The variables' words, each defined once (see VornVMWordsArith.h): pushes
// and pops of a scope's entries, of names and of database fields, the
// references made to them, and the system variables' scopes.
#pragma once

#include "engine/vm/VornVMLoop.h"

namespace vorn {

// Pushes a variable that a scope, a view or a sub-program holds as an entry
// with a reference of its own: refg, refl, spop or a closing view can take it
// out of its holder while the entry is still on some stack.
inline void PushHeld(VornVM_Stack* stack, Variable* v) {
    if (v) v->AddReference();
    stack->PushVariable(v, v != nullptr);
}

// The popped value into v, or dropped where there is none.
inline void PopIntoOrDiscard(VornVM_Stack* stack, Variable* v) {
    if (v)
        stack->PopInto(v);
    else
        stack->Discard();
}

// ---- Entries of the scopes -------------------------------------------------------

// pushg, and pushl of a frame whose locals have a scope: the entry holds a
// reference of its own, as the handler's push does.
[[gnu::always_inline]] inline bool DecodedLoop::PushVariable(bool global) {
    if (!HasRoom(1)) return false;
    Variable* v = global ? Globals().Entry(op->a) : ScopeLocal(vm.frame, op->a);
    if (!v) return false;
    if (!v->IsAlias() && v->IsPlainClass())
        v->PlainAddReference();
    else
        v->AddReference();
    VornVMStackEntry& e = Push();
    e.type = kStackVariable;
    e.flags = kStackOwned;
    e.value.variable = v;
    e.length = 0;
    e.size = 0;
    return true;
}

// popl into a value slot: a number stays a value, anything else is
// assigned the general way.
[[gnu::always_inline]] inline Flow DecodedLoop::PopIntoSlot() {
    if (!Holds(1)) return Flow::kGeneric;
    Scalar* slot = &locals.slots[op->a];
    VornVMStackEntry& e = Top();
    if (slot->type < Scalar::kText && e.type <= kStackDouble) {
        PutNumber(slot, e);
        --s->depth;
        return Flow::kNext;
    }
    At(0);
    // Into an alias, the value may make its target an aggregate; an array's
    // copy has no bound.
    vm.PopIntoLocal(static_cast<VornVM_FunctionFrame*>(vm.frame), op->a);
    return AfterGeneral(1);
}

// popg, and popl of a frame whose locals have a scope.
[[gnu::always_inline]] inline Flow DecodedLoop::PopIntoVariable(bool global) {
    if (!Holds(1)) return Flow::kGeneric;
    VornVMStackEntry& e = Top();
    if (global && e.type <= kStackDouble) {
        if (Variable* plain = Globals().Plain(op->a)) {
            PutNumber(plain, e);
            --s->depth;
            return Flow::kNext;
        }
    }
    Variable* v = global ? Globals().Entry(op->a) : ScopeLocal(vm.frame, op->a);
    if (!v) return Flow::kGeneric;
    if (v->IsPlainScalar() && e.type <= kStackDouble) {
        PutNumber(v, e);
        --s->depth;
        return Flow::kNext;
    }
    At(0);
    // Any value: it may make the variable (or an alias's target) an
    // aggregate.
    s->PopInto(v);
    return AfterGeneral(1);
}

// Global a.
template <> struct Word<Op_pushg> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        return r.PushVariable(true) ? Flow::kNext : r.General();
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        PushHeld(vm.stack, vm.globalScope ? vm.globalScope->Index(o.a, true) : nullptr);
    }
    // Its variable, known for what the form takes where the loop knows it.
    template <class Form> [[gnu::always_inline]] static bool Leave(DecodedLoop& r, const DecodedOperand& o, Form f) {
        if constexpr (Form::kKnown == KnownAs::kScalar) {
            Variable* v = r.Globals().Plain(o.entry);
            return v && f.Known(v);
        } else if constexpr (Form::kKnown == KnownAs::kArray) {
            if (Variable* v = r.Globals().Array(o.entry)) [[likely]]
                return f.Known(v);
        }
        return f.Any(r.Globals().Entry(o.entry));
    }
};

// Local a: a value slot stays a value, the entry reads it where it is.
template <> struct Word<Op_pushl> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (Scalar* slot = r.locals.At(r.op->a)) {
            if (!r.HasRoom(1)) return r.General();
            r.s->PushSlot(slot, r.op->a);
            return Flow::kNext;
        }
        if (r.vm.frame->usesSlots || !r.PushVariable(false)) return r.General();
        return Flow::kNext;
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        if (vm.frame && vm.frame->usesSlots) {
            if (Scalar* slot = static_cast<VornVM_FunctionFrame*>(vm.frame)->SlotAt(o.a)) {
                vm.stack->PushSlot(slot, o.a);
                return;
            }
        }
        PushHeld(vm.stack, vm.LocalVariable(o.a, true));
    }
    // Its slot, or (a frame whose locals have a scope) its variable.
    template <class Form> [[gnu::always_inline]] static bool Leave(DecodedLoop& r, const DecodedOperand& o, Form f) {
        if (Scalar* slot = r.locals.At(o.entry)) return f.Slot(r, *slot, o.entry);
        return f.Any(r.vm.frame->usesSlots ? nullptr : ScopeLocal(r.vm.frame, o.entry));
    }
    // The same where the run found its locals within the slots.
    template <class Form>
    [[gnu::always_inline]] static bool LeaveWithin(DecodedLoop& r, const DecodedOperand& o, Form f) {
        return f.Slot(r, r.locals.slots[static_cast<uint32_t>(o.entry)], o.entry);
    }
};

// The top into global a.
template <> struct Word<Op_popg> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) { return r.PopIntoVariable(true); }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        vm.stack->PopInto(vm.globalScope ? vm.globalScope->Index(o.a, true) : nullptr);
    }
};

// The top into local a.
template <> struct Word<Op_popl> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) {
        if (r.locals.At(r.op->a)) return r.PopIntoSlot();
        if (r.vm.frame->usesSlots) return r.General();
        return r.PopIntoVariable(false);
    }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        if (vm.frame && vm.frame->usesSlots)
            vm.PopIntoLocal(static_cast<VornVM_FunctionFrame*>(vm.frame), o.a);
        else
            vm.stack->PopInto(vm.LocalVariable(o.a, true));
    }
};

// Where a fused run's pop stores a number the plain way (ReadOperand of the
// variable the pop names); false where the words must run one by one.
struct AsTarget {
    static constexpr KnownAs kKnown = KnownAs::kScalar;
    static constexpr uint8_t kOrder[] = {DecodedOperand::kGlobal, DecodedOperand::kLocal};
    NumberStore* store;
    [[gnu::always_inline]] bool Slot(DecodedLoop&, Scalar& s, int32_t) const {
        if (s.type == Scalar::kVariable) return Any(s.variable);
        store->slot = &s;
        return true;
    }
    [[gnu::always_inline]] bool Known(Variable* v) const {
        store->variable = v;
        return true;
    }
    [[gnu::always_inline]] bool Any(Variable* v) const {
        store->variable = v;
        return v && v->IsPlainScalar();
    }
};

// System variable a pushed (pushs), or the top popped into it (pops).
template <bool kPush> struct SystemWord : GeneralWord<SystemWord<kPush>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        Variable* v = vm.SystemScope() ? vm.SystemScope()->Index(o.a, true) : nullptr;
        if constexpr (kPush)
            PushHeld(vm.CurrentStack(), v);
        else
            vm.CurrentStack()->PopInto(v);
    }
};
template <> struct Word<Op_pushs> : SystemWord<true> {};
template <> struct Word<Op_pops> : SystemWord<false> {};

// ---- Variables by name --------------------------------------------------------------

// The variable a name names: the popped text, or pool text a (kPool); null,
// and *named false, where the name is missing.
template <bool kPool> Variable* NamedVariable(VornVM& vm, const DecodedOp& o, bool* named) {
    StackText name;
    if constexpr (kPool)
        name.text = vm.PoolText(o.a, &name.length);
    else
        vm.CurrentStack()->PopText(name);
    *named = kPool ? name.text != nullptr : !vm.Aborted();
    return *named ? vm.LookupVariableOrFail(name.text, name.length) : nullptr;
}

// The field of a view named by its alias and name: popped (the name on top),
// or pool texts a and b (kPool); null, and *named false, where either is
// missing.
template <bool kPool> Variable* NamedField(VornVM& vm, const DecodedOp& o, bool* named) {
    StackText alias, field;
    if constexpr (kPool) {
        alias.text = vm.PoolText(o.a, &alias.length);
        field.text = alias.text ? vm.PoolText(o.B(), &field.length) : nullptr;
        *named = field.text != nullptr;
    } else {
        vm.CurrentStack()->PopText(field);
        vm.CurrentStack()->PopText(alias);
        *named = !vm.Aborted();
    }
    return *named ? vm.FindViewVariable(alias.text, alias.length, field.text, field.length) : nullptr;
}

// The variable (or a view's field: the NULL variable where the view has
// none) Find names, pushed.
template <Variable* (*Find)(VornVM&, const DecodedOp&, bool*), bool kField>
struct PushNamedWord : GeneralWord<PushNamedWord<Find, kField>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        bool named;
        Variable* v = Find(vm, o, &named);
        if (kField && named && !v) v = vm.NullVariable();
        if (v) PushHeld(vm.CurrentStack(), v);
    }
};

// The value below the name (or on top, for a name of the pool) into the
// variable Find names.
template <Variable* (*Find)(VornVM&, const DecodedOp&, bool*)>
struct PopNamedWord : GeneralWord<PopNamedWord<Find>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        bool named;
        PopIntoOrDiscard(vm.CurrentStack(), Find(vm, o, &named));
    }
};

template <> struct Word<Op_pushn> : PushNamedWord<NamedVariable<false>, false> {};
template <> struct Word<Op_pushnc> : PushNamedWord<NamedVariable<true>, false> {};
template <> struct Word<Op_popn> : PopNamedWord<NamedVariable<false>> {};
template <> struct Word<Op_popnc> : PopNamedWord<NamedVariable<true>> {};
template <> struct Word<Op_pushd> : PushNamedWord<NamedField<false>, true> {};
template <> struct Word<Op_pushdc> : PushNamedWord<NamedField<true>, true> {};
template <> struct Word<Op_popd> : PopNamedWord<NamedField<false>> {};
template <> struct Word<Op_popdc> : PopNamedWord<NamedField<true>> {};

// Whether the popped value is empty.
template <> struct Word<Op_isnull> : GeneralWord<Word<Op_isnull>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        vm.stack->PushInteger(vm.stack->PopIsEmpty() ? 1 : 0);
    }
};

// A new scope of system variables, and back to the one before.
template <> struct Word<Op_spush> : GeneralWord<Word<Op_spush>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        if (vm.systemScope) vm.systemScope->PushScope();
    }
};
template <> struct Word<Op_spop> : GeneralWord<Word<Op_spop>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        if (!vm.systemScope || !vm.systemScope->PopScope()) vm.FatalError("System variable stack underflow");
    }
};

// ---- References -----------------------------------------------------------------------

// The variable on top becomes a reference to the one below.
template <> struct Word<Op_refer> : GeneralWord<Word<Op_refer>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        StackVariable top;
        if (!vm.stack->PopVariable(top)) {
            vm.stack->Discard();
            return;
        }
        StackVariable below;
        vm.stack->PopVariable(below);
        if (!vm.aborted && top.variable && below.variable) top.variable->MakeReference(below.variable);
    }
};

// The variable the popped text names becomes a reference to the one below.
template <> struct Word<Op_refern> : GeneralWord<Word<Op_refern>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) {
        StackText name;
        vm.stack->PopText(name);
        StackVariable target;
        vm.stack->PopVariable(target);
        if (vm.aborted || !target.variable) return;
        if (Variable* v = vm.LookupVariableOrFail(name.text, name.length)) v->MakeReference(target.variable);
    }
};

// The variable pool text a names becomes a reference to the popped one.
template <> struct Word<Op_refnc> : GeneralWord<Word<Op_refnc>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        StackVariable target;
        vm.stack->PopVariable(target);
        int32_t length = 0;
        const char* name = vm.PoolText(o.a, &length);
        if (!name || !target.variable || vm.aborted) return;
        if (Variable* v = vm.LookupVariableOrFail(name, length)) v->MakeReference(target.variable);
    }
};

// Entry i of count becomes a reference to the popped variable (Set makes it
// one); an index beyond them is a fatal error.
template <class Set> void ReferTo(VornVM& vm, int32_t i, int32_t count, Set set) {
    StackVariable target;
    if (!vm.CurrentStack()->PopVariable(target)) return;
    if (i < 0 || i >= count)
        vm.FatalError(kInvalidVariable);
    else
        set(target.variable);
}

// Entry i of scope (none: no entries) becomes a reference to the popped variable.
inline void ReferInScope(VornVM& vm, VariableHash* scope, int32_t i) {
    ReferTo(vm, i, scope ? scope->EntryCount() : 0, [&](Variable* v) { scope->SetReference(i, v); });
}

// Global a becomes a reference to the popped variable.
template <> struct Word<Op_refg> : GeneralWord<Word<Op_refg>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) { ReferInScope(vm, vm.globalScope, o.a); }
};

// Local a becomes a reference to the popped variable.
template <> struct Word<Op_refl> : GeneralWord<Word<Op_refl>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) {
        if (!vm.frame || !vm.frame->usesSlots) return ReferInScope(vm, vm.LocalScope(), o.a);
        auto* f = static_cast<VornVM_FunctionFrame*>(vm.frame);
        ReferTo(vm, o.a, f->slotCount, [&](Variable* v) { f->SetSlotReference(o.a, v); });
    }
};

} // namespace vorn
