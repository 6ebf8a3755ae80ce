// The tag groups: the words that open, walk and end tag blocks (databases,
// VrDO, lock files, capture, flat files, mail, VrCALL, VrCOMMERCE), each group
// in a unit of its own, using the VM's public side only; what a group keeps
// for a run lies in the run's slots (DatabaseRegistry.h, DoContext.h).
#pragma once

#include "engine/program/InstructionSet.h"

namespace vorn {

class Feature;
class HostFeatureSource;
class NetworkSource;
class StackText;
class String;
class VornVM;
struct DecodedOp;

// Each word's function, named in its row of the instruction table, reading
// its operands from the decoded instruction (the core's words are Word<W>).
#define VORN_GROUP_HANDLER(word, mnemonic, a, b, name, fast) void Op##name(VornVM& vm, const DecodedOp& op);
VORN_INSTRUCTIONS(VORN_GROUP_HANDLER)
#undef VORN_GROUP_HANDLER

// A popped text lent to a feature's operands.
void HandOver(const StackText& popped, const char*& text, int32_t& length);
// The innermost open feature of that kind, or null after the fatal error.
Feature* OpenFeature(VornVM& vm, int32_t kind);
// A block's stop or end: its feature ends, then the run goes on that far on.
void EndFeature(VornVM& vm, int32_t kind, int32_t displacement);
// A block that does not start: its tag's error, then the jump past it.
void SkipBlock(VornVM& vm, int32_t tag, const String& message, int32_t pastBlock);
// The host's features, or null after the fatal error naming the word.
HostFeatureSource* HostFeatures(VornVM& vm, const char* mnemonic);
// The request's network manager, or null after the block was skipped.
NetworkSource* Network(VornVM& vm, int32_t tag, int32_t pastBlock);

} // namespace vorn
