#pragma once

// The cache engine: the one door through which dataset rows are read and written. An engine is bound to
// one open database of one dialect; EngineHandlersInterface lists its 36 operations. AbstractDriver
// (abstract_driver.hpp) holds the default of every operation; a dialect driver derives from it and
// replaces the operations its dialect does differently.
//
// Names (collections, columns, indexes, row-map keys) are checked at this boundary against
// ^[A-Za-z_][A-Za-z0-9_]*$ and refused otherwise: they are written into statements as the store's own
// identifiers. Row values are always bound.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/cache-connector/common/rule.hpp"
#include "common/backend/cache-connector/common/table.hpp"
#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/cache-connector/connections/connection.hpp"

namespace cache_connector::drivers {

using common::Column;
using common::ColumnType;
using common::RowMap;
using common::RowTable;
using common::RuleGroup;
using connections::ConnectionInterface;
using connections::Rows;
using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

// The parameters of OverriddenCollection (OverrideParams) and UnionCollections (UnionParams).
struct OverrideParams {
  bool Replace = false;
  std::vector<std::vector<int>> PermuteList{};
  std::uint64_t Offset = 0;
  std::uint64_t Limit = 0;  // 0 means 15
};
using UnionParams = OverrideParams;

// One row of UpdateMany: the new value of each named column.
using ColumnValues = std::vector<std::pair<Column, common::Value>>;

// A page of rows with the total of the unpaged result.
struct Page {
  Rows rows;
  std::int64_t total = 0;
};

// The bounds of the work an engine does outside any caller's operation: opening its connection (with the
// first checks), and closing it in Disconnect.
inline constexpr std::chrono::seconds kOpenTimeout{30};
inline constexpr std::chrono::seconds kCloseTimeout{30};

// The rows of one load written into one collection call after call (EngineHandlersInterface::OpenBulkInsert).
// What Insert writes may stay uncommitted until Commit: only then is it durable and seen by other
// connections, and until then the writer may hold the store's write lock, so its owner commits whenever it
// would wait (for more rows, for another collection's turn) and at a bound of rows. Rollback, and the
// writer's end without a Commit, undo what was written since the last Commit. One thread uses a writer.
class BulkInsert {
 public:
  virtual ~BulkInsert() = default;
  // The table's rows, each with a new id, as InsertTable inserts them (the cells are moved out). A failure
  // may have undone every row written since the last Commit.
  virtual Status Insert(const Ctx& ctx, RowTable& table) = 0;
  // Makes the rows written since the last Commit durable; nothing to do when there are none.
  virtual Status Commit(const Ctx& ctx) = 0;
  // Undoes the rows written since the last Commit (it runs even when ctx has ended).
  virtual Status Rollback(const Ctx& ctx) = 0;
};

// Every operation that reaches the store takes the caller's context: a request's, or a load's with the
// deadline its owner chose. It bounds the wait for a connection and interrupts the statement.
class EngineHandlersInterface {
 public:
  virtual ~EngineHandlersInterface() = default;

