// VrLOCKFILE: the block's body runs while the host holds a lock file named
// after the tag's path.
#include "engine/foundation/MallocText.h"
#include "engine/vm/HostFeatureSource.h"
#include "engine/vm/TagGroups.h"
#include "engine/vm/VornVMDecoded.h"
#include "engine/vm/VornVM.h"

namespace vorn {

void OpLockfile(VornVM& vm, const DecodedOp&) {
    int32_t length = 0;
    MallocText path(vm.CurrentStack()->PopCString(&length, nullptr));
    HostFeatureSource* host = vm.Aborted() ? nullptr : HostFeatures(vm, "lockfile");
    if (!host) return;
    vm.ClearTagError(kTagLockfile);
    LockfileFeature* lock = host->NewLockfile(vm.Application(), &vm, path ? path.get() : "", path ? length : 0);
    if (!lock->Lock()) {
        vm.TagError(kTagLockfile, lock->error);
        if (vm.Aborted()) {
            delete lock;
            return;
        }
        // The body runs on and its end still comes: the failed lock stays on
        // the stack, holding nothing, so that end cannot release an outer
        // block's lock.
    }
    vm.PushFeature(lock);
}

void OpLockfileEnd(VornVM& vm, const DecodedOp&) {
    EndFeature(vm, kFeatureLockfile, 0);
}

} // namespace vorn
