// Calls of every shape: 0 to 12 arguments against 0 to 12 parameters, with
// entries below the arguments, each call made twice (the second takes the
// function's ready frame) and run decoded and from the bytes. A function
// binds the top entries, whatever pushed them: more arguments than
// parameters leave the first ones to the caller, fewer take entries from
// below them, and a call finding too few entries fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/vm/VornVM.h"
#include "tests/engine/vm/AssembledRun.h"

namespace vorn::test {
namespace {

struct Pushed {
    const char* word; // how main pushes it
    const char* text; // what it reads as
};
// Numbers first, so that the last one or two pushes before a call are fused
// into it for most counts; a text among them keeps the call unfused.
const Pushed kArguments[] = {{"pushi 1", "1"},     {"pushg g", "5"},     {"pushf 2.5", "2.5"},
                             {"pushi 4", "4"},     {"pushc \"t\"", "t"}, {"pushg g", "5"},
                             {"pushi 7", "7"},     {"pushf 0.5", "0.5"}, {"pushi 9", "9"},
                             {"pushc \"u\"", "u"}, {"pushg g", "5"},     {"pushi 12", "12"}};
const Pushed kBelow[] = {{"pushc \"B\"", "B"}, {"pushi 8", "8"}};

// main pushes the entries below, then `arguments` arguments, and calls f
// of `parameters` parameters, twice; f joins its parameters with "|".
std::string Program(int arguments, int parameters, std::vector<std::string>* stack) {
    std::string source = ".global g, i\n.segment main entry\n storegi g, 5\n storegi i, 0\nagain:\n";
    stack->clear();
    for (const Pushed& p : kBelow) {
        source += " " + std::string(p.word) + "\n";
        stack->push_back(p.text);
    }
    for (int k = 0; k < arguments; ++k) {
        const Pushed& p = kArguments[(k + parameters) % 12];
        source += " " + std::string(p.word) + "\n";
        stack->push_back(p.text);
    }
    source += " call f\n out\n pushc \"/\"\n out\n";
    // What the call leaves below its value goes too, to the next round.
    const int left = static_cast<int>(stack->size()) - parameters;
    for (int k = 0; k < left; ++k)
        source += " out\n";
    source += " pushc \";\"\n out\n incg i, 1\n cmpgi i, 2\n jmp_lt again\n exit\n.function f(";
    for (int k = 0; k < parameters; ++k)
        source += (k ? ", p" : "p") + std::to_string(k);
    source += ")\n pushc \"\"\n";
    for (int k = 0; k < parameters; ++k)
        source += " pushl p" + std::to_string(k) + "\n cat\n pushc \"|\"\n cat\n";
    return source + " ret\n.end\n";
}

TEST(VmCallShapesTest, ArgumentsAgainstParametersWithEntriesBelow) {
    for (int arguments = 0; arguments <= 12; ++arguments)
        for (int parameters = 0; parameters <= 12; ++parameters) {
            std::vector<std::string> stack;
            const std::string source = Program(arguments, parameters, &stack);
            SCOPED_TRACE(std::to_string(arguments) + " arguments, " + std::to_string(parameters) +
                         " parameters\n" + source);
            // The parameters bind the top entries in order; the rest is
            // written top first.
            std::string want;
            const bool fits = parameters <= static_cast<int>(stack.size());
            if (fits) {
                const size_t first = stack.size() - static_cast<size_t>(parameters);
                std::string round;
                for (size_t k = first; k < stack.size(); ++k)
                    round += stack[k] + "|";
                round += "/";
                for (size_t k = first; k-- > 0;)
                    round += stack[k];
                want = round + ";" + round + ";";
            }
            std::string outputs[2];
            for (bool decoded : {true, false}) {
                AssembledRun<SwitchableVM> run(source);
                run.vm->decodeSegments = decoded;
                const int result = run.Execute();
                outputs[decoded] = run.sink.text;
                if (fits) {
                    EXPECT_EQ(result, 1) << run.sink.text;
                    EXPECT_EQ(run.sink.text, want) << (decoded ? "decoded" : "bytes");
                    EXPECT_EQ(run.vm->CurrentStack()->Depth(), 0);
                } else {
                    EXPECT_EQ(result, 0);
                    EXPECT_NE(run.sink.text.find("Stack underflow"), std::string::npos) << run.sink.text;
                }
            }
            EXPECT_EQ(outputs[1], outputs[0]);
        }
}

} // namespace
} // namespace vorn::test
