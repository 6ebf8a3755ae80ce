// The VM's state, split by lifetime (VornVM.h joins the three and adds what
// needs more than one):
//
//   VornVMRun      what a request's run shares with its sub-programs: the
//                  flags it watches, the request's tag table, the tag
//                  groups' slots; made by the top VM
//   VornVMProgram  the program's tables and the request's libraries,
//                  read-only once loaded
//   VornVMMachine  what one program's run has of its own: frames, stacks
//                  and pc, the globals the loop knows, output mode, error
//                  and trace state, open features
//
// A sub-program (VrDO's) has its own program and machine and its parent's
// run; an expression compiled at run time runs on its VM's machine, in a
// frame of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/foundation/String.h"
#include "engine/vm/Feature.h"
#include "engine/vm/TagErrors.h"
#include "engine/vm/VornVMFrame.h"
#include "engine/vm/VornVMStack.h"

namespace vorn {

class CommerceSource;
class DatabaseLibrarySource;
class Dictionary;
class ExternalFunctionSource;
class Function;
class FunctionManager;
class LocalizedDictionary;
class LocalizedLanguages;
class NULLVariable;
class Output;
class Segment;
class SegmentManager;
class Variable;
class VariableHash;
class VornApplication;
class VornVM;

// What a VM is made over: the compiled file's name, the program's tables,
// the request's libraries, the flags the run watches and the VM it runs
// under. Each may be left null.
struct VornVMSettings {
    const char* programName = nullptr;
    int32_t programNameLength = -1; // -1: up to the NUL
    VornApplication* application = nullptr;
    // The program's tables.
    Dictionary* pool = nullptr;
    VariableHash* systemScope = nullptr;
    VariableHash* globalScope = nullptr;
    SegmentManager* segments = nullptr;
    FunctionManager* functions = nullptr;
    // The request's libraries.
    ExternalFunctionSource* externalCalls = nullptr;
    CommerceSource* commerceLibraries = nullptr;
    DatabaseLibrarySource* databaseLibraries = nullptr;
    LocalizedLanguages* languages = nullptr;
    LocalizedDictionary* localizedTexts = nullptr;
    // The watchdog's tick counter, the time-out and the exit flags (a top
    // VM given none has none, and an exit flag of its own), and the
    // request's copy of the tag table (null: the built-in table): a
    // sub-program shares its parent's run (VornVMRun) and takes none of
    // these.
    std::atomic<uint32_t>* tickCounter = nullptr;
    std::atomic<int32_t>* timedOut = nullptr;
    std::atomic<int32_t>* exitRequested = nullptr;
    VornVM* parent = nullptr;
    const TagErrorTable* tags = nullptr;
};

// ==== The run ====================================================================

// What a tag group keeps for a whole run, shared by the top VM and every
// sub-program below it: made by the group on first use, deleted as the top
// VM ends.
class RunState {
public:
    RunState() = default;
    virtual ~RunState();
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;
};

// The run's slots, deleted in this order: a database opened by a
// sub-program holds a use of that sub-program's VM, which the VrDO cache
// deletes.
enum class RunSlot : uint8_t { Databases, SubPrograms };
inline constexpr int32_t kRunSlots = 2;

// The state of the Databases slot as the name lookup sees it: the fields of
// the open databases' views.
class FieldNames : public RunState {
public:
    // The first field of that name among the open databases, or null.
    virtual Variable* FindField(const char* name, int32_t length) = 0;
    // The field of the view of that alias, or null.
    virtual Variable* FindViewField(const char* alias, int32_t aliasLength, const char* name, int32_t length) = 0;
};

// What a request's run shares with every sub-program below it (VrDO's, and
// theirs): the flags it watches, the request's tag table and the slots the
// tag groups keep for it. The top VM makes it; a sub-program takes its
// parent's.
// Where the run's flags are: the watchdog's tick counter and the time-out
// (null when there are none), the exit flag.
struct RunFlags {
    std::atomic<uint32_t>* tickCounter = nullptr;
    std::atomic<int32_t>* timedOut = nullptr;
    std::atomic<int32_t>* exitRequested = nullptr;
    bool TimedOut() const { return timedOut && timedOut->load(std::memory_order_relaxed); }
    bool ExitRequested() const { return exitRequested->load(std::memory_order_relaxed) != 0; }
};

class VornVMRun {
public:
    explicit VornVMRun(const VornVMSettings& s);
    ~VornVMRun();
    VornVMRun(const VornVMRun&) = delete;
    VornVMRun& operator=(const VornVMRun&) = delete;

