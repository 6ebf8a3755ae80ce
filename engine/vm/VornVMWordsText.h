// The texts' words, each defined once (see VornVMWordsArith.h): cat and out,
// whose fast branches are the loop's steps of VornVMLoopTexts.h, the
// searches, crypt, hidden fields, the error prefix and source position, the
// output settings and localisation. Their general cases are in
// VornVMOpsText.cpp.
#pragma once

#include "engine/vm/VornVMLoopTexts.h"

namespace vorn {

// Two texts (or numbers, written as text) joined.
template <> struct Word<Op_cat> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) { return r.Cat(); }
    static void General(VornVM& vm, const DecodedOp& o);
};

// The popped text (or number) written to the output.
template <> struct Word<Op_out> : OwnCaseWord {
    [[gnu::always_inline]] static Flow Run(DecodedLoop& r) { return r.Out(); }
    static void General(VornVM& vm, const DecodedOp& o);
};

// Where the popped text occurs in the one below: from the start or to its
// last byte (ein, ecin), bytes as they are or letters of either case (cin,
// ecin). The search is in VornVMOpsText.cpp.
void Search(VornVM& vm, bool noCase, bool atEnd);
template <bool kNoCase, bool kAtEnd> struct SearchWord : GeneralWord<SearchWord<kNoCase, kAtEnd>> {
    [[gnu::noinline]] static void General(VornVM& vm, const DecodedOp&) { Search(vm, kNoCase, kAtEnd); }
};
template <> struct Word<Op_in> : SearchWord<false, false> {};
template <> struct Word<Op_cin> : SearchWord<true, false> {};
template <> struct Word<Op_ein> : SearchWord<false, true> {};
template <> struct Word<Op_ecin> : SearchWord<true, true> {};

// The words with nothing but their general case.
#define VORN_TEXT_WORD(mnemonic)                                                                             \
    template <> struct Word<Op_##mnemonic> : GeneralWord<Word<Op_##mnemonic>> {                              \
        static void General(VornVM& vm, const DecodedOp& o);                                                 \
    }
VORN_TEXT_WORD(crypt);      // the text below hashed with the popped salt (two random characters when empty)
VORN_TEXT_WORD(out_comp);   // the popped text written through the output's filter
VORN_TEXT_WORD(stdoutput);  // the output's white-space mode a, for the frame too
VORN_TEXT_WORD(hide);       // a hidden form field for each variable the popped list names
VORN_TEXT_WORD(prefix);     // the popped text becomes the error messages' prefix
VORN_TEXT_WORD(lineno);     // the source line a (traced when traces are on)
VORN_TEXT_WORD(sourcefile); // the source file named by pool text a
VORN_TEXT_WORD(erroutput);  // the frame's error output flags a
VORN_TEXT_WORD(tagerror);   // tag a's error setting b
VORN_TEXT_WORD(poplvnc);    // the popped text into the localisation token pool text a names
VORN_TEXT_WORD(localize);   // message key a localised: written out, or pushed (localizev)
VORN_TEXT_WORD(localizev);
#undef VORN_TEXT_WORD

} // namespace vorn
