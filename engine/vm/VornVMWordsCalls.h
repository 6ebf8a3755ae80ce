// The calls' words, each defined once (see VornVMWordsArith.h): their fast
// branches are the steps of VornVMLoopCalls.h, their general cases those of
// VornVMCalls.cpp. Included by VornVMLoop.h after the loop's steps.
#pragma once

namespace vorn {

// Function a called with the arguments on the stack; its value is left
// there.
template <> struct Word<Op_call> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) { return r.Call<0>(); }
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp& o) { vm.CallFunctionAt(o.a); }
    // A fused call's first push, as its word's general case makes it.
    [[gnu::noinline]] static void PushFirst(VornVM& vm, const DecodedOp& o) {
        vm.RunHandler(kHandlerRows.at[o.row], o);
    }

    // The fast call's binding of the arguments on the stack s from parameter
    // k on (one at least, all on the stack: the call checked both), as
    // BindStackArguments binds them: the first here when it is a number
    // (commonly the only one), the rest out of line. True when one went the
    // general way.
    [[gnu::always_inline]] static bool BindStacked(VornVM& vm, VornVM_Stack* s, VornVM_FunctionFrame* called,
                                                   int32_t k, const DecodedOp* callWord) {
        assert(k < called->parameterCount);
        const VornVMStackEntry& e = s->entries[s->depth - 1];
        if (e.type > kStackDouble) [[unlikely]]
            return vm.BindStackArguments(called, k, callWord);
        Scalar& target = called->slots[called->bindings[k] >> 1];
        // Two parameters may share a slot.
        if (target.type >= Scalar::kText) [[unlikely]]
            target.Clear();
        if (e.type == kStackInteger) {
            target.bits = static_cast<uint32_t>(e.value.integer);
            target.type = Scalar::kInteger;
        } else {
            target.number = e.value.number;
            target.type = Scalar::kDouble;
        }
        --s->depth;
        return k + 1 < called->parameterCount && vm.BindStackArguments(called, k + 1, callWord);
    }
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
