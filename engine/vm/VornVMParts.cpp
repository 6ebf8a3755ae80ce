#include "engine/vm/VornVMParts.h"

#include <cstring>

#include "engine/app/VornApplication.h"
#include "engine/files/File.h"
#include "engine/foundation/Config.h"
#include "engine/foundation/Output.h"
#include "engine/program/Dictionary.h"
#include "engine/values/Variable.h"
#include "engine/values/VariableHash.h"
#include "engine/vm/VornVM.h"

namespace vorn {

// ---- The program ----------------------------------------------------

// Few programs set more than a handful of tokens.
constexpr int32_t kTokenTableBits = 6;
constexpr int32_t kTokenTableCapacity = 16;

VornVMProgram::VornVMProgram(const VornVMSettings& s)
    : pool(s.pool),
      systemScope(s.systemScope),
      globalScope(s.globalScope),
      segments(s.segments),
      functions(s.functions),
      externalCalls(s.externalCalls),
      commerceLibraries(s.commerceLibraries),
      databaseLibraries(s.databaseLibraries),
      languages(s.languages),
      localizedTexts(s.localizedTexts) {}

Variable* VornVMProgram::FindOrCreateGlobal(const char* name, int32_t length) {
    if (!globalScope || !name) return nullptr;
    if (length < 0) length = static_cast<int32_t>(std::strlen(name));
    Variable* v = nullptr;
    if (globalScope->Find(&v, name, length, true) && v) return v;
    v = new Variable(name, length);
    if (globalScope->Insert(v) < 0) return nullptr;
    return v;
}

// ---- Output ----------------------------------------------------------------------

Output* VornVMMachine::CurrentOutput() const {
    return application ? application->GetOutput() : nullptr;
}

void VornVMMachine::SetOutputMode(uint32_t mode) {
    // Every call and return sets it: setting the mode an output has changes
    // nothing, so that is skipped.
    Output* output = CurrentOutput();
    if (output && output->ModeSet() != static_cast<int32_t>(mode)) output->SetMode(static_cast<int32_t>(mode));
}

// ---- Errors and settings -----------------------------------------------------------

// ---- The run -----------------------------------------------------------------------

VornVMRun::VornVMRun(const VornVMSettings& s)
    : flags{s.tickCounter, s.timedOut, s.exitRequested ? s.exitRequested : &ownExitFlag}, tags(s.tags) {}

VornVMRun::~VornVMRun() {
    End();
}

void VornVMRun::End() {
    for (RunState*& state : slots) {
        delete state;
        state = nullptr;
    }
}

// ---- Errors and settings -----------------------------------------------------------

VornVMMachine::VornVMMachine(const VornVMSettings& s)
    : tokens(new VariableHash(s.pool, kTokenTableBits, kTokenTableCapacity)),
      nullVariable(new NULLVariable()),
      application(s.application),
      programName(s.programName ? s.programName : "", s.programName ? s.programNameLength : 0),
      run(s.parent ? static_cast<const VornVMMachine*>(s.parent)->run : nullptr),
      parent(s.parent) {
    if (parent) ++static_cast<VornVMMachine*>(parent)->childCount;
    if (!run) {
        ownRun = std::make_unique<VornVMRun>(s);
        run = ownRun.get();
    }
    sharedSlots = run->slots;
    lastError.Assign("");
    messagePrefix.Assign("");
    const TagErrorEntry* rows = run->tags ? run->tags->rows : BuiltInTagErrors();
    for (int32_t i = 0; i < kTagErrorRows; ++i) tagErrors[i] = rows[i];

    // The directory part of the program name, separator included.
    char separator = '/';
    if (s.application) {
        if (FileManager* files = s.application->GetFileManager()) separator = files->PathSeparator();
    }
    for (int32_t i = programName.Length() - 1; i >= 0; --i) {
        char c = programName.Text()[i];
        if (c == '/' || c == separator) {
            programDirectory = programName.Left(i + 1);
            break;
        }
    }
    if (programDirectory.IsNull()) programDirectory.Assign("");

    flags = run->flags;
    if (flags.tickCounter) lastTick = flags.tickCounter->load(std::memory_order_relaxed);

    if (!(s.pool && (s.pool->HeaderWord() & 1u)) && s.application) {
        if (Config* config = s.application->GetConfig()) {
            int32_t level = config->GetInteger(kConfigLogLevel);
            if (level > 0) traceFlags = static_cast<uint32_t>(level);
        }
    }
}

VornVMMachine::~VornVMMachine() {
    nullVariable->Release();
    delete tokens;
}

Variable* VornVMMachine::NullVariable() const {
    return nullVariable;
}

TagErrorEntry* VornVMMachine::TagErrorRow(int32_t tagId) {
    if (tagId < 0 || tagId >= kTagErrorRows) return nullptr;
    return &tagErrors[tagId];
}

// ---- Features ----------------------------------------------------------------------

RunState::~RunState() = default;

void VornVMMachine::CloseFeatures() {
    // Each is unlinked before it is deleted so a destructor that looks at
    // the stack sees a consistent one.
    while (Feature* top = features.Top()) {
        features.Unlink(top);
        delete top;
    }
}

void VornVMMachine::LeaveParent() {
    if (parent) --static_cast<VornVMMachine*>(parent)->childCount;
}

void VornVMMachine::PushFeature(Feature* feature) {
    if (feature) features.Push(feature);
}

Feature* VornVMMachine::FindFeature(int32_t kind) {
    for (Feature* f = features.Top(); f; f = features.Next())
        if (f->kind == kind) return f;
    return nullptr;
}

void VornVMMachine::RemoveFeature(Feature* feature) {
    if (feature && features.Unlink(feature)) delete feature;
}

void VornVMMachine::ReleaseFrameFeatures(VornVM_Frame* owner) {
    if (!owner) return;
    // Start over after every deletion: a feature's destructor may change the
    // stack (ending a capture, for instance).
    for (;;) {
        Feature* found = nullptr;
        for (Feature* f = features.Top(); f; f = features.Next()) {
            if (f->frame == owner) {
                found = f;
                break;
            }
        }
        if (!found) return;
        features.Unlink(found);
        delete found;
    }
}

void VornVMMachine::ReleaseFeaturesAbove(int32_t mark) {
    if (mark < 0) mark = 0;
    while (features.Count() > mark) {
        Feature* top = features.Top();
        if (!top) return;
        features.Unlink(top);
        delete top;
    }
}

} // namespace vorn
