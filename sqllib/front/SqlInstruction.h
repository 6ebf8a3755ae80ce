// The SQL instruction set: one compiled statement is a flat array of
// nine-field instructions; an instruction's index is its address.
#pragma once

#include "engine/foundation/String.h"

#include <cstdint>
#include <iterator>

namespace vorn {

// Every instruction, in opcode order from 0, as X(name, kind, A, B, C, texts):
// kind (SQLKind) is what it does besides, A, B and C say what each integer
// operand is (SQLRole), texts which of t1 and t2 (each with its length) and
// obj the instruction reads (T1, T2, Obj; Msg: t1, NUL-terminated and not
// empty). Operands not read are 0 (texts null). Values are popped from the
// top of the engine's stack; "as X" does what X does.
// clang-format off
#define VORN_SQL_INSTRUCTIONS(X)                                                                             \
    X(SQL_Add_View, Plain, None, None, None, 0)                  /* fails outside a view's statement      */ \
    X(SQL_Result, Plain, NewResult, Integer, None, T1)           /* view variable t1; B 1 a select-list   */ \
                                                                 /* column, 0 the end marker              */ \
    X(SQL_Cursor_Open, Plain, NewCursor, Writing, None, T1)      /* on table t1                           */ \
    X(SQL_Cursor_Column, Plain, Cursor, NewColumn, None, T1)     /* binds the field named t1              */ \
    X(SQL_Cursor_Index, Plain, Cursor, Keys, Integer, T1)        /* walks index t1 from the B keys popped */ \
                                                                 /* (the last on top), after a range      */ \
                                                                 /* start when C is 1                     */ \
    X(SQL_Cursor_First, First, Cursor, Jump, None, 0)            /* jumps when there is no row            */ \
    X(SQL_Cursor_Next, Next, Cursor, Jump, None, 0)              /* jumps when it moved to a row          */ \
    X(SQL_Cursor_Insert, Writes, Cursor, None, None, 0)          /* appends its record buffer             */ \
    X(SQL_Cursor_Update, Writes, Cursor, None, None, 0)          /* writes its current record back        */ \
    X(SQL_Cursor_Update_Indexes, Writes, Cursor, None, None, 0)  /* applies its updates to indexes        */ \
    X(SQL_Cursor_Delete, Writes, Cursor, None, None, 0)          /* deletes its current record            */ \
    X(SQL_Cursor_Delete_Indexes, Writes, Cursor, None, None, 0)  /* applies its deletes to indexes        */ \
    X(SQL_Temporary_Table, Plain, NewTemporary, Width, None, 0)  /* B: select list, then sort keys        */ \
    X(SQL_Temporary_Record, Record, Temporary, None, None, 0)    /* appends a record, made current        */ \
    X(SQL_Temporary_Sort, Sorts, Temporary, None, None, Obj)     /* by ORDER BY list obj, keys last       */ \
    X(SQL_Temporary_Result, Plain, Temporary, Within, Result, 0) /* result C shows it (not emitted)       */ \
    X(SQL_Temporary_First, First, Temporary, Jump, None, 0)      /* jumps when there is no record         */ \
    X(SQL_Temporary_Next, Next, Temporary, Jump, None, 0)        /* jumps when it moved to a record       */ \
    X(SQL_Bucket, Plain, NewBucket, Width, None, 0)              /* B value slots in each record          */ \
    X(SQL_Bucket_Record, Record, Bucket, Number, JumpIfSet, 0)   /* the record of the B keys popped made  */ \
                                                                 /* current; jumps if it was there        */ \
                                                                 /* (DISTINCT)                            */ \
    X(SQL_Bucket_First, First, Bucket, Jump, None, 0)            /* jumps when there is no record         */ \
    X(SQL_Bucket_Next, Next, Bucket, Jump, None, 0)              /* jumps when it moved to a record       */ \
    X(SQL_Bucket_Count, Plain, Bucket, Within, None, 0)          /* counts one row; pops nothing          */ \
    X(SQL_Bucket_Average, Plain, Bucket, Within, None, 0)        /* pops a value in; drops a null         */ \
    X(SQL_Bucket_Sum, Plain, Bucket, Within, None, 0)            /* as SQL_Bucket_Average                 */ \
    X(SQL_Bucket_Min, Plain, Bucket, Within, None, 0)            /* as SQL_Bucket_Average; the first of   */ \
                                                                 /* equal values stays                    */ \
    X(SQL_Bucket_Max, Plain, Bucket, Within, None, 0)            /* as SQL_Bucket_Min                     */ \
    X(SQL_Push_BoolColumn, Plain, Cursor, Column, None, 0)       /* 1 if it starts with T, else 0         */ \
    X(SQL_Push_Column, Plain, Cursor, Column, None, 0)           /* the field, read where used; both push */ \
                                                                 /* the empty text once the cursor is at  */ \
                                                                 /* its end                               */ \
    X(SQL_Push_Literal, Plain, None, None, None, T1)             /* the literal's text, borrowed          */ \
    X(SQL_Push_Integer, Plain, Integer, None, None, 0)           /* A                                     */ \
    X(SQL_Push_Dynamic, Plain, Integer, None, None, 0)           /* parameter A's text, borrowed          */ \
    X(SQL_Push_Null, Plain, None, None, None, 0)                 /* the empty text, which is NULL         */ \
    X(SQL_Push_Temporary, Plain, Temporary, Within, None, 0)     /* the column's value                    */ \
    X(SQL_Push_Bucket, Plain, Bucket, Within, None, 0)           /* the slot's value                      */ \
    X(SQL_Pop, Plain, None, None, None, 0)                       /* drops the top                         */ \
    X(SQL_Pop_Column, Plain, Cursor, Column, None, 0)            /* stores the top into the field         */ \
    X(SQL_Pop_Result, Plain, Result, None, None, 0)              /* the top, by reference while the row   */ \
                                                                 /* is current                            */ \
    X(SQL_Pop_Temporary, Plain, Temporary, Within, None, 0)      /* the top, copied                       */ \
    X(SQL_Pop_Bucket, Plain, Bucket, Within, None, 0)            /* the top, copied                       */ \
    X(SQL_Copy, Plain, None, None, None, 0)                      /* a field on top becomes a copy         */ \
    X(SQL_Dupe, Plain, None, None, None, 0)                      /* the top again, unowned (not emitted)  */ \
    X(SQL_Add, Plain, None, None, None, 0)                       /* pops right, then left; left + right   */ \
    X(SQL_Subtract, Plain, None, None, None, 0)                  /* as SQL_Add: left - right              */ \
    X(SQL_Multiply, Plain, None, None, None, 0)                  /* as SQL_Add: left * right              */ \
    X(SQL_Divide, Plain, None, None, None, 0)                    /* as SQL_Add: left / right              */ \
    X(SQL_And, Plain, None, None, None, 0)                       /* pops two booleans; 1 if both hold     */ \
    X(SQL_Or, Plain, None, None, None, 0)                        /* as SQL_And, either (not emitted)      */ \
    X(SQL_Like, Plain, None, None, None, 0)                      /* pops pattern, subject; 1 or 0         */ \
    X(SQL_Not, Plain, None, None, None, 0)                       /* pops a boolean; pushes 1 if false     */ \
    X(SQL_Equal, Plain, Kept, None, None, 0)                     /* pops right, then left, keeping A (1:  */ \
                                                                 /* the tested value of BETWEEN and IN);  */ \
                                                                 /* 1 if left = right                     */ \
    X(SQL_NotEqual, Plain, Kept, None, None, 0)                  /* as SQL_Equal: left <> right           */ \
    X(SQL_LessThan, Plain, Kept, None, None, 0)                  /* as SQL_Equal: left < right            */ \
    X(SQL_GreaterThan, Plain, Kept, None, None, 0)               /* as SQL_Equal: left > right            */ \
    X(SQL_LessThanEqual, Plain, Kept, None, None, 0)             /* as SQL_Equal: left <= right           */ \
    X(SQL_GreaterThanEqual, Plain, Kept, None, None, 0)          /* as SQL_Equal: left >= right           */ \
    X(SQL_IsNull, Plain, None, None, None, 0)                    /* pops a value; pushes 1 if null        */ \
    X(SQL_Inc, Plain, Integer, None, None, 0)                    /* the popped integer + A (not emitted)  */ \
    X(SQL_Upper, Plain, None, None, None, 0)                     /* upper-cases the text on top           */ \
    X(SQL_Lower, Plain, None, None, None, 0)                     /* as SQL_Upper, lower-casing            */ \
    X(SQL_Length, Unnamed, None, None, None, 0)                  /* pops a text; its length in bytes      */ \
    X(SQL_Jump_EQ, Plain, Integer, Jump, None, 0)                /* jumps if the popped integer is A      */ \
    X(SQL_Jump_NE, Plain, Integer, Jump, None, 0)                /* as SQL_Jump_EQ, if it is not          */ \
    X(SQL_Jump, Plain, Goto, None, None, 0)                      /* always jumps                          */ \
    X(SQL_Output, Plain, None, None, None, 0)                    /* the row is made: handed out           */ \
    X(SQL_Create_Table, Writes, None, None, None, T1 | Obj)      /* table t1 with the columns obj         */ \
    X(SQL_Alter_Table_Add, Writes, None, None, None, T1 | Obj)   /* adds the columns obj to table t1      */ \
    X(SQL_Alter_Table_Drop, Writes, None, None, None, T1 | T2)   /* drops column t2 of table t1           */ \
    X(SQL_Drop_Table, Writes, None, None, None, T1)              /* table t1                              */ \
    X(SQL_Create_Index, Writes, Integer, None, None, T1 | T2 | Obj)                                          \
                                                                 /* index t2 on table t1 of the column    */ \
                                                                 /* list obj; A 1: UNIQUE                 */ \
    X(SQL_Drop_Index, Writes, None, None, None, T1)              /* index t1                              */ \
    X(SQL_NOOP, Plain, None, None, None, 0)                      /* where a jump lands                    */ \
    X(SQL_Error, Fails, None, None, None, Msg)                   /* with the message t1                   */
// clang-format on

// What an integer operand is. A cursor, column, result, temporary table or
// bucket is a number below kSqlMaxOperand (SqlVerifier.h); the New kinds make
// one, the others use one made before.
enum class SQLRole : uint8_t {
    None,      // not read
    Integer,   // any value, read as it is
    Number,    // a count
    Keys,      // values an index search pops: its keys, and a range start when C is not 0
    Kept,      // values a comparison keeps: 0, 1 or 2
    Writing,   // 1 when the statement writes through the cursor
    NewCursor, // opened once
    Cursor,
    NewColumn, // B: bound to cursor A
    Column,
    NewResult,
    Result,
    NewTemporary,
    Temporary,
    NewBucket,
    Bucket,
    Width,     // B: the columns (slots) of each record of the table (bucket) in A
    Within,    // B: a column (slot) of the current record of the table (bucket) in A
    // Jump targets, last: from 0 to the program's end.
    Jump,      // taken or not as the run goes
    Goto,      // always taken
    JumpIfSet, // or 0 for none
};
enum class SQLKind : uint8_t {
    Plain,
    Writes,  // changes a table or the schema
    Unnamed, // the listing shows no name
    Fails,   // fails the statement: the run goes no further
    // Of A's current record (or row):
    Record,  // one made current
    Sorts,   // none current
    First,   // one current where the run goes on, none where it jumps
    Next,    // one current where it jumps, none where it goes on
};

struct SQLShape {
    SQLKind kind;
    // A, B and C.
    SQLRole operands[3];
    // T1, T2, Obj and Msg of SQLShape.
    uint8_t reads;

