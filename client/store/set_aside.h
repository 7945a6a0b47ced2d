#pragma once
// Reading rows whose sealed values may no longer open. A row whose value cannot be opened or
// decoded (damaged, or copied from another row) would otherwise fail every read that meets it
// and hold up every row behind it; instead it is set aside (moved out of the read's reach) and
// the rows around it still come through. Shared by the envelope queue and the backup outbox.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vostrel::store::internal {

// One page of a read: the rows whose values opened, in order, and apart from them the rows
// whose values did not, each with the reason.
template <typename Row>
struct ReadPage {
  std::vector<Row> rows;
  std::vector<std::pair<Row, Error>> unreadable;
};

// Reads a page through `read` (a callable giving Result<ReadPage<Row>>) and sets each unreadable
// row aside through `set_aside` (a callable taking the row and its reason, giving Result<>).
// `limit` is the page size that `read` asks for (negative: no limit). When the page was cut at
// the limit and held unreadable rows, readable rows behind it may now fit, so the page is read
// again; a query with a limit must therefore no longer match a row once it is set aside. Returns
// the readable rows of the last page; the first failure of either callable ends the call.
template <typename Row, typename Read, typename SetAside>
Result<std::vector<Row>> ReadSettingAside(int64_t limit, Read&& read, SetAside&& set_aside) {
  while (true) {
    Result<ReadPage<Row>> page = read();
    if (!page) return std::move(page).error();
    for (const auto& [row, err] : page->unreadable) {
      VOSTREL_RETURN_IF_ERROR(set_aside(row, err));
    }
    const size_t seen = page->rows.size() + page->unreadable.size();
    const bool cut = limit >= 0 && seen >= static_cast<size_t>(limit);
    if (page->unreadable.empty() || !cut) return std::move(page->rows);
  }
}

}  // namespace vostrel::store::internal
