// The virtual machine: runs one compiled program for one request (or one
// VrDO sub-program), interpreting its instruction words until the program
// ends, exits, fails fatally or times out.
//
// The VM's state is split by lifetime (VornVMParts.h): the run it shares
// with its sub-programs, its program's tables and its machine; this class
// adds what spans them: running segments, calls and returns, name lookup,
// error reports. It owns its machine (frames, operand stacks, open
// features). The program's tables are handed in and stay with their owner.
// What the tag groups keep for a run (the open databases, the VrDO cache)
// is theirs, in the run's shared slots.
//
// Every word is run by its definition, Word<W> (VornVMWords*.h), or for a
// tag group's word by the group's function named in its row of the
// instruction table (VORN_INSTRUCTIONS): Op and the mnemonic's words in
// camel case, without the op_ of the tag words (OpDbOpen for dbopen,
// OpDoFile for op_do_file), declared in TagGroups.h. Both pop their
// operands from the current stack, read the immediates from the decoded
// instruction they are given and push their results, and always complete
// their pops before they look at whether the run is aborted.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/app/VornApplication.h"
#include "engine/foundation/Messages.h"
#include "engine/foundation/String.h"
#include "engine/vm/VornVMMessages.h"
#include "engine/vm/VornVMParts.h"

namespace vorn {

struct DecodedOp;
class VariableList;

class VornVM : public VornVMMachine, public VornVMProgram {
public:
    explicit VornVM(const VornVMSettings& settings);
    virtual ~VornVM();
    VornVM(const VornVM&) = delete;
    VornVM& operator=(const VornVM&) = delete;

    // ==== Calls (VornVMCalls.cpp) ===========================================
    // The two call paths of the call instruction; each takes its arguments
    // from the current stack and leaves one result there. 1 on success.
    virtual int CallExternalFunction(Function* function);
    virtual int CallScriptFunction(Function* function);
    // Calls a script function by name from outside the interpreter; true
    // when it ran to its end without the VM being aborted.
    bool CallFunction(const char* name, int32_t length, VariableList* arguments, Variable* result);
    bool CallProcessFileUpload(const char* t1, int32_t l1, const char* t2, int32_t l2, const char* t3, int32_t l3,
                               const char* t4, int32_t l4, const char* t5, int32_t l5, int32_t number);
    bool CallValidateFileUpload(const char* t1, int32_t l1, const char* t2, int32_t l2, const char* t3,
                                int32_t l3, int32_t* result);

    // ==== Running (VornVM.cpp) ===============================================
    // Runs the program from the segment manager's current segment.
    int RunCurrentSegment();
    // Runs one segment to its end in a new frame; stack and scope may be null
    // for the current frame's.
    int RunSegment(Segment* segment, VornVM_Stack* onStack, VariableHash* inScope);
    // RunSegment, then the result popped as a truth value / as text (the
    // caller frees *text when *owned). 0 when the run failed.
    int EvaluateBoolean(Segment* segment, VornVM_Stack* onStack, VariableHash* inScope, bool* result);
    int EvaluateString(Segment* segment, VornVM_Stack* onStack, VariableHash* inScope, const char** text,
                       int32_t* length, int32_t* size, bool* owned);
    // RunSegment counted toward the bound on interpreter runs nested through
    // calls from outside (plug-ins running expressions that call plug-ins):
    // past it, "Function call nesting too deep" and 0.
    int RunNestedSegment(Segment* segment, VornVM_Stack* onStack, VariableHash* inScope);
    // The program's own stack for dynamic expressions run by plug-ins, made on
    // first use and deleted with the program.
    VornVM_Stack* DynamicExpressionStack();
    // Compiles expression text (length -1: up to the NUL) into a new segment
    // against this program's pool and functions and the request's libraries;
    // sourceFile (may be null) and line position its errors. Null, with
    // *error set, on failure.
    Segment* CompileExpression(const char* text, int32_t length, const char* sourceFile,
                               int32_t sourceFileLength, int32_t line, String* error);
    // The same for the keys and filters of a database: field references
    // without an alias (D.field) name databaseName (may be null).
    Segment* CompileDatabaseExpression(const char* text, int32_t length, const char* databaseName,
                                       String* error);
    // The interpreter loop: 1 when the run ended normally (segment end or
    // exit), 0 when aborted or timed out. Running out of memory is a fatal
    // error of the run ("Out of memory"), never the end of the process.
    int Execute();
    // The handler of an instruction word, or null for an illegal word
    // (InstructionHandlers.cpp).
    // A handler takes the word's decoded instruction, from which it reads
    // its operands.
    using Handler = void (*)(VornVM&, const DecodedOp&);
    static Handler HandlerOf(uint16_t word);
    // Every handler is run through here, whatever form a handler takes.
    [[gnu::always_inline]] void RunHandler(Handler handler, const DecodedOp& op) { handler(*this, op); }
    // Makes the segment at segmentIndex current; "Invalid segment reference"
    // (and 0) when there is none.
    int SelectSegment();

    // ==== Names and scopes (VornVM.cpp) =========================================
    // Resolves a script variable name with its scope prefix. False (with the
    // scope's message in *error, when given) for a name the scope refuses; a
    // name that resolves to nothing gives true and a null *out.
    bool LookupVariable(Variable** out, const char* name, int32_t length, String* error);
    // LookupVariable reporting a refusal as a fatal error (null then). A name
    // that resolves to nothing gives the VM's NULL variable.
    Variable* LookupVariableOrFail(const char* name, int32_t length);
    // The field of the view of that alias among the open databases, or null.
    Variable* FindViewVariable(const char* alias, int32_t aliasLength, const char* field, int32_t fieldLength);
    // The pool text of index (length in *length), or null after reporting
    // "Invalid dictionary reference".
    const char* PoolText(int32_t index, int32_t* length);
    // The current frame's scope; a script function's locals are given a
    // scope by name on first use here.
    VariableHash* LocalScope() { return frame ? ScopeOf(frame) : nullptr; }
    VariableHash* ScopeOf(VornVM_Frame* f) {
        return f->usesSlots ? static_cast<VornVM_FunctionFrame*>(f)->BuildScope() : f->scope;
    }
    // The comma-separated names of text as references in list; the number of
    // items.
    int32_t BuildVariableList(VariableList* list, const char* text, int32_t length);

