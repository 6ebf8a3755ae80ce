// The tag groups: the handlers of the words that open, walk and end tag
// blocks (databases, VrDO, lock files, capture, flat files, mail, VrCALL,
// VrCOMMERCE), each group in a unit of its own. A handler receives the VM
// and the decoded instruction, whose operands it reads, and is named in its
// word's row of the instruction table; the groups use
// the VM's public side only, and what a group keeps for a run lies in the
// run's slots (DatabaseRegistry.h, DoContext.h).
#pragma once

#include "engine/program/InstructionSet.h"

namespace vorn {

class VornVM;
struct DecodedOp;

// A tag group's handler of each word, by the word's name in the instruction
// table, taking its decoded instruction. The core's words have no handler:
// they are defined as Word<W> (VornVMWords*.h).
#define VORN_GROUP_HANDLER(word, mnemonic, a, b, name, fast) void Op##name(VornVM& vm, const DecodedOp& op);
VORN_INSTRUCTIONS(VORN_GROUP_HANDLER)
#undef VORN_GROUP_HANDLER

} // namespace vorn