    // Deletes the slots' states, in their order. The slot stays set while
    // its state is deleted: what that deletes may still look the state up.
    void End();

    RunFlags flags;
    // Used when the top VM is given no exit flag.
    std::atomic<int32_t> ownExitFlag{0};
    // The request's copy of the tag table, or null for the built-in one.
    const TagErrorTable* tags;
    RunState* slots[kRunSlots] = {};
};

// ==== The program ================================================================

// The program's tables and the request's libraries, handed in and left to
// their owners: read-only once loaded, whatever runs them.
class VornVMProgram {
public:
    Dictionary* Pool() const { return pool; }
    VariableHash* SystemScope() const { return systemScope; }
    VariableHash* GlobalScope() const { return globalScope; }
    SegmentManager* Segments() const { return segments; }
    FunctionManager* Functions() const { return functions; }
    ExternalFunctionSource* ExternalCalls() const { return externalCalls; }
    CommerceSource* CommerceLibraries() const { return commerceLibraries; }
    DatabaseLibrarySource* DatabaseLibraries() const { return databaseLibraries; }
    LocalizedLanguages* Languages() const { return languages; }
    LocalizedDictionary* LocalizedTexts() const { return localizedTexts; }
    // The global of that name, made when missing (null only when the name
    // cannot be stored).
    Variable* FindOrCreateGlobal(const char* name, int32_t length);

protected:
    explicit VornVMProgram(const VornVMSettings& s);

public:
    // The tables, which the interpreter loop reads directly.
    Dictionary* pool;
    VariableHash* systemScope;
    VariableHash* globalScope;
    SegmentManager* segments;
    FunctionManager* functions;
    ExternalFunctionSource* externalCalls;
    CommerceSource* commerceLibraries;
    DatabaseLibrarySource* databaseLibraries;
    LocalizedLanguages* languages;
    LocalizedDictionary* localizedTexts;
};

// ==== The machine ===========================================================

// The global entries the interpreter loop found to be plain scalars
// (Variable::IsPlainScalar), so that its fast paths reach them without
// checking again: true until something runs that could make one an alias or
// an aggregate or put another variable in its entry (a handler, a call out
// of the loop, an assignment of any value, an element store that may turn a
// scalar into an array), which Forget()s them all, as every start of a run
// does; and, apart, those found to be plain arrays, which only the same
// things can make anything else. Kept by the VM: the decoded forms are
// shared.
class KnownGlobals {
public:
    KnownGlobals() = default;
    ~KnownGlobals();
    KnownGlobals(const KnownGlobals&) = delete;
    KnownGlobals& operator=(const KnownGlobals&) = delete;

