// The check of a whole program, once, before it runs: what the engine reads
// of an instruction's operands without looking again.
#pragma once

#include <cstdint>
#include <vector>

#include "sqllib/front/SqlInstruction.h"

namespace vorn {

// Numbers of cursors, columns, results, temporary tables, buckets and their
// slots at or above this name nothing a compiler makes.
inline constexpr int32_t kSqlMaxOperand = 1 << 20;
// The most values one index search pops: its keys and a range start.
inline constexpr int32_t kSqlMaxKeyParts = 64;

// A sound program is one whose run may rely on this:
// - every opcode is in the set, and each operand the engine reads is what its
//   role in the instruction's row of VORN_SQL_INSTRUCTIONS says: jump targets
//   within the program (its end included), numbers within their ranges,
//   texts and objects present;
// - cursors (each by one instruction), their columns and the result columns
//   are made before the first jump or jump target, where every run passes
//   them in order, and each is used only after the instruction that makes it;
// - a temporary table or bucket is made on every path that reaches an
//   instruction using it, and has a current record on every path that
//   reaches one reading a column (slot) of it; each number is always made
//   with as many columns (slots), and those used lie within them.
// Texts are read as long as their lengths say, and objects as their opcode
// says: the verifier sees only that they are there. Operands an instruction
// does not read are not looked at, nor is the stack, nor parameter numbers
// (the parameters come when the statement is bound).
class SQLVerifier {
  public:
    // True when sound; else Fault() says what is wrong at instruction At().
    bool Verify(const SQLInstruction* code, int32_t count);
    const char* Fault() const { return fault; }
    int32_t At() const { return at; }
    // One more than the highest cursor (result column, temporary table,
    // bucket) number made.
    int32_t Cursors() const { return cursorCount; }
    int32_t Results() const { return resultCount; }
    // One more than the highest column number bound, of any cursor.
    int32_t Columns() const { return columnCount; }
    int32_t Temporaries() const { return static_cast<int32_t>(temporaries.size()); }
    int32_t Buckets() const { return static_cast<int32_t>(buckets.size()); }
    // Whether an instruction changes a table or the schema, or opens a cursor to write through.
    bool Writes() const { return writes; }
    // Whether the program walks the cursor by an index (SQL_Cursor_Index).
    bool WalksIndex(int32_t cursor) const { return cursor >= 0 && walked.Has(static_cast<uint64_t>(cursor)); }

  private:
    // Numbers from 0: bits in place for the first 256 (a statement's own
    // engine verifies it, so this costs no allocation), in the heap beyond.
    class Numbers {
      public:
        void Clear();
        bool Has(uint64_t n) const {
            return n < 256 ? (small[n >> 6] >> (n & 63)) & 1 : HasLarge(n);
        }
        void Add(uint64_t n) {
            if (n < 256)
                small[n >> 6] |= uint64_t{1} << (n & 63);
            else
                AddLarge(n);
        }

      private:
        bool HasLarge(uint64_t n) const;
        void AddLarge(uint64_t n);
        uint64_t small[4] = {};
        // Sorted; the compiler makes them in rising order, so each is appended.
        std::vector<uint64_t> large;
    };

    // A temporary table or bucket: its columns (slots), -1 where none is
    // made, and its bit in the sets of those made.
    struct Made {
        int32_t width = -1;
        int32_t bit = -1;
    };

    bool Refuse(int32_t pc, const char* what);
    // An operand as its role says; a make of a cursor, column or result is noted.
    [[gnu::always_inline]] bool Check(const SQLInstruction& in, int32_t pc, SQLRole role, int32_t value);
    // The temporary table or bucket operand A makes (make true) or uses, or null.
    const Made* Named(const SQLInstruction& in, bool& make) const;
    [[gnu::always_inline]] bool Texts(const SQLInstruction& in, int32_t pc, uint8_t reads);
    // The checks of an instruction of that row.
    template <SQLKind kind, SQLRole a, SQLRole b, SQLRole c, uint8_t reads>
    [[gnu::always_inline]] bool One(const SQLInstruction& in, int32_t pc);
    // Every use of a temporary table or bucket, once all makes are known.
    bool MadeBeforeUse(const SQLInstruction* code, int32_t count);
    // What a run holds of 64 numbers: made, and with a current record.
    struct Sets {
        uint64_t made = 0;
        uint64_t current = 0;
    };
    static void Step(const SQLInstruction& in, uint64_t bit, bool jumped, Sets& sets);
    void MadeOnEveryPath(const SQLInstruction* code, int32_t count, int32_t first, int32_t& failed,
                         const char*& wanting);

    const char* fault = nullptr;
    int32_t at = -1;
    int32_t cursorCount = 0;
    int32_t resultCount = 0;
    int32_t columnCount = 0;
    bool writes = false;
    Numbers cursors;
    Numbers results;
    Numbers walked;
    // Cursors' columns, as ColumnKey numbers them.
    Numbers columns;
    std::vector<Made> temporaries;
    std::vector<Made> buckets;
    int32_t madeCount = 0;
    bool usesMade = false;
    // The program's end, and where its prologue ends (see Verify).
    int32_t end = 0;
    int32_t prologue = 0;
    int32_t lastMade = -1;
    // The blocks of the control-flow graph: each one's first instruction
    // (and the end), each instruction's block where one starts there (else
    // -1), and the sets on entry to each, of 64 at a time.
    std::vector<int32_t> starts;
    std::vector<int32_t> blockOf;
    std::vector<Sets> entry;
    std::vector<int32_t> work;
};

} // namespace vorn
