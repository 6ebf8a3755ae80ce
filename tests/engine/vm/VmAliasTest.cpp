// Aliases of a global against the global itself: every way an alias is made
// (a by-reference parameter, one handed down a recursion, refg, refl, refer,
// refnc), over every kind of value the global holds, written through the
// alias by each word that writes and read back by each fused run. Each
// program runs decoded and from the bytes, and must print what the same
// program printing with the global itself prints; the alias must reach the
// global in as many links as it was made with (a parameter handed down counts
// one, however deep).
#include <gtest/gtest.h>

#include <string>

#include "engine/values/Variable.h"
#include "engine/values/VariableHash.h"
#include "engine/vm/ExternalFunctionSource.h"
#include "engine/vm/VornVM.h"
#include "host/plugin/ExternalCall.h"
#include "tests/engine/vm/AssembledRun.h"

namespace vorn::test {
namespace {

// A plug-in answering how many links the calling function's local a takes
// to reach a variable that is no alias.
int32_t Links(VornVM* vm, VariableList*, Variable* result, void**) {
    Variable* a = nullptr;
    int32_t links = -1;
    VariableHash* scope = vm->LocalScope();
    if (scope && scope->Find(&a, "a", 1, false) && a)
        for (links = 0; a->IsAlias(); a = a->Target()) ++links;
    result->SetValueInteger(links);
    return 1;
}
ExternalFunctionEntry kLinksEntry = {"Links", 5, 0, nullptr, Links};
class LinksLibrary : public ExternalFunctionSource {
  public:
    ExternalCall* Lookup(const char* name, int32_t length) override {
        return std::string(name, static_cast<size_t>(length)) == "Links" ? &call : nullptr;
    }
    bool ExternalParameter(ExternalFunctionCall*, int32_t, const char**, int32_t*, uint32_t*) override { return false; }
    ExternalCall call{&kLinksEntry};
};

struct Outcome {
    int result = 0;
    std::string output;
    std::string links; // the global links after the run
};

Outcome RunForm(const std::string& source, bool decoded) {
    LinksLibrary library;
    AssembledRun<SwitchableVM> run(source, &library);
    run.vm->decodeSegments = decoded;
    Outcome out;
    out.result = run.Execute();
    out.output = run.sink.text;
    out.links = run.Global("links");
    return out;
}

// Replaces every "#" of text with with.
std::string Put(std::string text, const std::string& with) {
    for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + with.size()))
        text.replace(at, 1, with);
    return text;
}

// How the alias a is made. main calls the function holding it; BODY is
// where the words using it go. The direct form has no alias: its BODY uses
// the global g.
struct Make {
    const char* name;
    const char* main;
    const char* functions;
    const char* links = "1";
};
const Make kDirect = {"the global itself", " call w\n pop\n", ".function w()\nBODY retn\n"};
const Make kMakes[] = {
    {"a by-reference parameter", " pushg g\n call w\n pop\n", ".function w(&a)\nBODY LINKS retn\n"},
    {"a parameter handed down three levels", " pushi 3\n pushg g\n call down\n pop\n",
     ".function down(n, &a)\n pushl n\n pushi 0\n cmp\n jmp_gt more\n pushl a\n call w\n ret\nmore:\n pushl n\n"
     " pushi 1\n sub\n pushl a\n call down\n ret\n.function w(&a)\nBODY LINKS retn\n"},
    {"a parameter from a global made an alias by refg", " pushg g\n refg h\n pushg h\n call w\n pop\n",
     ".function w(&a)\nBODY LINKS retn\n", "2"},
    {"refl", " call w\n pop\n", ".function w()\n.local a\n pushg g\n refl a\nBODY LINKS retn\n"},
    {"refer", " call w\n pop\n", ".function w()\n.local a\n pushg g\n pushl a\n refer\nBODY LINKS retn\n"},
    {"refer of an alias", " pushg g\n refg h\n call w\n pop\n",
     ".function w()\n.local a\n pushg h\n pushl a\n refer\nBODY LINKS retn\n", "2"},
    {"refnc of l.a", " call w\n pop\n", ".function w()\n.local a\n pushg g\n refnc \"l.a\"\nBODY LINKS retn\n"},
};

// The global's value before the call.
const char* const kKinds[] = {
    " storegi g, 5\n",
    " pushf 2.5\n popg g\n",
    " pushc \"7\"\n popg g\n",
    "",
    " pushi 4\n pushg g\n pushi 1\n elem\n store\n",
};

// Words writing through the variable: @ is push, ^ is pop (of a, or of g).
const char* const kWrites[] = {
    " pushi 10\n ^\n",
    " pushi 11\n @\n store\n",
    " @\n pushi 1\n add\n ^\n",
    " @\n pushc \"x\"\n cat\n ^\n",
    " pushi 9\n @\n pushi 2\n elem\n store\n",
};