    // The global scope, when it is of the plain class (else none is known).
    VariableHash* scope = nullptr;
    // Room for entries 0 .. n - 1 (the entries a decoded form names), which
    // Plain then takes without a bounds check.
    void Reserve(int32_t n) {
        if (static_cast<uint32_t>(n) > room) Grow(static_cast<uint32_t>(n));
    }
    // Entry i's variable, whatever it is, or null.
    Variable* Entry(int32_t i) const;
    // Entry i's variable when it is a plain scalar, else null.
    [[gnu::always_inline]] Variable* Plain(int32_t i) {
        Variable* v = table[i];
        return v ? v : Learn(i);
    }
    // Entry i's variable when it is a plain array (Variable::IsPlainArray),
    // else null. Its elements may be in either form.
    [[gnu::always_inline]] Variable* Array(int32_t i) {
        Variable* v = arrays[i];
        return v ? v : LearnArray(i);
    }
    // Plain and Array where the entry is known already, else null (the
    // caller's other way learns it).
    [[gnu::always_inline]] Variable* KnownPlain(int32_t i) const { return table[i]; }
    [[gnu::always_inline]] Variable* KnownArray(int32_t i) const { return arrays[i]; }
    [[gnu::always_inline]] void Forget() {
        if (count) ForgetAll();
    }

private:
    Variable* Learn(int32_t i);
    Variable* LearnArray(int32_t i);
    // Keeps v at place (of table, the arrays' after the scalars').
    Variable* Keep(int32_t place, Variable* v) {
        table[place] = v;
        filled[count++] = place;
        return v;
    }
    void Grow(uint32_t n);
    void ForgetAll();
    // The plain scalars' table, followed by the arrays'.
    Variable** table = nullptr;
    Variable** arrays = nullptr;
    uint32_t room = 0;
    // The places set in table (an array's counts from table), to clear them
    // again (each at most once between two Forgets).
    int32_t* filled = nullptr;
    int32_t count = 0;
};

// What one program's run has of its own, a sub-program's apart from its
// parent's: frames and their stacks, the segment running and the position
// in it, the room script function frames take their windows from; the
// tokens and the NULL variable; the application it writes to and its
// output's mode; its name, error reports and traces; the features it opened
// and the run it is part of.
class VornVMMachine {
public:
    VornVM_Frame* CurrentFrame() const { return frame; }
    VornVM_Stack* CurrentStack() const { return stack; }
    // Makes f current (its stack with it).
    void SetCurrentFrame(VornVM_Frame* f) {
        frame = f;
        stack = f ? f->stack : nullptr;
    }
    int32_t SegmentIndex() const { return segmentIndex; }
    int32_t Pc() const { return pc; }
    int32_t CodeLength() const { return codeLength; }
    int32_t InstructionStart() const { return instructionStart; }
    void SetInstructionStart(int32_t at) { instructionStart = at; }
    // Goes on at pc of the segment at index (a jump into another segment).
    void GoTo(int32_t index, int32_t at) {
        segmentIndex = index;
        pc = at;
    }
    // Whether segments run in their decoded form (else from the bytes).
    bool DecodesSegments() const { return decodeSegments; }
    void SetDecodeSegments(bool decoded) { decodeSegments = decoded; }

    VariableHash* Tokens() const { return tokens; }
    Variable* NullVariable() const;

    // ---- Output ----
    VornApplication* Application() const { return application; }
    // The application's current output (a capture's while one runs), or null.
    Output* CurrentOutput() const;

    // ---- Errors and settings ----
    bool Aborted() const { return aborted != 0; }
    void SetAborted() { aborted = 1; }
    bool ExitRequested() const { return flags.ExitRequested(); }
    void RequestExit() { flags.exitRequested->store(1, std::memory_order_relaxed); }
    const String& LastError() const { return lastError; }
    const String& ProgramName() const { return programName; }
    const String& ProgramDirectory() const { return programDirectory; }
    const String& MessagePrefix() const { return messagePrefix; }
    void SetMessagePrefix(const char* text, int32_t length) { messagePrefix.Assign(text, length); }
    int32_t Line() const { return line; }
    // The next line is traced even when it is the line traced last.
    void RestartLineTrace() { lastTracedLine = 0; }
    uint32_t TraceFlags() const { return traceFlags; }
    TagErrorEntry* TagErrors() { return tagErrors; }
    // The row of a tag id, or null for ids of 76 and above.
    TagErrorEntry* TagErrorRow(int32_t tagId);