    static constexpr uint8_t T1 = 1, T2 = 2, Obj = 4, Msg = 8 | T1;
    // The operand (0 A, 1 B, 2 C) that is a jump target, or -1.
    constexpr int JumpOperand() const {
        for (int i = 0; i < 3; ++i)
            if (operands[i] >= SQLRole::Jump) return i;
        return -1;
    }
};

#define VORN_SQL_OPCODE(name, kind, a, b, c, reads) name,
enum SQLOpcode : int32_t { VORN_SQL_INSTRUCTIONS(VORN_SQL_OPCODE) };
#undef VORN_SQL_OPCODE

namespace sql_table {
using enum SQLRole;
using enum SQLKind;
constexpr uint8_t T1 = SQLShape::T1, T2 = SQLShape::T2, Obj = SQLShape::Obj, Msg = SQLShape::Msg;
#define VORN_SQL_SHAPE(name, kind, a, b, c, reads) SQLShape{kind, {a, b, c}, static_cast<uint8_t>(reads)},
inline constexpr SQLShape kShapes[] = {VORN_SQL_INSTRUCTIONS(VORN_SQL_SHAPE)};
#undef VORN_SQL_SHAPE
} // namespace sql_table

inline constexpr int32_t kSqlOpcodeCount = static_cast<int32_t>(std::size(sql_table::kShapes));
// The numbering is fixed: a new instruction goes at the end.
static_assert(SQL_Length == 60 && SQL_Error == 72 && kSqlOpcodeCount == 73);

// The shape of an opcode in the set (0 to kSqlOpcodeCount - 1).
constexpr const SQLShape& SQLShapeOf(int32_t opcode) { return sql_table::kShapes[opcode]; }

// Texts point into the statement's text or into catalog and compiler objects
// that live until the next statement is compiled; the array owns none of them.
struct SQLInstruction {
    int32_t opcode;
    int32_t a;
    int32_t b;
    int32_t c;
    const char* text1;
    const char* text2;
    int32_t length1;
    int32_t length2;
    void* object;