// Fused runs reading the global back, in the function and again in main
// after it returns (# numbers the labels apart).
const char* const kReads[] = {
    " pushg g\n pushi 1\n add\n out\n",
    " pushg g\n pushi 2\n mul\n popg r\n pushg r\n out\n",
    " pushg g\n pushc \"!\"\n cat\n popg g\n pushg g\n out\n",
    " pushi 0\n pushg g\n pushi 2\n elemr\n add\n out\n",
    " incg g, 1\n cmpgi g, 100\n jmp_lt L#\nL#:\n pushg g\n out\n",
};

std::string Program(const Make& make, const char* kind, const char* write, const char* read, bool alias) {
    std::string push = alias ? "pushl a" : "pushg g", pop = alias ? "popl a" : "popg g";
    std::string w = write, body;
    for (char c : w) body += c == '@' ? push : c == '^' ? pop : std::string(1, c);
    // The read first learns g as a plain global, then the write, the read.
    body = Put(read, "1") + body + Put(read, "2");
    std::string functions = make.functions;
    functions.replace(functions.find("BODY"), 4, body);
    if (size_t at = functions.find("LINKS"); at != std::string::npos)
        functions.replace(at, 5, "call Links\n popg links\n");
    return ".global g, h, r, links\n.segment main entry\n" + std::string(kind) + Put(read, "0") + make.main +
           Put(read, "3") + " pushc \"|\"\n out\n pushg g\n out\n exit\n.extern Links()\n" + functions + ".end\n";
}

TEST(VmAliasTest, AnAliasActsAsTheGlobalItself) {
    for (const char* kind : kKinds)
        for (const char* write : kWrites)
            for (const char* read : kReads) {
                const std::string direct = Program(kDirect, kind, write, read, false);
                const Outcome want = RunForm(direct, true);
                ASSERT_EQ(want.result, 1) << direct << want.output;
                ASSERT_EQ(RunForm(direct, false).output, want.output) << direct;
                for (const Make& make : kMakes) {
                    const std::string source = Program(make, kind, write, read, true);
                    SCOPED_TRACE(std::string(make.name) + "\n" + source);
                    for (bool decoded : {true, false}) {
                        const Outcome got = RunForm(source, decoded);
                        EXPECT_EQ(got.result, 1);
                        EXPECT_EQ(got.output, want.output) << (decoded ? "decoded" : "bytes");
                        EXPECT_EQ(got.links, make.links);
                    }
                }
            }
}

// Hand-checked outputs of the table above, so that it cannot agree with
// itself on a wrong answer. Each program reads g in main, in the function,
// writes through the alias, reads in the function and in main, then prints g.
TEST(VmAliasTest, WritesThroughAnAliasGiveTheirValues) {
    struct Case {
        int kind, write, read;
        const char* output;
    };
    const Case cases[] = {
        {0, 2, 0, "6677|6"},                    // 5+1 twice, g = 5+1, 6+1 twice
        {0, 0, 4, "671112|12"},                 // steps 5 to 6 to 7, g = 10, steps to 11, 12
        {2, 3, 2, "7!7!!7!!x!7!!x!!|7!!x!!"},  // appends in place through both names
        {4, 4, 3, "0099|4,9"},                  // g[2] is 9 after the element store
    };
    for (const Case& c : cases) {
        const std::string source = Program(kMakes[1], kKinds[c.kind], kWrites[c.write], kReads[c.read], true);
        for (bool decoded : {true, false}) EXPECT_EQ(RunForm(source, decoded).output, c.output) << source;
    }
}

// A by-reference parameter handed down to the depth limit is one link away
// from its global at every level: the recursion costs each level the same.
TEST(VmAliasTest, AParameterHandedDownToTheDepthLimitStaysOneLinkAway) {
    const std::string source =
        ".global g, links\n.segment main entry\n storegi g, 0\n pushi 9990\n pushg g\n call down\n pop\n pushg g\n"
        " out\n exit\n.extern Links()\n.function down(n, &a)\n pushl a\n pushi 1\n add\n popl a\n pushl n\n"
        " pushi 0\n cmp\n jmp_gt more\n call Links\n popg links\n retn\nmore:\n pushl n\n pushi 1\n sub\n pushl a\n"
        " call down\n ret\n.end\n";
    for (bool decoded : {true, false}) {
        const Outcome run = RunForm(source, decoded);
        EXPECT_EQ(run.result, 1) << run.output;
        EXPECT_EQ(run.output, "9991");
        EXPECT_EQ(run.links, "1");
    }
}

// An alias made of an alias stays a link to it: pointing the alias in
// between elsewhere (refer on it) takes the second along.
TEST(VmAliasTest, AnAliasOfAnAliasFollowsItWhenItIsPointedElsewhere) {
    const std::string source =
        ".global g, r\n.segment main entry\n storegi g, 1\n storegi r, 2\n call w\n pop\n pushg g\n out\n"
        " pushc \"|\"\n out\n pushg r\n out\n exit\n.function w()\n.local a, b\n pushg g\n refl a\n pushl a\n"
        " pushl b\n refer\n pushg r\n pushl a\n refer\n pushi 42\n popl b\n retn\n.end\n";
    for (bool decoded : {true, false}) EXPECT_EQ(RunForm(source, decoded).output, "1|42");
}

} // namespace
} // namespace vorn::test