    // ---- Features ----
    void PushFeature(Feature* feature);
    // The innermost open feature of that kind, or null.
    Feature* FindFeature(int32_t kind);
    // Unlinks and deletes the feature; one not on the stack changes nothing.
    void RemoveFeature(Feature* feature);
    // Unlinks and deletes every feature that frame opened, top first; the
    // return of a script function calls it with its frame.
    void ReleaseFrameFeatures(VornVM_Frame* owner);
    // Unlinks and deletes features from the top until mark remain.
    void ReleaseFeaturesAbove(int32_t mark);
    int32_t FeatureCount() const { return features.Count(); }

    // The run's slot: every sub-program below the top VM sees the same one.
    RunState*& Shared(RunSlot slot) { return sharedSlots[static_cast<int32_t>(slot)]; }
    VornVM* Parent() const { return parent; }
    uint32_t ChildCount() const { return childCount; }
    // The use count held by databases, filters, the sub-programs loaded below
    // this one and the runs of this one as a sub-program.
    void AddUse() { ++useCount; }
    void ReleaseUse() { --useCount; }
    int32_t UseCount() const { return useCount; }

protected:
    explicit VornVMMachine(const VornVMSettings& s);
    ~VornVMMachine();
    VornVMMachine(const VornVMMachine&) = delete;
    VornVMMachine& operator=(const VornVMMachine&) = delete;

public:
    // The machine's state, which the interpreter loop and the words'
    // definitions work on directly.

    // Script function frames one chain may hold, so that endless recursion
    // ends as a fatal error instead of exhausting memory.
    static constexpr int32_t kMaxCallDepth = 10000;
    // Returned frames, kept for the next calls, in lists by function address.
    static constexpr int32_t kSpareLists = 64;
    static constexpr int32_t kSparesPerList = 16;
    static int32_t SpareList(const Function* function) {
        return static_cast<int32_t>((reinterpret_cast<uintptr_t>(function) >> 6) & (kSpareLists - 1));
    }

    // Gives the frame its window, from the top of the caller's stack (from)
    // when that is the highest window, else from the highest window's end.
    void PlaceWindow(VornVM_FunctionFrame* f, VornVM_Stack* from);
    // PlaceWindow where the window does not fit at `at` (null: no window in
    // use yet): the next chunk, or the store's start.
    void PlaceWindowElsewhere(VornVM_FunctionFrame* f, VornVMStackEntry* at, int32_t chunk);
    // A function frame leaving the chain (its features gone): the window top
    // goes back to where it was before the call, and the frame is kept for
    // the next call of its function, or deleted.
    void RetireFunctionFrame(VornVM_FunctionFrame* f);
    // The part after the frame's reset: its window given back, the frame
    // kept or deleted.
    void KeepFunctionFrame(VornVM_FunctionFrame* f);
    // Deletes a frame (out of line, for the inline paths).
    static void DeleteFrame(VornVM_Frame* f);

    Segment* segment = nullptr;
    const uint8_t* code = nullptr;
    int32_t codeLength = 0;
    VornVM_Frame* frame = nullptr;
    VornVM_Stack* stack = nullptr;
    int32_t segmentIndex = 0;
    int32_t pc = 0;
    int32_t loadedSegment = -1;
    int32_t instructionStart = 0;
    // False runs every instruction from the bytes: the reference the decoded
    // form is tested against.
    bool decodeSegments = true;

    // Windows of the script function frames, and the end of the highest one
    // in use (where a call from a stack that is no such window places its
    // frame).
    VornVM_StackStore windowStore;
    VornVMStackEntry* windowTop = nullptr;
    int32_t windowTopChunk = -1;
    VornVM_FunctionFrame* spareFrames[kSpareLists] = {};
    int32_t spareCounts[kSpareLists] = {};
    // The frame the interpreter loop's fast call takes for a function, by
    // function slot: readied for one form, on no list, and kept here between
    // its calls (a call while it is in use takes one off the lists).
    VornVM_FunctionFrame* readyFrames[kSpareLists] = {};
    // The slot of each one (its functionSlot), read without the frame: at a
    // place without one, a slot no call names there (its low bits another
    // place's).
    int32_t readySlots[kSpareLists];
    VornVM_Stack* dynamicStack = nullptr;
    KnownGlobals knownGlobals;
    VariableHash* tokens;
    NULLVariable* nullVariable;

