// VrSMTP and VrPOP: the handlers of the mail blocks. The message and the
// mailbox themselves are features that the request's network manager makes.
#include <cstdlib>

#include "engine/vm/NetworkSource.h"
#include "engine/vm/TagGroups.h"
#include "engine/vm/VornVMDecoded.h"
#include "engine/vm/VornVM.h"

namespace vorn {

namespace {

// The VrSMTP begin words with their operand count.
void SmtpBegin(VornVM& vm, const DecodedOp& op, int32_t count) {
    const int32_t pastBlock = op.a;
    VornVM_Stack* stack = vm.CurrentStack();
    // Operands in push order: To, From, host, CC, Subject, port, flags, user
    // name, password. Surplus ones are dropped from the top first.
    for (int32_t surplus = count; surplus > 9 && !vm.Aborted(); --surplus)
        if (!stack->Discard()) break;
    StackText password, user, flags, subject, cc, host, from, to;
    SmtpOperands operands;
    StackText* texts[] = {&to, &from, &host, &cc, &subject, nullptr, &flags, &user, &password};
    // One underflow is reported once, not per operand.
    for (int32_t k = count < 9 ? count : 9; k >= 1 && !vm.Aborted(); --k) {
        if (texts[k - 1])
            stack->PopText(*texts[k - 1]);
        else
            operands.port = stack->PopInteger();
    }
    if (vm.Aborted()) return;

    vm.ClearTagError(kTagSmtp);
    HandOver(to, operands.to, operands.toLength);
    HandOver(from, operands.from, operands.fromLength);
    HandOver(host, operands.host, operands.hostLength);
    HandOver(cc, operands.cc, operands.ccLength);
    HandOver(subject, operands.subject, operands.subjectLength);
    HandOver(flags, operands.flags, operands.flagsLength);
    HandOver(user, operands.user, operands.userLength);
    HandOver(password, operands.password, operands.passwordLength);
    operands.logTraffic = (vm.TraceFlags() & LogSmtp) != 0 && vm.TraceAccepts();

    NetworkSource* network = Network(vm, kTagSmtp, pastBlock);
    if (!network) return;
    MailMessage* message = network->NewMailMessage(vm.Application(), &vm);
    if (!message->Begin(operands)) {
        String failure(message->error);
        // The output is given back first, so the message goes where the
        // block's surroundings write.
        delete message;
        SkipBlock(vm, kTagSmtp, failure, pastBlock);
        return;
    }
    vm.PushFeature(message);
}

} // namespace

void OpSmtp(VornVM& vm, const DecodedOp& op) {
    SmtpBegin(vm, op, 5);
}

void OpSmtpn(VornVM& vm, const DecodedOp& op) {
    SmtpBegin(vm, op, op.B());
}

void OpSmtpEnd(VornVM& vm, const DecodedOp&) {
    auto* message = static_cast<MailMessage*>(vm.FindFeature(kFeatureSmtp));
    // Ending a message whose output is not the current one would bring back
    // an output that another block still replaces.
    if (!message || !message->IsCurrent()) {
        vm.FatalError(kErrorNoOpenFeature);
        return;
    }
    const bool sent = message->Finish();
    String failure(message->error);
    vm.RemoveFeature(message);
    if (!sent) vm.TagError(kTagSmtp, failure);
}

void OpPop3(VornVM& vm, const DecodedOp& op) {
    const int32_t pastLoop = op.a;
    VornVM_Stack* stack = vm.CurrentStack();
    int32_t directoryLength = 0;
    int32_t directorySize = 0;
    char* directory = stack->PopCString(&directoryLength, &directorySize);
    // One underflow is reported once, not per operand.
    StackText password, user, host;
    if (!vm.Aborted()) stack->PopText(password);
    if (!vm.Aborted()) stack->PopText(user);
    if (!vm.Aborted()) stack->PopText(host);
    if (vm.Aborted()) {
        std::free(directory);
        return;
    }

    vm.ClearTagError(kTagPop);
    NetworkSource* network = Network(vm, kTagPop, pastLoop);
    if (!network) {
        std::free(directory);
        return;
    }
    Mailbox* mailbox = network->NewMailbox(vm.Application(), &vm, vm.SystemScope(), directory, directoryLength,
                                           directorySize);
    const int32_t result =
        mailbox->Begin(host.text, host.length, user.text, user.length, password.text, password.length);
    if (result == kMailboxMessage) {
        vm.PushFeature(mailbox);
        return;
    }
    String failure(mailbox->error);
    delete mailbox; // ends the session
    if (result == kMailboxFailed) vm.TagError(kTagPop, failure);
    vm.JumpBy(pastLoop);
}

void OpPop3Loop(VornVM& vm, const DecodedOp& op) {
    const int32_t toBody = op.a;
    auto* mailbox = static_cast<Mailbox*>(OpenFeature(vm, kFeaturePop3));
    if (!mailbox) return;
    const int32_t result = mailbox->Next();
    if (result == kMailboxMessage) {
        vm.JumpBy(toBody);
        return;
    }
    String failure(mailbox->error);
    vm.RemoveFeature(mailbox);
    if (result == kMailboxFailed) vm.TagError(kTagPop, failure);
}

void OpPop3Stop(VornVM& vm, const DecodedOp& op) {
    EndFeature(vm, kFeaturePop3, op.a);
}

void OpPop3Delete(VornVM& vm, const DecodedOp&) {
    auto* mailbox = static_cast<Mailbox*>(OpenFeature(vm, kFeaturePop3));
    if (mailbox && mailbox->Delete() != 0) vm.TagError(kTagPop, mailbox->error);
}

} // namespace vorn
