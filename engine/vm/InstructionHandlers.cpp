// The handler of every word, from the instruction table: the general case
// of its definition (Word<W>) for a word of the core, the function
// Op<name>(VornVM&, const DecodedOp&) of its tag group for the others.
#include "engine/program/InstructionSet.h"
#include "engine/vm/TagGroups.h"
#include "engine/vm/VornVM.h"
#include "engine/vm/VornVMWordsArith.h"
#include "engine/vm/VornVMWordsCalls.h"
#include "engine/vm/VornVMWordsStack.h"
#include "engine/vm/VornVMWordsText.h"
#include "engine/vm/VornVMWordsVars.h"

namespace vorn {

namespace {

// The group's function is named only where the word has no definition: the
// core's names declare none.
template <uint16_t W, class Group> constexpr VornVM::Handler Pick(Group group) {
    if constexpr (Word<W>::kDefined)
        return &Word<W>::General;
    else
        return group;
}

} // namespace

VornVM::Handler VornVM::HandlerOf(uint16_t word) {
    switch (word) {
#define VORN_HANDLER_CASE(w, mnemonic, a, b, name, fast)                                                     \
    case Op_##mnemonic:                                                                                      \
        return Pick<Op_##mnemonic>([](auto& vm, const DecodedOp& op) { Op##name(vm, op); });
        VORN_INSTRUCTIONS(VORN_HANDLER_CASE)
#undef VORN_HANDLER_CASE
    default:
        return nullptr;
    }
}

} // namespace vorn