    // ---- Output ----
    // Gives the output the white-space mode of a frame.
    void SetOutputMode(uint32_t mode);

    VornApplication* application;
    // The mode of the current output while nothing but fast paths ran since
    // it was set (any handler may change the output or its mode); -1 when
    // unknown.
    int32_t outputModeKnown = -1;

    // ---- Errors and settings ----
    // Whether the checks the loop makes before an instruction have anything
    // to do: the time-out (or a stop), a watchdog tick for the features, an
    // exit.
    bool ChecksDue() const {
        return (flags.timedOut && flags.timedOut->load(std::memory_order_relaxed)) ||
               (flags.tickCounter && flags.tickCounter->load(std::memory_order_relaxed) != lastTick) ||
               flags.exitRequested->load(std::memory_order_relaxed);
    }

    String programName;
    String programDirectory;
    String messagePrefix;
    String lastError;
    uint32_t aborted = 0;
    int32_t line = 0;
    int32_t lastTracedLine = 0;
    int32_t sourceFile = -1;
    const char* sourceFileName = nullptr; // null until loaded from the pool
    int32_t sourceFileNameLength = 0;
    TagErrorEntry tagErrors[kTagErrorRows];

    uint32_t traceFlags = 0;
    // The tick last seen.
    uint32_t lastTick = 0;
    // The run this VM is part of: its own (a top VM's), or its parent's;
    // and its flags, read here without going through it.
    VornVMRun* run;
    std::unique_ptr<VornVMRun> ownRun;
    RunFlags flags;

    // ---- Features ----
    // Open features, top first.
    void CloseFeatures();
    // Leaves the parent, which counts its children.
    void LeaveParent();

    FeatureStack features;
    VornVM* parent;
    // The run's slots.
    RunState** sharedSlots;
    int32_t useCount = 0;
    uint32_t childCount = 0;
};

// ==== Machine: the inline paths of the fast call and return ========================

[[gnu::always_inline]] inline void VornVMMachine::PlaceWindow(VornVM_FunctionFrame* f, VornVM_Stack* from) {
    // Only the highest window may lend the room above its entries; else the
    // new window goes where the highest one ends. One that fits in that
    // chunk is the common case.
    VornVMStackEntry* at;
    int32_t chunk;
    VornVMStackEntry* end;
    if (from->storeEnd && from->entries + from->capacity == windowTop) {
        at = from->entries + from->depth;
        chunk = from->storeChunk;
        end = from->storeEnd;
    } else {
        at = windowTop;
        chunk = windowTopChunk;
        end = at ? windowStore.ChunkEnd(chunk) : nullptr;
    }
    if (!at || at + kVornVMStackCapacity > end) {
        PlaceWindowElsewhere(f, at, chunk);
        return;
    }
    f->window.Attach(at, chunk, end);
    windowTop = at + kVornVMStackCapacity;
    windowTopChunk = chunk;
}

[[gnu::always_inline]] inline void VornVMMachine::RetireFunctionFrame(VornVM_FunctionFrame* f) {
    f->Reset();
    // A ready frame returns the fast way again after a call that could not.
    if (f->ready) f->returnForm = f->entryForm;
    KeepFunctionFrame(f);
}

[[gnu::always_inline]] inline void VornVMMachine::KeepFunctionFrame(VornVM_FunctionFrame* f) {
    if (f->window.entries) {
        windowTop = f->savedTop;
        windowTopChunk = f->savedTopChunk;
        f->window.Detach();
    }
    // A ready frame stays where it is.
    if (f->ready) return;
    int32_t list = f->spareList;
    if (spareCounts[list] >= kSparesPerList) {
        DeleteFrame(f);
        return;
    }
    f->nextSpare = spareFrames[list];
    spareFrames[list] = f;
    ++spareCounts[list];
}

} // namespace vorn
