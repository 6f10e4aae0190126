#pragma once
// Result sets held column-wise: list j holds column j, item i of every list
// belongs to row i. SQL NULL arrives as the empty text.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/database.h"

namespace common {

using TDataDb = std::vector<std::vector<std::string>>;

// "select a,b,c from " + tail into the first columns.size() lists.
// True when the statement ran. `noResult`, when given, is set when it ran
// but its result set could not be had (the lists are then empty and the
// connection closed): a caller that must not take an empty table for a
// loaded one tells that case by it.
bool SelectColumns(TDbSession& s, std::string_view tail, const std::vector<std::string>& columns,
                   TDataDb& table, bool* noResult = nullptr);
// A whole SELECT of n columns into the first n lists; the same results.
bool SelectQuery(TDbSession& s, std::string_view sql, size_t n, TDataDb& table,
                 bool* noResult = nullptr);
void FreeDataDb(TDataDb& table);

// Rows a reader may index: 0 before the first load or when the table has
// fewer than `columns` lists, else the length of the shortest of them.
inline size_t LoadedRows(const TDataDb& table, size_t columns) {
  if (columns == 0 || table.size() < columns) return 0;
  size_t n = table[0].size();
  for (size_t j = 1; j < columns; ++j)
    if (table[j].size() < n) n = table[j].size();
  return n;
}

// Runs a SELECT of n columns and hands each row to fn as it arrives from the
// server, without holding the whole result: for results too large to keep
// as text. Missing columns and NULL give empty texts. False when the
// statement was refused (only the server's error text is logged, as by
// ExecQuery) or the rows could not all be read; `broken`, when given, then
// tells the second case (some rows may have reached fn) from the first.
using TRowFn = std::function<void(const std::vector<std::string_view>& row)>;
bool SelectEachRow(TDbSession& s, std::string_view sql, size_t n, const TRowFn& fn,
                   bool* broken = nullptr);

}  // namespace common
