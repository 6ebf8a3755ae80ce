// The texts' words, each defined once (see VornVMWordsArith.h): cat and out,
// whose fast branches are the loop's steps of VornVMLoopTexts.h, the
// searches, crypt, hidden fields, the error prefix and source position, the
// output settings and localisation. Their general cases are in
// VornVMOpsText.cpp. Included by VornVMLoop.h after the loop's steps.
#pragma once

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

// clang-format off
// Where the popped text occurs in the one below: from the start or to its
// last byte (ein, ecin), bytes as they are or letters of either case (cin, ecin).
template <> struct Word<Op_in> : GeneralWord<Word<Op_in>> { static void General(VornVM& vm, const DecodedOp& o); };
template <> struct Word<Op_cin> : GeneralWord<Word<Op_cin>> { static void General(VornVM& vm, const DecodedOp& o); };
template <> struct Word<Op_ein> : GeneralWord<Word<Op_ein>> { static void General(VornVM& vm, const DecodedOp& o); };
template <> struct Word<Op_ecin> : GeneralWord<Word<Op_ecin>> { static void General(VornVM& vm, const DecodedOp& o); };
// The text below hashed with the popped salt (two random characters when empty).
template <> struct Word<Op_crypt> : GeneralWord<Word<Op_crypt>> { static void General(VornVM& vm, const DecodedOp& o); };
// The popped text written through the output's filter.
template <> struct Word<Op_out_comp> : GeneralWord<Word<Op_out_comp>> { static void General(VornVM& vm, const DecodedOp& o); };
// The output's white-space mode a, for the frame too.
template <> struct Word<Op_stdoutput> : GeneralWord<Word<Op_stdoutput>> { static void General(VornVM& vm, const DecodedOp& o); };
// A hidden form field for each variable the popped list names.
template <> struct Word<Op_hide> : GeneralWord<Word<Op_hide>> { static void General(VornVM& vm, const DecodedOp& o); };
// The popped text becomes the error messages' prefix.
template <> struct Word<Op_prefix> : GeneralWord<Word<Op_prefix>> { static void General(VornVM& vm, const DecodedOp& o); };
// The source line a (traced when traces are on).
template <> struct Word<Op_lineno> : GeneralWord<Word<Op_lineno>> { static void General(VornVM& vm, const DecodedOp& o); };
// The source file named by pool text a.
template <> struct Word<Op_sourcefile> : GeneralWord<Word<Op_sourcefile>> { static void General(VornVM& vm, const DecodedOp& o); };
// The frame's error output flags a.
template <> struct Word<Op_erroutput> : GeneralWord<Word<Op_erroutput>> { static void General(VornVM& vm, const DecodedOp& o); };
// Tag a's error setting b.
template <> struct Word<Op_tagerror> : GeneralWord<Word<Op_tagerror>> { static void General(VornVM& vm, const DecodedOp& o); };
// The popped text into the localisation token pool text a names.
template <> struct Word<Op_poplvnc> : GeneralWord<Word<Op_poplvnc>> { static void General(VornVM& vm, const DecodedOp& o); };
// Message key a localised: written out, or pushed (localizev).
template <> struct Word<Op_localize> : GeneralWord<Word<Op_localize>> { static void General(VornVM& vm, const DecodedOp& o); };
template <> struct Word<Op_localizev> : GeneralWord<Word<Op_localizev>> { static void General(VornVM& vm, const DecodedOp& o); };
// clang-format on

} // namespace vorn