  virtual std::string AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) = 0;
  virtual Result<Rows> Aggregate(const Ctx& ctx, const RuleGroup& rules) = 0;
  virtual std::vector<std::string> AggregateFuncsImplemented() = 0;
  virtual Status ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) = 0;
  virtual Result<std::int64_t> CollectionCount(const Ctx& ctx, const std::string& collection) = 0;
  virtual Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) = 0;
  virtual Result<std::int64_t> Count(const Ctx& ctx, const RuleGroup& rules) = 0;
  virtual Status CreateCollection(const Ctx& ctx, const std::string& collection,
                                  const std::vector<Column>& columns) = 0;
  virtual Status CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) = 0;
  virtual Status CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) = 0;
  virtual Status CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) = 0;
  virtual Status DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) = 0;
  virtual void Disconnect() = 0;
  virtual Status Drop(const Ctx& ctx, const std::string& collection) = 0;
  virtual Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) = 0;
  virtual Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) = 0;
  virtual Result<RowMap> FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) = 0;
  virtual std::string GetAliasColumn(ColumnType type) = 0;
  virtual std::string GetDbDialect() = 0;
  virtual std::string GetOverrideQuery(const std::string& first, const std::string& second,
                                       const std::vector<std::string>& selects,
                                       const std::vector<std::string>& aliases) = 0;
  virtual Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, const std::string& query) = 0;
  virtual Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) = 0;
  // The rows of a table, each with a new id, as InsertMany inserts them; the table's cells are moved out.
  // By default in slices through InsertMany, so a large table is never held as RowMaps at once; an engine
  // with a compact bulk path of its own overrides it.
  virtual Status InsertTable(const Ctx& ctx, const std::string& collection, RowTable& table) {
    constexpr std::size_t kSlice = 16384;
    std::vector<RowMap> slice;
    for (std::size_t at = 0; at < table.rows(); at += kSlice) {
      const std::size_t end = std::min(table.rows(), at + kSlice);
      slice.clear();
      slice.reserve(end - at);
      for (std::size_t r = at; r < end; ++r) slice.push_back(table.take_row(r));
      if (auto st = InsertMany(ctx, collection, slice); !st) return st;
    }
    return {};
  }
  virtual Status InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) = 0;
  virtual Result<Page> OverriddenCollection(const Ctx& ctx, const std::string& first, const std::string& second,
                                            const std::map<int, int>& cols_to_override,
                                            const OverrideParams& params) = 0;
  virtual std::string Quote(const std::string& name) = 0;
  virtual Status RenameColumn(const Ctx& ctx, const std::string& collection, const std::string& old_name,
                              const std::string& new_name) = 0;
  virtual Status RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) = 0;
  virtual Status ReplaceCollectionByCollection(const Ctx& ctx, const std::string& old_collection,
                                               const std::string& new_collection) = 0;
  virtual Result<Page> ReplaceCollectionByCollectionWithPermute(const Ctx& ctx, const std::string& collection,
                                                                const std::string& new_collection,
                                                                const std::vector<std::vector<int>>& permute,
                                                                bool replace, std::uint64_t offset,
                                                                std::uint64_t limit) = 0;
  virtual Status ReplaceCollectionByQuery(const Ctx& ctx, const std::string& collection, const std::string& query) = 0;
  virtual Result<Rows> SafeQuery(const Ctx& ctx, const std::string& query) = 0;
  virtual Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(
      const Ctx& ctx, const common::RequestParams& params) = 0;
  virtual Result<Page> UnionCollections(const Ctx& ctx, const std::string& first, const std::string& second,
                                        const UnionParams& params) = 0;
  virtual Status UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                            const std::vector<ColumnValues>& rows) = 0;
  virtual Status UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) = 0;
  // UpdateMany for a pass that read each row's own key in the store (SQLite's rowid) with its id: row i is
  // found by keys[i] and written when it still holds ids[i]; a row no longer under its key is written by id.
  // The result is UpdateMany's; engines without such a key answer ErrMethodNotSupport.
  virtual Status UpdateManyByKey(const Ctx& ctx, const std::string& collection, const std::vector<std::int64_t>& keys,
                                 const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows);
  // One page of a pass that writes every row's `to` from its `from` (a column's conversion), where the engine
  // keeps each row's own key (SQLite's rowid): `to` = convert(`from`) on the first `rows` rows whose key is
  // above `after`, in one transaction, the values converted inside the engine's own statement (none leaves
  // it). Answers the page's last key, none when no row lies above `after` (and for rows = 0: whether the
  // engine can). Engines without such a key answer ErrMethodNotSupport.
  using ValueConversion = std::function<common::Value(const common::Value&)>;
  virtual Result<std::optional<std::int64_t>> ConvertPageByKey(const Ctx& ctx, const std::string& collection,
                                                               const std::string& from, const std::string& to,
                                                               std::int64_t after, std::int64_t rows,
                                                               const ValueConversion& convert);
  // One page of such a pass where the engine pages by the blocks of the table (PostgreSQL, keys as
  // UpdateManyByKey takes them): the engine converts in its own statement the rows of blocks [first, end)
  // whose values it converts exactly as the pass's conversion from `from_type` to `to_type` would, and answers
  // how many it wrote with the rest of the blocks' rows whose `from` is not NULL ("k" their key, "id", "v"
  // the value), for the caller to convert. Engines that convert none of that pair answer ErrMethodNotSupport.
  struct ConvertedBlocks {
    std::int64_t written = 0;
    Rows rest;
  };
  virtual Result<ConvertedBlocks> ConvertBlocks(const Ctx& ctx, const std::string& collection, const std::string& from,
                                                const std::string& to, ColumnType from_type, ColumnType to_type,
                                                std::int64_t first, std::int64_t end);
  virtual Status ValidateOverride(const std::vector<Column>& first_columns, const std::vector<Column>& second_columns,
                                  const std::vector<std::vector<int>>& permute) = 0;
  // A writer of a load's rows into collection. By default each Insert is one InsertTable call, committed as
  // it returns (Commit and Rollback have nothing to do); SQLite keeps one transaction open across the
  // inserts until Commit, since its commits, not its inserts, are what a load of random ids costs.
  virtual Result<std::unique_ptr<BulkInsert>> OpenBulkInsert(const Ctx& ctx, const std::string& collection);
};

using Engine = std::unique_ptr<EngineHandlersInterface>;

// "unable parse string to uuid" (shared value, compare with common::is_error).
const tools::platform::Error& ErrUnableParseUuid();

// The engine-boundary name check: ^[A-Za-z_][A-Za-z0-9_]*$, else an error naming what and the name.
Status CheckName(std::string_view what, std::string_view name);
// True when text is a UUID in its 36-character form.
bool IsUuid(std::string_view text);
// One line to the process's standard error, prefixed with the local date and time.
void StdLog(std::string_view line);

// For the time of a pass that reads and rewrites a collection's rows by id (UpdateMany page after page): an
// index on id where the dialect's tables have no key on it (PostgreSQL), so that no statement scans the
// whole table. Where the index cannot be made (one is there already) the pass runs all the same; the index
// made here is dropped at the end, and a failed drop goes to drop_failed.
class IdIndexDuring {
 public:
  IdIndexDuring(const Ctx& ctx, EngineHandlersInterface& engine, std::string collection,
                std::function<void(const tools::platform::Error&)> drop_failed = {});
  ~IdIndexDuring();
  IdIndexDuring(const IdIndexDuring&) = delete;
  IdIndexDuring& operator=(const IdIndexDuring&) = delete;

 private:
  Ctx ctx_;
  EngineHandlersInterface& engine_;
  std::string collection_;
  std::function<void(const tools::platform::Error&)> drop_failed_;
  bool made_ = false;
};

}  // namespace cache_connector::drivers

namespace cache_connector::drivers {

// The rows of a schema listing (schema, table, column, data type) folded into tables; the keys are read
// in any letter case and with or without the underscore ("table_schema", "TableSchema").
std::vector<common::Table> TablesFromListing(const Rows& rows);

}  // namespace cache_connector::drivers
