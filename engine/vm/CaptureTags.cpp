// VrCAPTURE: the block's output goes into a variable. The host's capture
// feature owns the output that collects it.
#include "engine/values/Variable.h"
#include "engine/vm/HostFeatureSource.h"
#include "engine/vm/TagGroups.h"
#include "engine/vm/VornVMDecoded.h"
#include "engine/vm/VornVM.h"

namespace vorn {

void OpCapture(VornVM& vm, const DecodedOp&) {
    StackVariable target;
    vm.CurrentStack()->PopVariable(target);
    if (vm.Aborted() || !target.variable) return;
    HostFeatureSource* host = HostFeatures(vm, "capture");
    if (!host) return;
    vm.ClearTagError(kTagCapture);
    CaptureFeature* capture = host->NewCapture(vm.Application(), &vm, target.variable);
    target.Reset();
    capture->Begin();
    vm.PushFeature(capture);
}

void OpCaptureEnd(VornVM& vm, const DecodedOp&) {
    auto* capture = static_cast<CaptureFeature*>(vm.FindFeature(kFeatureCapture));
    // Ending a capture whose output is not the current one would bring back
    // an output that is no longer in use and free one that another still
    // writes into.
    if (!capture || !capture->IsCurrent()) {
        vm.FatalError(kErrorNoOpenFeature);
        return;
    }
    const int32_t ended = capture->End();
    String failure(capture->error);
    vm.RemoveFeature(capture);
    // After the output is restored: the message goes where the block's
    // surroundings write.
    if (!ended) vm.TagError(kTagCapture, failure);
}

} // namespace vorn
