// The calls' words, each defined once (see VornVMWordsArith.h): their fast
// branches are the steps of VornVMLoopCalls.h, their general cases those of
// VornVMCalls.cpp.
#pragma once

#include "engine/vm/VornVMLoopCalls.h"

namespace vorn {

// Function a called with the arguments on the stack; its value is left
// there.
template <> struct Word<Op_call> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) { return r.Call<0>(); }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) { vm.CallFunctionAt(o.a); }
};

// Back to the caller with the popped value (ret) or none (retn).
template <> struct Word<Op_ret> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) { return r.Ret(); }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) { vm.ReturnFromFunction(true); }
};
template <> struct Word<Op_retn> : GeneralWord<Word<Op_retn>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) { vm.ReturnFromFunction(false); }
};

} // namespace vorn
