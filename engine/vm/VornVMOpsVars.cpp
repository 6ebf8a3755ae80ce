// Instruction handlers: stack shuffling, constants, stores and aggregates
// (the variables' words are defined in VornVMWordsVars.h).
#include "engine/values/Aggregate.h"
#include "engine/values/Variable.h"
#include "engine/values/VariableHash.h"
#include "engine/vm/VornVM.h"
#include "engine/vm/VornVMLoop.h"

namespace vorn {

// ---- Stack and constants ---------------------------------------------------------

void VornVM::OpPop() {
    stack->Discard();
}

void VornVM::OpDup() {
    // The copy owns its own share (a copied text, one more reference), so it
    // stays valid whatever happens to the original after swap, swapn or ret.
    stack->Dup();
}

void VornVM::OpSwap() {
    stack->Swap(0, 1);
}

void VornVM::OpSwapn() {
    stack->Swap(immA, immB);
}

void VornVM::OpPushc() {
    int32_t length = 0;
    const char* text = PoolText(immA, &length);
    if (text) stack->PushString(text, length, length, false);
}

void VornVM::OpStore() {
    StackVariable target;
    if (!stack->PopVariable(target)) {
        // The failed pop has been reported; the value still goes.
        stack->Discard();
        return;
    }
    stack->PopInto(target.variable);
}

// ---- Aggregates ------------------------------------------------------------------------

namespace {

// Pushes an element found in an aggregate. The element gets a reference of
// its own (a temporary entry), so it stays valid when the aggregate it came
// from is released or changed while the entry is on the stack.
inline void PushElement(VornVM_Stack* stack, Variable* element) {
    element->AddReference();
    stack->PushVariable(element, true);
}

} // namespace

// elem and elemr: the index on top, the array variable below.
static void ElementOf(VornVM* vm, VornVM_Stack* stack, bool create) {
    int32_t index = stack->PopInteger();
    if (index < 1) {
        // The array variable stays on the stack in place of the result.
        vm->RuntimeError(kTagExpression, kArrayIndexMessage);
        return;
    }
    StackVariable array;
    if (!stack->PopVariable(array) || vm->Aborted()) return;
    Variable* element = array.variable->Element(AggregateIndex::FromIndex(index), create);
    if (element)
        PushElement(stack, element);
    else
        PushHeld(stack, vm->NullVariable());
}

// memb and membr: the member name on top, the structure variable below.
static void MemberOf(VornVM* vm, VornVM_Stack* stack, bool create) {
    StackText name;
    stack->PopText(name);
    StackVariable structure;
    if (!stack->PopVariable(structure) || vm->Aborted()) return;
    Variable* member = structure.variable->Element(AggregateIndex::FromName(name.text, name.length), create);
    if (member)
        PushElement(stack, member);
    else
        PushHeld(stack, vm->NullVariable());
}

void VornVM::OpElem() {
    ElementOf(this, stack, true);
}

void VornVM::OpElemr() {
    ElementOf(this, stack, false);
}

void VornVM::OpMemb() {
    MemberOf(this, stack, true);
}

void VornVM::OpMembr() {
    MemberOf(this, stack, false);
}

} // namespace vorn
