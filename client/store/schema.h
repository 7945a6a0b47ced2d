#pragma once
// The store's tables and the column migrations that bring older files up to them. Internal.

#include <span>
#include <string_view>

namespace vostrel::store::internal {

// Creates every table and index (IF NOT EXISTS); runs as one execution on every open.
extern const std::string_view kSchema;

// A change to an existing table, applied before the schema when `table` exists and lacks
// `column`. The statement runs inside one transaction.
struct Migration {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};

std::span<const Migration> Migrations();

}  // namespace vostrel::store::internal
