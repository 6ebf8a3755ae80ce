// What the general cases of the arithmetic words share: comparisons of
// entries and variables, the text of a rounded number, global operands
// (the words are defined in VornVMWordsArith.h).
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "engine/foundation/Messages.h"
#include "engine/foundation/Number.h"
#include "engine/values/Scalar.h"
#include "engine/values/Variable.h"
#include "engine/values/VariableHash.h"
#include "engine/vm/ScriptOperators.h"
#include "engine/vm/VornVM.h"
#include "engine/vm/VornVMLoopTexts.h"
#include "engine/vm/VornVMWordsArith.h"

namespace vorn {

namespace {

// The numeric value of an entry for a comparison; false when the entry is a
// text (or a variable's text) that is not wholly a number.
bool EntryNumber(const VornVMStackEntry* e, double* out) {
    switch (e->type) {
    case kStackInteger: *out = e->value.integer; return true;
    case kStackDouble: *out = e->value.number; return true;
    case kStackString: {
        int32_t invalid = 0;
        *out = ParseDouble(e->value.text, e->length, e->size, &invalid);
        return invalid == 0;
    }
    case kStackSlot: {
        int32_t error = 0;
        *out = e->value.slot->DoubleChecked(&error);
        return error == 0;
    }
    default: {
        int32_t error = 0;
        *out = e->value.variable ? e->value.variable->ValueDoubleChecked(&error) : 0.0;
        return error == 0 && e->value.variable;
    }
    }
}

// An entry as a comparison reads its text: a missing text or variable as the
// empty text.
const VornVMStackEntry& TextEntry(const VornVMStackEntry& e) {
    static const VornVMStackEntry kEmpty{kStackString, 0, {.text = ""}, 0, 0};
    if (e.type == kStackString ? !e.value.text : e.type == kStackVariable && !e.value.variable) return kEmpty;
    return e;
}

} // namespace

int32_t CompareVariables(Variable* a, Variable* b) {
    int32_t errorA = 0, errorB = 0;
    double x = a->ValueDoubleChecked(&errorA);
    double y = b->ValueDoubleChecked(&errorB);
    if (!errorA && !errorB) return CompareDoubles(x, y);
    // Value of one variable never disturbs the text of another, so both
    // texts can be held at once.
    const String& ta = a->Value();
    const String& tb = b->Value();
    return CompareTextBytes(ta.Text(), ta.Length(), tb.Text(), tb.Length());
}

int32_t CompareWithInteger(Variable* a, int32_t b) {
    int32_t error = 0;
    double x = a->ValueDoubleChecked(&error);
    if (!error) return CompareDoubles(x, static_cast<double>(b));
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, b);
    const String& text = a->Value();
    return CompareTextBytes(text.Text(), text.Length(), digits, static_cast<int32_t>(r.ptr - digits));
}

int32_t CompareTop(VornVM& vm) {
    VornVM_Stack* stack = vm.CurrentStack();
    if (stack->Depth() < 2) {
        vm.FatalError(kStackUnderflow);
        return 0;
    }
    const VornVMStackEntry* b = stack->Peek(0);
    const VornVMStackEntry* a = stack->Peek(1);
    int32_t result;
    double x, y;
    if (a->type == kStackInteger && b->type == kStackInteger) {
        result = a->value.integer < b->value.integer ? -1 : (a->value.integer == b->value.integer ? 0 : 1);
    } else if (EntryNumber(a, &x) && EntryNumber(b, &y)) {
        result = CompareDoubles(x, y);
    } else {
        const AppendedText ta(TextEntry(*a)), tb(TextEntry(*b));
        result = CompareTextBytes(ta.text, ta.length, tb.text, tb.length);
    }
    stack->Discard();
    stack->Discard();
    return result;
}

void PushRoundedText(VornVM_Stack* stack, double x, int32_t places) {
    if (std::isnan(x)) {
        stack->PushString("NaN", 3, 4, false);
        return;
    }
    if (std::isinf(x)) {
        if (x < 0)
            stack->PushString("-Infinity", 9, 10, false);
        else
            stack->PushString("Infinity", 8, 9, false);
        return;
    }
    int32_t length = 0, size = 0;
    char* text = FormatDouble(ScriptRound(x, places), &length, &size, places);
    stack->PushString(text, length, size, true);
}

Variable* GlobalOperands(VornVM& vm, const DecodedOp& o, Variable** b) {
    VariableHash* scope = vm.GlobalScope();
    // Both are looked up (and made) before either is found missing.
    Variable* a = scope ? scope->Index(o.a, true) : nullptr;
    if (b) *b = scope ? scope->Index(o.B(), true) : nullptr;
    if (a && (!b || *b)) return a;
    vm.FatalError(kInvalidVariable);
    return nullptr;
}

} // namespace vorn