    // ==== Errors and traces (VornVMErrors.cpp) ====================================
    // Each returns 0, so handlers can `return FatalError(...)`.
    int FatalError(const char* message);
    int FatalError(const String& message) { return FatalError(message.Text()); }
    // The same report when memory ran out: written without taking any.
    void FatalErrorWithoutMemory(const char* message);
    int RuntimeError(int32_t tagId, const char* message, int32_t length = -1);
    int RuntimeError(int32_t tagId, const String& message) {
        return RuntimeError(tagId, message.Text(), message.Length());
    }
    // The message entity-encoded, then RuntimeError.
    int TagError(int32_t tagId, const char* message, int32_t length = -1);
    int TagError(int32_t tagId, const String& message) { return TagError(tagId, message.Text(), message.Length()); }
    // Empties the tag's "_Error" global.
    void ClearTagError(int32_t tagId);
    // Ends this run with the failure of a sub-program's run.
    void AbortWith(const VornVM& failed) {
        lastError = failed.lastError;
        aborted = 1;
    }
    // "[%08x:%08x]" of the current segment and instruction.
    void AppendPosition(String& out);
    // The current source-file name (empty when unknown), loaded from the pool
    // on first use after sourcefile.
    const char* SourceFileName(int32_t* length);
    // Whether the application's log filter takes an event at the current
    // source position.
    bool TraceAccepts();
    // Logs an event with program, source file and line and optional extra
    // text fields (null texts are left out).
    void LogEvent(uint32_t kind, const char* text1 = nullptr, int32_t length1 = 0, const char* text2 = nullptr,
                  int32_t length2 = 0);
    // Calls made the fast way while returns were not traced return the
    // general way from now on, and while calls are traced none is made.
    void SetTraceFlags(uint32_t flags);
    // The trace flags under which calls go the general way.
    static constexpr uint32_t kCallTraces =
        LogFunctionCall | LogFunctionParameter | LogFunctionReturnValue | LogFunctionReturn;

    // ==== Features (VornVM.cpp) ==================================================
    // The periodic tick: the parent's features first, then this VM's.
    void NotifyFeatures();

    // ==== Jumps for the tag groups' handlers (VornVM.cpp) ========================
    // Adds displacement to pc after checking that the target lies within the
    // segment (its end included); otherwise "Jump outside of the segment".
    bool JumpBy(int32_t displacement);

    // ==== The loop (VornVMExecute.cpp) =================================================
    // What its steps (VornVMLoop.h) and the words' definitions
    // (VornVMWords*.h) call, beside the machine's state they work on.
    // Runs the one instruction at pc from the bytes (a pc that is no decoded
    // instruction start, or a segment without a decoded form).
    void StepBytes();
    // Pops frames above `stop` (not stop itself), releasing their features;
    // used when a run ends with frames left open.
    void UnwindTo(VornVM_Frame* stop);
    // Loads segment/code/codeLength for an index; false (nothing changed)
    // when there is no such segment.
    bool LoadSegment(int32_t index);
    // Runs s to its end in run (made by the caller, deleted here), then goes
    // back to the frame and segment it ran from.
    int RunInFrame(Segment* s, VornVM_Frame* run);

    // ==== Call and return (VornVMCalls.cpp) =========================================
    // call's general case: function slot's, by the way its kind takes.
    void CallFunctionAt(int32_t slot);
    // The return of ret/retn, and one run of a function called from
    // outside the interpreter.
    int ReturnFromFunction(bool withValue);
    int RunCalledFunction(Function* function);
    // Local variable i of the current frame (made when create is set), by
    // slot or through the frame's scope; null where there is none.
    Variable* LocalVariable(int32_t i, bool create);
    // popl into local i of a function frame that keeps its locals in slots:
    // the top is assigned as PopInto assigns it to a variable.
    int PopIntoLocal(VornVM_FunctionFrame* f, int32_t i);
    // The fast call's binding of the arguments on the stack, from parameter
    // k on (the fused operands are bound): each as CallScriptFunction binds
    // it, its errors reported at the call word. True when one went the
    // general way (a text or an aggregate copied: work without a bound).
    [[gnu::noinline]] bool BindStackArguments(VornVM_FunctionFrame* called, int32_t k, const DecodedOp* callWord);
    bool BindStackArgumentsFrom(VornVM_FunctionFrame* called, int32_t k, const DecodedOp* callWord);
    // CallScriptFunction's binding of the arguments into the frame it took
    // (tracing the call): false, with the error reported, when one fails.
    bool BindArguments(VornVM_FunctionFrame* called, Function* function);
    // A frame for a call of function, its slots ready and its window top
    // saved: a kept one of the same function, or a new one.
    VornVM_FunctionFrame* TakeFunctionFrame(Function* function);
    // The fast call leaves the window of its frame unplaced until something
    // needs the stack (a handler, a push, a call, the checks of the loop):
    // this places the current frame's window then, where the call would
    // have placed it (nothing moved in between: the caller's entries are
    // its own, and calls made meanwhile gave their windows back).
    void PlaceLazyWindow();
    // Ends a frame taken off the chain, whatever its kind.
    void DropFrame(VornVM_Frame* f);
};

} // namespace vorn
