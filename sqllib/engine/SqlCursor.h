// One table of a running statement (its cursor): the table's files, the
// columns the statement reads, the keys of an index search and the place of
// the walk over its rows. The engine opens cursors and walks them
// (SqlCursor.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/foundation/String.h"
#include "sqllib/store/Schema.h"

namespace vorn {

class SQLCursor {
  public:
    SQLCursor(Schema* schema, Table* table, bool writing, bool reused, uint32_t openedAt)
        : schema(schema), table(table), writing(writing), reused(reused), openedAt(openedAt) {}
    // The table stays open for the next statement; what its store kept of
    // this one's records does not.
    ~SQLCursor() {
        if (XBaseStore* store = table->Data().DataStore()) store->KeepBlocks(false);
        schema->GiveIdleTable(table, openedAt);
    }
    SQLCursor(const SQLCursor&) = delete;
    SQLCursor& operator=(const SQLCursor&) = delete;

    // An entry a writing statement's walk took: its record, and a hash of
    // its key, which the record must still give when the walk reaches it.
    struct Entry {
        int32_t record;
        uint64_t key;
    };

    Schema* schema;
    Table* table;
    bool writing;
    // Kept from an earlier statement: its header is read again at the first row.
    bool reused;
    uint32_t openedAt;
    Index* index = nullptr;
    std::vector<XBaseField*> columns;
    String key1;
    String key2;
    bool complete1 = false;
    bool complete2 = false;
    bool range = false;
    bool atEnd = true;
    // Records appended after the walk began are not read by it.
    int32_t limit = 0;
    int32_t record = 0;
    // A writing statement walks an index by the entries its first step took.
    std::vector<Entry> entries;
    size_t nextEntry = 0;
};

} // namespace vorn
