// VrCALL: the handlers of the call block. The call itself (request, reply
// and the walk over it) is a feature that the request's network manager makes.
#include "engine/foundation/Hash.h"
#include "engine/foundation/MallocText.h"
#include "engine/values/VariableList.h"
#include "engine/vm/NetworkSource.h"
#include "engine/vm/TagGroups.h"
#include "engine/vm/VornVMDecoded.h"
#include "engine/vm/VornVM.h"

namespace vorn {

namespace {

bool IsUploadMethod(const char* text, int32_t length) {
    return (length == 3 && CompareTextNoCase(text, "PUT", 3) == 0) ||
           (length == 4 && CompareTextNoCase(text, "POST", 4) == 0);
}

// The VrCALL begin words with their operand count (5, 8, 9 or 10).
void HttpBegin(VornVM& vm, const DecodedOp& op, int32_t count) {
    const int32_t pastBlock = op.a;
    VornVM_Stack* stack = vm.CurrentStack();
    if (count != 5 && count != 8 && count != 9 && count != 10) {
        vm.FatalError("Invalid number of parameters to HTTPN");
        return;
    }
    // Operands in push order: URL, METHOD, fields, FILES, content type,
    // certificate file, certificate type, headers, time-out, pass phrase.
    StackText passPhrase;
    StackText headers;
    StackText certificateType;
    MallocText certificateFile;
    int32_t certificateFileLength = 0;
    int32_t timeout = 0;
    if (count == 10) stack->PopText(passPhrase);
    if (count >= 9) timeout = stack->PopInteger();
    if (count >= 8) {
        stack->PopText(headers);
        stack->PopText(certificateType);
        int32_t size = 0;
        certificateFile.reset(stack->PopCString(&certificateFileLength, &size));
    }
    StackText contentType;
    stack->PopText(contentType);
    int32_t filesLength = 0;
    int32_t filesSize = 0;
    MallocText files(stack->PopCString(&filesLength, &filesSize));
    StackText fields;
    stack->PopText(fields);
    StackText method;
    stack->PopText(method);
    StackText url;
    stack->PopText(url);
    if (vm.Aborted()) return;

    vm.ClearTagError(kTagCall);
    if (filesLength > 0 && !IsUploadMethod(method.text, method.length)) {
        vm.RuntimeError(
            kTagCall,
            "VrCALL requires the METHOD attribute to be 'POST' or 'PUT' when the FILES attribute is "
            "specified");
        vm.JumpBy(pastBlock);
        return;
    }

    CallOperands operands;
    HandOver(url, operands.url, operands.urlLength);
    HandOver(method, operands.method, operands.methodLength);
    operands.files = files ? files.get() : "";
    operands.filesLength = files ? filesLength : 0;
    HandOver(contentType, operands.contentType, operands.contentTypeLength);
    if (count >= 8) {
        operands.certificateFile = certificateFile ? certificateFile.get() : "";
        operands.certificateFileLength = certificateFile ? certificateFileLength : 0;
        HandOver(certificateType, operands.certificateType, operands.certificateTypeLength);
    }
    if (count == 10) HandOver(passPhrase, operands.passPhrase, operands.passPhraseLength);
    operands.timeout = timeout;
    operands.logTraffic = (vm.TraceFlags() & LogCall) != 0 && vm.TraceAccepts();

    NetworkSource* network = Network(vm, kTagCall, pastBlock);
    if (!network) return;
    HttpCall* call = network->NewCall(vm.Application(), &vm, vm.SystemScope(), operands);
    vm.BuildVariableList(call->Fields(), fields.text, fields.length);
    if (vm.Aborted()) {
        // A field name the scopes refuse: nothing was sent.
        delete call;
        return;
    }
    if (!call->Start(headers.text, headers.length)) {
        SkipBlock(vm, kTagCall, call->error, pastBlock);
        delete call;
        return;
    }
    int32_t first = call->Next();
    if (first == kCallEnd || first == kCallFailed) {
        if (first == kCallFailed) vm.TagError(kTagCall, call->error);
        delete call;
        vm.JumpBy(pastBlock);
        return;
    }
    vm.PushFeature(call);
}

} // namespace

void OpHttp(VornVM& vm, const DecodedOp& op) {
    HttpBegin(vm, op, 5);
}

void OpHttp8(VornVM& vm, const DecodedOp& op) {
    HttpBegin(vm, op, 8);
}

void OpHttpn(VornVM& vm, const DecodedOp& op) {
    HttpBegin(vm, op, op.B());
}

void OpHttpLoop(VornVM& vm, const DecodedOp& op) {
    const int32_t toBody = op.a;
    auto* call = static_cast<HttpCall*>(OpenFeature(vm, kFeatureCall));
    if (!call) return;
    int32_t result = call->Next();
    if (result == kCallEnd || result == kCallFailed) {
        if (result == kCallFailed) vm.TagError(kTagCall, call->error);
        vm.RemoveFeature(call);
        return;
    }
    vm.JumpBy(toBody);
}

void OpHttpStop(VornVM& vm, const DecodedOp& op) {
    EndFeature(vm, kFeatureCall, op.a);
}

} // namespace vorn