    // Operand A (0), B (1) or C (2).
    int32_t& Operand(int i) { return i == 0 ? a : i == 1 ? b : c; }
    int32_t Operand(int i) const { return i == 0 ? a : i == 1 ? b : c; }
    // Where the instruction may jump, or -1 (no jump, or none set); its
    // opcode in the set.
    int32_t Target() const {
        const SQLShape& shape = SQLShapeOf(opcode);
        int which = shape.JumpOperand();
        if (which < 0 || (shape.operands[which] == SQLRole::JumpIfSet && Operand(which) == 0)) return -1;
        return Operand(which);
    }
};

// The growing instruction array of one statement. When the array cannot
// grow, the instruction is dropped, Emit answers -1 and OutOfMemory() stays
// true until the next Start.
class SQLProgram {
  public:
    // The array grows by 52 instructions at a time (by half its size, in
    // multiples of 52, once it holds more than 3328).
    static constexpr int32_t kGrowth = 52;

    SQLProgram() = default;
    SQLProgram(const SQLProgram&) = delete;
    SQLProgram& operator=(const SQLProgram&) = delete;
    ~SQLProgram();

    // Drops the instructions and starts a new array with room for 52.
    void Start();
    // Appends one instruction and returns its index. The length of text1 comes
    // before text2.
    int32_t Emit(int32_t opcode, int32_t a = 0, int32_t b = 0, int32_t c = 0, const char* text1 = nullptr,
                 int32_t length1 = 0, const char* text2 = nullptr, int32_t length2 = 0,
                 void* object = nullptr);
    // Emits an SQL_NOOP and returns its index.
    int32_t Label();
    // Writes target into the jump operand of instruction index.
    void PatchJump(int32_t index, int32_t target);
    // Label() patched into the jump at index; returns the label.
    int32_t LabelAndPatch(int32_t index);

    int32_t Count() const { return count; }
    int32_t Capacity() const { return capacity; }
    bool OutOfMemory() const { return outOfMemory; }
    const SQLInstruction* Instructions() const { return items; }
    SQLInstruction& At(int32_t i) { return items[i]; }
    const SQLInstruction& At(int32_t i) const { return items[i]; }

    // The listing: one line per instruction, as the SQL log shows it.
    void List(String& out) const;
    static void ListInstruction(String& out, int32_t index, const SQLInstruction& instruction);
    // The listing's name of an opcode, or null (unnamed, or outside the set).
    static const char* OpcodeName(int32_t opcode);

  private:
    SQLInstruction* items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    bool outOfMemory = false;
};

} // namespace vorn
