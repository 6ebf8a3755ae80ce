#include "engine/vm/TagGroups.h"

#include "engine/app/VornApplication.h"
#include "engine/vm/HostFeatureSource.h"
#include "engine/vm/NetworkSource.h"
#include "engine/vm/VornVM.h"

namespace vorn {

void HandOver(const StackText& popped, const char*& text, int32_t& length) {
    text = popped.text;
    length = popped.length;
}

Feature* OpenFeature(VornVM& vm, int32_t kind) {
    Feature* feature = vm.FindFeature(kind);
    if (!feature) vm.FatalError(kErrorNoOpenFeature);
    return feature;
}

void EndFeature(VornVM& vm, int32_t kind, int32_t displacement) {
    if (Feature* feature = OpenFeature(vm, kind)) {
        vm.RemoveFeature(feature);
        vm.JumpBy(displacement);
    }
}

void SkipBlock(VornVM& vm, int32_t tag, const String& message, int32_t pastBlock) {
    vm.TagError(tag, message);
    vm.JumpBy(pastBlock);
}

HostFeatureSource* HostFeatures(VornVM& vm, const char* mnemonic) {
    VornApplication* application = vm.Application();
    HostFeatureSource* host = application ? application->GetHostFeatures() : nullptr;
    // No lock files, import or capture source was given to the VM.
    if (!host) vm.FatalError(String("Instruction not supported: ") + mnemonic);
    return host;
}

NetworkSource* Network(VornVM& vm, int32_t tag, int32_t pastBlock) {
    VornApplication* application = vm.Application();
    NetworkSource* network = application ? application->GetNetworkManager() : nullptr;
    if (!network) SkipBlock(vm, tag, String(kNoNetwork), pastBlock);
    return network;
}

} // namespace vorn
