// The interpreter loop's element stores and reads on compact arrays (see
// VornVMLoop.h): elem then store, elemr then add or a pop, and the fused
// runs that push the array and the index (and the value) themselves.
#pragma once

#include "engine/vm/VornVMWordsArith.h"

namespace vorn {

// What a store of entry e into array keeps in the compact form; false where
// the store goes the handler's way (not a plain value, or the array itself).
[[gnu::always_inline]] inline bool EntryDenseValue(const VornVMStackEntry& e, const Variable* array,
                                                   DenseValue* value) {
    switch (e.type) {
    case kStackInteger:
        value->type = DenseValue::kInteger;
        value->integer = e.value.integer;
        return true;
    case kStackDouble:
        value->type = DenseValue::kDouble;
        value->number = e.value.number;
        return true;
    case kStackString:
        value->type = DenseValue::kText;
        value->text = const_cast<char*>(e.value.text);
        value->length = e.length;
        return true;
    case kStackSlot: {
        const Scalar* from = e.value.slot;
        if (DenseValue::Of(*from, value)) return true;
        return from->type == Scalar::kVariable && from->variable != array &&
               from->variable->PlainDenseValue(value);
    }
    default: return e.value.variable != array && e.value.variable->PlainDenseValue(value);
    }
}

// The array a fused run names, with its compact elements when it is a global
// the loop knows for a plain array: those are then reached without the
// scope or the variable's checks.
struct RunArray {
    Variable* variable = nullptr;
    DenseElements* dense = nullptr;
};

// An array operand: a variable (a local kept as a value is none).
struct AsArray {
    static constexpr KnownAs kKnown = KnownAs::kArray;
    static constexpr uint8_t kOrder[] = {DecodedOperand::kGlobal, DecodedOperand::kLocal};
    static constexpr bool kFirstLikely = true;
    RunArray* out;
    [[gnu::always_inline]] bool Slot(DecodedLoop&, Scalar& s, int32_t) const {
        return s.type == Scalar::kVariable && Any(s.variable);
    }
    [[gnu::always_inline]] bool Known(Variable* v) const {
        out->variable = v;
        out->dense = v->PlainDenseElements();
        return true;
    }
    [[gnu::always_inline]] bool Any(Variable* v) const {
        out->variable = v;
        return v != nullptr;
    }
};

// An index operand, as PopInteger reads it: an integer, a local's or a
// plain scalar's (commonly a loop's counter).
struct AsIndex {
    static constexpr KnownAs kKnown = KnownAs::kScalar;
    static constexpr uint8_t kOrder[] = {DecodedOperand::kGlobal, DecodedOperand::kInteger, DecodedOperand::kLocal};
    int32_t* out;
    [[gnu::always_inline]] bool Integer(int32_t i) const {
        *out = i;
        return true;
    }
    [[gnu::always_inline]] bool Slot(DecodedLoop&, Scalar& s, int32_t) const {
        if (s.type == Scalar::kVariable) return Any(s.variable);
        if (s.type != Scalar::kInteger) return false;
        *out = s.integer;
        return true;
    }
    [[gnu::always_inline]] bool Known(Variable* v) const {
        *out = v->PlainInteger();
        return true;
    }
    [[gnu::always_inline]] bool Any(Variable* v) const {
        if (!v || !v->IsPlainScalar()) return false;
        *out = v->PlainInteger();
        return true;
    }
};

// The value a fused store's operand leaves in the compact form of array.
struct AsDense {
    static constexpr KnownAs kKnown = KnownAs::kScalar;
    static constexpr uint8_t kOrder[] = {DecodedOperand::kGlobal, DecodedOperand::kLocal, DecodedOperand::kInteger,
                                         DecodedOperand::kDouble, DecodedOperand::kText};
    static constexpr bool kFirstLikely = true;
    const Variable* array;
    DenseValue* value;
    [[gnu::always_inline]] bool Integer(int32_t i) const {
        value->type = DenseValue::kInteger;
        value->integer = i;
        return true;
    }
    [[gnu::always_inline]] bool Double(double d) const {
        value->type = DenseValue::kDouble;
        value->number = d;
        return true;
    }
    [[gnu::always_inline]] bool Text(const char* text, int32_t length) const {
        value->type = DenseValue::kText;
        value->text = const_cast<char*>(text);
        value->length = length;
        return true;
    }
    [[gnu::always_inline]] bool Slot(DecodedLoop&, Scalar& s, int32_t) const {
        if (s.type == Scalar::kVariable) return Any(s.variable);
        return DenseValue::Of(s, value);
    }
    [[gnu::always_inline]] bool Any(Variable* v) const { return v && v->IsPlainScalar() && Known(v); }
    // Only a plain scalar is a compact element.
    [[gnu::always_inline]] bool Known(Variable* v) const {
        // a[i] = a: the store reads the array it made of a.
        if (v == array) return false;
        if (v->PlainAssignedIntegerOf(&value->integer)) {
            value->type = DenseValue::kInteger;
            return true;
        }
        return v->PlainDenseValue(value);
    }
};

// The same where the value is an integer: the commonest store, read with no
// DenseValue in memory; false for anything else (AsDense reads it then).
struct AsDenseInteger {
    static constexpr KnownAs kKnown = KnownAs::kScalar;
    static constexpr uint8_t kOrder[] = {DecodedOperand::kGlobal, DecodedOperand::kLocal, DecodedOperand::kInteger,
                                         DecodedOperand::kDouble, DecodedOperand::kText};
    static constexpr bool kFirstLikely = true;
    const Variable* array;
    int32_t* out;
    [[gnu::always_inline]] bool Integer(int32_t i) const {
        *out = i;
        return true;
    }
    [[gnu::always_inline]] bool Double(double) const { return false; }
    [[gnu::always_inline]] bool Text(const char*, int32_t) const { return false; }
    [[gnu::always_inline]] bool Slot(DecodedLoop&, Scalar& s, int32_t) const {
        if (s.type == Scalar::kVariable) return Any(s.variable);
        if (s.type != Scalar::kInteger) return false;
        *out = s.integer;
        return true;
    }
    [[gnu::always_inline]] bool Any(Variable* v) const { return v && v->IsPlainScalar() && Known(v); }
    [[gnu::always_inline]] bool Known(Variable* v) const { return v != array && v->PlainAssignedIntegerOf(out); }
};

// The element at index (at least 1) of a compact array as a number: a
// missing one reads as the null value, 0; false for a text (or an array not
// compact).
[[gnu::always_inline]] inline bool ReadRunElement(const RunArray& array, int32_t index, double* out) {
    return array.dense ? array.dense->NumberAt(index, out) : array.variable->PlainDenseNumber(index, out);
}

[[gnu::always_inline]] inline bool DecodedLoop::ReadElement(Variable* array, int32_t index,
                                                            double* out) const {
    return ReadRunElement(RunArray{array, nullptr}, index, out);
}

// An integer stored as element index of array where that takes no memory;
// false, nothing done, otherwise.
[[gnu::always_inline]] inline bool StoreInPlace(const RunArray& array, int32_t index, int32_t value) {
    return array.dense ? array.dense->SetIntegerInPlace(static_cast<size_t>(index) - 1, value)
                       : array.variable->PlainDenseStoreInPlace(index, value);
}

// The store of value as element index of array where StoreInPlace did not
// serve; false where the compact form cannot take it. Reported at the store
// word op + storeAt (where the words one by one would run out of memory).
[[gnu::always_inline]] inline bool StoreTaking(DecodedLoop& r, const RunArray& array, int32_t index,
                                               const DenseValue& value, int32_t storeAt) {
    r.At(storeAt);
    // A scalar given its first element becomes an array.
    if (index == 1) r.Globals().Forget();
    return array.variable->PlainDenseStore(index, value);
}

// The store of value as element index of array, in place when it can.
[[gnu::always_inline]] inline bool StoreRunElement(DecodedLoop& r, const RunArray& array, int32_t index,
                                                   const DenseValue& value, int32_t storeAt) {
    if (value.type == DenseValue::kInteger && StoreInPlace(array, index, value.integer)) [[likely]]
        return true;
    return StoreTaking(r, array, index, value, storeAt);
}

[[gnu::always_inline]] inline bool DecodedLoop::StoreElement(Variable* array, int32_t index,
                                                             const DenseValue& value, int32_t storeAt) {
    return StoreRunElement(*this, RunArray{array, nullptr}, index, value, storeAt);
}

// An element into a value slot, else a plain scalar variable, as a pop
// copies the element variable.
[[gnu::always_inline]] inline void PutElement(const DenseValue& element, Scalar* slot, Variable* target) {
    switch (element.type) {
    case DenseValue::kInteger:
        if (slot)
            slot->SetInteger(element.integer);
        else
            target->PlainSetInteger(element.integer);
        break;
    case DenseValue::kDouble:
        if (slot)
            slot->SetDouble(element.number);
        else
            target->PlainSetDouble(element.number);
        break;
    default:
        if (slot)
            slot->SetText(element.text, element.length);
        else
            target->Variable::SetValue(element.text, element.length);
        break;
    }
}

// elem then store: the value below the array and the index goes straight
// into a compact array.
[[gnu::always_inline]] inline Flow DecodedLoop::ElemStore() {
    if (!Holds(3)) return Flow::kGeneric;
    VornVMStackEntry& ei = Top();
    VornVMStackEntry& ea = Top(1);
    VornVMStackEntry& ev = Top(2);
    int32_t index;
    if (!EntryInteger(ei, &index) || index < 1 || ea.type != kStackVariable) return Flow::kGeneric;
    Variable* array = ea.value.variable;
    DenseValue value;
    if (!EntryDenseValue(ev, array, &value) || !StoreElement(array, index, value, 1)) return Flow::kGeneric;
    s->depth -= 3;
    DropNumberEntry(ei);
    if (ea.flags & kStackOwned) array->PlainRelease();
    const int32_t copied = value.length;
    ReleaseEntry(ev);
    return Advance(op + 2, copied);
}

// elemr then add: a compact array's element read in place.
[[gnu::always_inline]] inline bool DecodedLoop::ElemrAdd() {
    if (!Holds(3)) return false;
    VornVMStackEntry& ei = Top();
    VornVMStackEntry& ea = Top(1);
    VornVMStackEntry& ex = Top(2);
    int32_t index;
    double x, y;
    if (!EntryInteger(ei, &index) || index < 1 || ea.type != kStackVariable ||
        !ReadElement(ea.value.variable, index, &y) || !EntryDouble(ex, &x))
        return false;
    s->depth -= 2;
    DropNumberEntry(ei);
    if (ea.flags & kStackOwned) ea.value.variable->PlainRelease();
    DropNumberEntry(ex);
    SetDoubleEntry(ex, Word<Op_add>::Of(x, y));
    op += 2;
    return true;
}

// elemr then popg/popl: a compact array's element copied straight into a
// plain variable or a value slot, as the pop copies the element variable
// elemr would have made (the array keeps its compact form).
[[gnu::always_inline]] inline Flow DecodedLoop::ElemrPop() {
    if (!Holds(2)) return Flow::kGeneric;
    VornVMStackEntry& ei = Top();
    VornVMStackEntry& ea = Top(1);
    int32_t index;
    if (!EntryInteger(ei, &index) || index < 1) return Flow::kGeneric;
    Variable* array;
    if (ea.type == kStackVariable)
        array = ea.value.variable;
    else if (ea.type == kStackSlot && ea.value.slot->type == Scalar::kVariable)
        array = ea.value.slot->variable;
    else
        return Flow::kGeneric;
    // An element of an array of integers is read as one: a DenseValue, a
    // union, is kept in memory.
    const DenseElements* dense = array->IsPlainArray() ? array->PlainDenseElements() : nullptr;
    const auto at = static_cast<size_t>(index) - 1;
    const bool isInteger = dense && dense->Integers() && at < dense->size();
    int32_t integer = 0;
    DenseValue element;
    if (isInteger)
        integer = dense->Get(at).integer;
    // A missing element is the null variable's value: the handlers' way.
    else if (!array->PlainDenseRead(index, &element) || element.type == DenseValue::kMissing)
        return Flow::kGeneric;
    const DecodedOp* pop = op + 1;
    Scalar* slot = nullptr;
    Variable* target = nullptr;
    bool plain = false;
    if (pop->kind == kDecodedPopg) {
        // A known plain scalar, else made now if need be, as popg makes it.
        target = Globals().Plain(pop->a);
        plain = target != nullptr;
        if (!target) target = Globals().Entry(pop->a);
        if (!target && Globals().scope) target = Globals().scope->Index(pop->a, true);
    } else if (Scalar* local = locals.At(pop->a)) {
        if (local->type == Scalar::kVariable)
            target = local->variable;
        else
            slot = local;
    } else if (!vm.frame->usesSlots) {
        target = ScopeLocal(vm.frame, pop->a);
    }
    // An alias, an aggregate or a variable of another class takes the value
    // its own way. A plain scalar is never the array, so the element's text
    // stays where it is while it is copied.
    if (!slot && (!target || (!plain && !target->IsPlainScalar()))) return Flow::kGeneric;
    At(0);
    if (!isInteger)
        PutElement(element, slot, target);
    else if (slot)
        slot->SetInteger(integer);
    else
        target->PlainSetInteger(integer);
    s->depth -= 2;
    DropNumberEntry(ei);
    if (ea.type == kStackVariable && (ea.flags & kStackOwned)) array->PlainRelease();
    return Advance(op + 2, isInteger ? 0 : element.length);
}

// push a, push i, elem, store: the value below goes into a compact array.
[[gnu::always_inline]] inline Flow DecodedLoop::ElemStoreRun() {
    const DecodedRun* run = op->Record<DecodedRun>();
    if (!Holds(1) || !HasRoom(2)) return Flow::kGeneric;
    RunArray array;
    int32_t index;
    if (!ReadOperand(*this, run->x, AsArray{&array}) || !ReadOperand(*this, run->y, AsIndex{&index}) || index < 1)
        return Flow::kGeneric;
    VornVMStackEntry& ev = Top();
    DenseValue value;
    if (!EntryDenseValue(ev, array.variable, &value) || !StoreRunElement(*this, array, index, value, 3))
        return Flow::kGeneric;
    --s->depth;
    const int32_t copied = value.length;
    ReleaseEntry(ev);
    return Advance(op + op->span, copied);
}

// push a, push i, elemr, add: a compact array's element added in place.
[[gnu::always_inline]] inline bool DecodedLoop::ElemrAddRun() {
    const DecodedRun* run = op->Record<DecodedRun>();
    if (!Holds(1) || !HasRoom(2)) return false;
    RunArray array;
    int32_t index;
    double x, y;
    if (!ReadOperand(*this, run->x, AsArray{&array}) || !ReadOperand(*this, run->y, AsIndex{&index}) || index < 1 ||
        !ReadRunElement(array, index, &y))
        return false;
    VornVMStackEntry& ex = Top();
    if (!EntryDouble(ex, &x)) return false;
    DropNumberEntry(ex);
    SetDoubleEntry(ex, Word<Op_add>::Of(x, y));
    op += op->span;
    return true;
}

// push v, push a, push i, elem, store: v goes into a compact array.
[[gnu::always_inline]] inline Flow DecodedLoop::ElemStoreValue() {
    const DecodedRun* run = op->Record<DecodedRun>();
    if (!HasRoom(3)) return Flow::kGeneric;
    RunArray array;
    int32_t index;
    if (!ReadOperand(*this, run->y, AsArray{&array}) || !ReadOperand(*this, run->z, AsIndex{&index}) || index < 1)
        return Flow::kGeneric;
    // An integer in place has moved no text.
    int32_t integer;
    if (ReadOperand(*this, run->x, AsDenseInteger{array.variable, &integer}) &&
        StoreInPlace(array, index, integer)) [[likely]] {
        op += op->span;
        return Flow::kGo;
    }
    DenseValue value;
    if (!ReadOperand(*this, run->x, AsDense{array.variable, &value}) ||
        !StoreTaking(*this, array, index, value, 4))
        return Flow::kGeneric;
    return Advance(op + op->span, value.length);
}

// push x, push a, push i, elemr, add (, pop w): x plus a compact array's
// element.
[[gnu::always_inline]] inline Flow DecodedLoop::ElemrAddValue() {
    const DecodedRun* run = op->Record<DecodedRun>();
    if (!HasRoom(3)) return Flow::kGeneric;
    NumberStore store;
    if (op->span == 6 && !ReadOperand(*this, run->w, AsTarget{&store})) return Flow::kGeneric;
    RunArray array;
    int32_t index;
    double x, y;
    if (!ReadOperand(*this, run->y, AsArray{&array}) || !ReadOperand(*this, run->z, AsIndex{&index}) || index < 1 ||
        !ReadRunElement(array, index, &y))
        return Flow::kGeneric;
    if (store.variable && run->accumulates) {
        // x is the variable stored into, found and found plain already.
        store.variable->PlainSetDouble(Word<Op_add>::Of(store.variable->PlainDouble(), y));
        op += op->span;
        return Flow::kGo;
    }
    if (!ReadOperand(*this, run->x, AsNumber{&x})) return Flow::kGeneric;
    const double sum = Word<Op_add>::Of(x, y);
    if (!store.Put(sum)) SetDoubleEntry(Push(), sum);
    op += op->span;
    return Flow::kGo;
}

// The compact elements of the global array at entry a and the plain global
// at entry i, where the loop knows both already (a known scalar is never the
// known array); false where it does not, for the caller's other way, which
// learns them.
[[gnu::always_inline]] inline bool KnownElementsAt(const KnownGlobals& globals, int32_t a, int32_t i,
                                                   DenseElements** dense, Variable** index) {
    const Variable* array = globals.KnownArray(a);
    if (!array) return false;
    *dense = array->PlainDenseElements();
    *index = globals.KnownPlain(i);
    return *dense && *index;
}

// push v, push a, push i, elem, store of globals (kIndexValue: v is i), where
// the loop knows them already and the value is an integer: stored in place
// without looking at the operands' kinds. False, nothing done, where
// ElemStoreValue's way must run (and learns them).
template <bool kIndexValue> [[gnu::always_inline]] inline bool DecodedLoop::ElemStoreGlobals() {
    constexpr int32_t kSpan = 5;
    if (!HasRoom(3)) return false;
    const DecodedRun* run = op->Record<DecodedRun>();
    const KnownGlobals& globals = Globals();
    DenseElements* dense;
    Variable* index;
    if (!KnownElementsAt(globals, run->y.entry, run->z.entry, &dense, &index)) return false;
    int32_t value, at;
    if constexpr (kIndexValue) {
        // One read serves both: an integer assigned is its own index.
        if (!index->PlainAssignedIntegerOf(&value)) return false;
        at = value;
    } else {
        const Variable* v = globals.KnownPlain(run->x.entry);
        if (!v || !v->PlainAssignedIntegerOf(&value)) return false;
        at = index->PlainInteger();
    }
    // An index below 1 is beyond any element.
    if (!dense->SetIntegerInPlace(static_cast<size_t>(at) - 1, value)) return false;
    op += kSpan;
    return true;
}

// push x, push a, push i, elemr, add, pop x of globals, where the loop knows
// them already and a[i] is a number: done without looking at the operands'
// kinds. False, nothing done, where ElemrAddValue's way must run (a missing
// element, an index below 1, a text).
[[gnu::always_inline]] inline bool DecodedLoop::ElemrAccumulateGlobals() {
    constexpr int32_t kSpan = 6;
    if (!HasRoom(3)) return false;
    const DecodedRun* run = op->Record<DecodedRun>();
    const KnownGlobals& globals = Globals();
    DenseElements* dense;
    Variable* index;
    double y;
    if (!KnownElementsAt(globals, run->y.entry, run->z.entry, &dense, &index) ||
        !dense->NumberBelow(static_cast<size_t>(index->PlainInteger()) - 1, &y))
        return false;
    Variable* sum = globals.KnownPlain(run->x.entry);
    if (!sum) return false;
    sum->PlainSetDouble(Word<Op_add>::Of(sum->PlainDouble(), y));
    op += kSpan;
    return true;
}

// push a, push i, elemr, popg w of globals, where the loop knows them
// already and a[i] is in an array of integers: the element copied without
// looking at the operands' kinds. False, nothing done, where the words must
// run (the pair elemr, pop among them).
[[gnu::always_inline]] inline bool DecodedLoop::ElemrPopGlobals() {
    constexpr int32_t kSpan = 4;
    const DecodedRun* run = op->Record<DecodedRun>();
    const KnownGlobals& globals = Globals();
    DenseElements* dense;
    Variable* index;
    if (!HasRoom(2) || !KnownElementsAt(globals, run->x.entry, run->y.entry, &dense, &index) || !dense->Integers())
        return false;
    const size_t at = static_cast<size_t>(index->PlainInteger()) - 1;
    Variable* target = globals.KnownPlain(run->z.entry);
    if (at >= dense->size() || !target) return false;
    target->PlainSetInteger(dense->Get(at).integer);
    op += kSpan;
    return true;
}

} // namespace vorn
