/*
 * Runs collection operations as SQL over one ConnectionInterface and hands failures back as Status
 * or Result values. Collection and column names are checked before they are quoted into a
 * statement. DDL and metadata go through the connection's own Exec, RawQuery and GetQueryColumns,
 * while single-row and rule calls borrow a raw connection from the mapper handle. Override, union
 * and permute each build one query, read a page and a total from it and, on request, store its
 * result by running it again inside a transaction, through a driver copied onto that transaction.
 */
#include "common/backend/cache-connector/drivers/abstract_driver.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_check.hpp"
#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/common/functions.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/custom_scheme.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

namespace cache_connector::drivers {

using abstract_sql_builder::Statement;
using tools::platform::fail;
using tools::platform::fail_wrap;

// The error is built on the first call and kept until the program ends, so the returned reference
// stays valid. Initialisation of a local static is thread-safe.
const tools::platform::Error& ErrUnableParseUuid() {
  static const tools::platform::Error e = common::make_shared_error("unable parse string to uuid");
  return e;
}

// Only the form is checked, not the version or variant digits. The length of 36 is 32 hex digits
// plus 4 hyphens, so a form with braces or without hyphens is refused at once.
bool IsUuid(std::string_view text) {
  // The form uuid_parse reads (hex digits of either case, hyphens at 8, 13, 18 and 23), checked in place:
  // every id of a bulk write passes here.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Accepts 1 to 128 bytes. "_a1" passes, while "1st" fails at its first character because a digit
// needs i > 0. The what argument only words the error.
Status CheckName(std::string_view what, std::string_view name) {
  bool ok = !name.empty() && name.size() <= 128;
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    // Explicit ASCII ranges keep the result independent of the locale, and each byte of a
    // multi-byte UTF-8 letter is refused.
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    ok = letter || (i > 0 && c >= '0' && c <= '9');
  }
  if (ok) return {};
  // At most 80 bytes of the refused name are quoted, so a very long input cannot swell the
  // message.
  return fail(
      fmt::format("invalid {} name \"{}\": a name is a letter or underscore followed by letters, digits and "
                  "underscores",
                  what, name.substr(0, 80)));
}

// The stamp, the text and the newline are joined first and written by one fputs call. localtime_r
// fills a local tm, so concurrent callers share no buffer, and the 20 characters of the stamp fit
// its 32 bytes.
void StdLog(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out += line;
  out += '\n';
  std::fputs(out.c_str(), stderr);
}

// Keeps an index on id for as long as this object lives. The engine is used again in the
// destructor, so it must still be alive then.
IdIndexDuring::IdIndexDuring(const Ctx& ctx, EngineHandlersInterface& engine, std::string collection,
                             std::function<void(const tools::platform::Error&)> drop_failed)
    : ctx_(ctx), engine_(engine), collection_(std::move(collection)), drop_failed_(std::move(drop_failed)) {
  // Other dialects stop at the first test and create nothing. A failed creation is not reported:
  // made_ stays false, the pass runs without the index, and the destructor leaves alone an index
  // of that name that was there before.
  made_ = engine_.GetDbDialect() == "postgres" && engine_.CreateIndex(ctx_, collection_, "id").has_value();
}

IdIndexDuring::~IdIndexDuring() {
  if (!made_) return;
  // The pass may have ended with its context; the table is given back as it was all the same.
  if (auto st = engine_.DropIndex(ctx_.without_cancel(), collection_, "id"); !st && drop_failed_)
    drop_failed_(st.error());
}

// Turns a listing with one row per table column into tables. Unknown listing columns are ignored,
// and one that is absent leaves its field as default constructed.
std::vector<common::Table> TablesFromListing(const Rows& rows) {
  // Lower-casing and dropping underscores lets listings differ in spelling: "TABLE_SCHEMA",
  // "table_schema" and "TableSchema" all become "tableschema".
  auto key = [](std::string_view k) {
    std::string out;
    for (char c : k)
      if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::vector<sql_helpers::CustomSchemeTableList> list;
  for (const auto& r : rows) {
    sql_helpers::CustomSchemeTableList e;
    for (const auto& [k, v] : r) {
      const auto n = key(k);
      if (n == "tableschema") e.TableSchema = v.text();
      else if (n == "tablename") e.TableName = v.text();
      else if (n == "columnname") e.ColumnName = v.text();
      else if (n == "datatype") e.DataType = v.text();
    }
    list.push_back(std::move(e));
  }
  return sql_helpers::CustomSchemeToTable(list);
}

namespace {

// Row keys end up as column names in SQL text, so each must pass CheckName. The first bad key ends
// the check, and an empty row passes.
Status check_row_keys(const RowMap& row) {
  for (const auto& [k, _] : row)
    if (auto st = CheckName("column", k); !st) return st;
  return {};
}

// The limit of an override or union page: 0 means 15.
std::uint64_t page_limit(std::uint64_t limit) { return limit == 0 ? 15 : limit; }

// The default paging suffix.
std::string default_paging(const std::string& query, std::uint64_t offset, std::uint64_t limit) {
  // The suffix is appended as text, giving "select * from t limit 15 offset 30", so the query must
  // not end with a semicolon or a limit of its own.
  return fmt::format("{} limit {} offset {}", query, limit, offset);
}

// The separator goes only between parts: an empty list gives an empty string and a single part
// comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// owned_ keeps the connection alive while db_ is the pointer the methods use. db_ is read from
// owned_, so owned_ has to be declared before it in the class.
AbstractDriver::AbstractDriver(std::shared_ptr<ConnectionInterface> db) : owned_(std::move(db)), db_(owned_.get()) {}
// On a transaction owned_ stays empty and the connection is only borrowed, so this driver must not
// be used after the transaction has ended.
AbstractDriver::AbstractDriver(ConnectionInterface& tx) : db_(&tx) {}

// Returns a borrowed handle, or an error that names the operation when the connection has no
// mapper. Callers test it before they use it, so a plain SQL connection gets an error instead of a
// null dereference.
Result<connections::MapperHandle*> AbstractDriver::mapper(std::string_view op) const {
  auto* m = db_->Mapper();
  if (m == nullptr) return fail(fmt::format("{} is available only on the mapper-connection", op));
  return m;
}

// ---- connection and metadata -----------------------------------------------------------------------------

void AbstractDriver::Disconnect() {
  // Closing runs under a context of its own with a time limit, so it does not depend on any
  // caller's context. The method returns nothing, so a failure can only be logged.
  if (auto st = DB().Close(Ctx().with_timeout(kCloseTimeout)); !st)
    StdLog(GetDbDialect() + " disconnect error: " + st.error().what());
}

Result<std::vector<Column>> AbstractDriver::GetQueryColumns(const Ctx& ctx, const std::string& query) {
  return DB().GetQueryColumns(ctx, query);
}

// The query runs only after IsQuerySafe accepts it; otherwise that check's error is returned and
// RawQuery is never reached.
Result<Rows> AbstractDriver::SafeQuery(const Ctx& ctx, const std::string& query) {
  if (auto st = DB().IsQuerySafe(ctx, query); !st) return fail(st.error());
  return DB().RawQuery(ctx, query);
}

// An empty table gives 0, while a table that cannot be read gives an error. swap_in depends on
// that difference.
Result<std::int64_t> AbstractDriver::CollectionCount(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  auto rows = DB().RawQuery(ctx, sql_helpers::CountFromQueryText("select * from " + Quote(collection)));
  if (!rows) return fail(rows.error());
  return connections::ScanCount(*rows);
}

// Every statement of the engines quotes its table, column and index names by this one rule, the dialect's
// own (as the rule queries do): a name keeps its letter case and may be a reserved word.
std::string AbstractDriver::Quote(const std::string& name) { return sql_helpers::QuoteName(DB().SqlDialect(), name); }

// The limit is used as given, so 0 asks for no rows. Override and union turn 0 into 15 before they
// call this, while the permute call passes its limit unchanged.
std::string AbstractDriver::AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) {
  return default_paging(query, offset, limit);
}

std::vector<std::string> AbstractDriver::AggregateFuncsImplemented() {
  return {"SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "DISTINCT", "COUNT_DISTINCT"};
}

// ---- tables and columns ------------------------------------------------------------------------------------

Status AbstractDriver::CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection,
                                                 const std::string& query) {
  if (auto st = CheckName("collection", collection); !st) return st;
  // Only the collection name is checked; the query is placed between the parentheses as it stands,
  // so it must be one select without a semicolon. The new table takes its column names from the
  // select list, which is why the aliases of the override and union queries matter.
  return DB().Exec(ctx, fmt::format("create table {} as ({})", Quote(collection), query));
}

Status AbstractDriver::CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  // A refused name returns before any statement is sent, so the table stays as it was.
  if (auto st = CheckName("column", column.Name); !st) return st;
  return DB().Exec(ctx, fmt::format("ALTER TABLE {}\n\t\tADD COLUMN {} {};", Quote(collection), Quote(column.Name),
                                    GetAliasColumn(column.Type)));
}

Status AbstractDriver::RenameColumn(const Ctx& ctx, const std::string& collection, const std::string& old_name,
                                    const std::string& new_name) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", old_name); !st) return st;
  if (auto st = CheckName("column", new_name); !st) return st;
  return DB().Exec(
      ctx, fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {};", Quote(collection), Quote(old_name), Quote(new_name)));
}

Status AbstractDriver::RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) {
  if (auto st = CheckName("collection", old_name); !st) return st;
  if (auto st = CheckName("collection", new_name); !st) return st;
  auto st = DB().Exec(ctx, fmt::format("alter table {} rename to {}", Quote(old_name), Quote(new_name)));
  // The added prefix shows which step failed when this is called as part of a table swap.
  if (!st) return fail_wrap(st.error(), "RenameTable DB.Exec failed");
  return {};
}

// The index name is derived from both names: collection "names_x" and column "Amount" give
// "idx_names_x_Amount". DropIndex builds the same name again, so the two formats must change
// together.
Status AbstractDriver::CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("CREATE INDEX {} ON {} ({})", Quote(fmt::format("idx_{}_{}", collection, column)),
                                    Quote(collection), Quote(column)));
}

Status AbstractDriver::DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  // The statement names no table, as PostgreSQL and SQLite accept. A dialect that requires ON and
  // the table, such as MariaDB, needs a different text.
  return DB().Exec(ctx, fmt::format("DROP INDEX {}", Quote(fmt::format("idx_{}_{}", collection, column))));
}

Status AbstractDriver::ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  // The mapper is looked up first, so on a connection without one the caller gets that error even
  // when a name is invalid too.
  auto m = mapper("ClearColumn");
  if (!m) return fail(m.error());
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return (*m)->WithConn(ctx,
                        [&](tools::db::Conn& c) { return sql_helpers::MapperClearColumn(ctx, c, collection, column); });
}

// ---- rows ----------------------------------------------------------------------------------------------------

Status AbstractDriver::InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) {
  auto m = mapper("InsertOne");
  if (!m) return fail(m.error());
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = check_row_keys(row); !st) return st;
  // The row is passed on by non-const reference, so callers should not count on it being unchanged
  // afterwards.
  return (*m)->WithConn(ctx, [&](tools::db::Conn& c) { return sql_helpers::MapperInsertOne(ctx, c, collection, row); });
}

Status AbstractDriver::InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) {
  auto m = mapper("InsertMany");
  if (!m) return fail(m.error());
  if (auto st = CheckName("collection", collection); !st) return st;
  // All rows are checked before the first is written, so a bad key in the last row stops the call
  // with nothing inserted.
  for (const auto& r : rows)
    if (auto st = check_row_keys(r); !st) return st;
  // An empty batch succeeds without taking a connection, but only after the mapper and the
  // collection name have been checked.
  if (rows.empty()) return {};
  return (*m)->WithConn(ctx,
                        [&](tools::db::Conn& c) { return sql_helpers::MapperInsertMany(ctx, c, collection, rows); });
}

Status AbstractDriver::UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id,
                                 const RowMap& row) {
  // A malformed id is refused before any database work, with the same error in UpdateOne, FindOne
  // and DeleteOne.
  if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  auto m = mapper("UpdateOne");
  if (!m) return fail(m.error());
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = check_row_keys(row); !st) return st;
  return (*m)->WithConn(ctx,
                        [&](tools::db::Conn& c) { return sql_helpers::MapperUpdateOne(ctx, c, collection, id, row); });
}

Result<RowMap> AbstractDriver::FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) {
  if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  auto m = mapper("FindOne");
  if (!m) return fail(m.error());
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  // The callback can return only a Status, so the row leaves through this captured variable, which
  // is returned only when that status is a success.
  RowMap out;
  auto st = (*m)->WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    auto r = sql_helpers::MapperFindOne(ctx, c, collection, id);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Status AbstractDriver::DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) {
  if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  auto m = mapper("DeleteOne");
  if (!m) return fail(m.error());
  if (auto st = CheckName("collection", collection); !st) return st;
  return (*m)->WithConn(ctx, [&](tools::db::Conn& c) { return sql_helpers::MapperDeleteOne(ctx, c, collection, id); });
}

// ids[i] belongs to rows[i], so the sizes must match: 2 ids with 3 rows fail as "UpdateMany: 2 ids
// for 3 rows". Everything is checked before any SQL is built, so one bad id or column name rejects
// the whole batch.
Status AbstractDriver::check_update_many(const std::string& collection, const std::vector<std::string>& ids,
                                         const std::vector<ColumnValues>& rows) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (ids.size() != rows.size()) return fail(fmt::format("UpdateMany: {} ids for {} rows", ids.size(), rows.size()));
  for (const auto& id : ids)
    if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  for (const auto& r : rows)
    for (const auto& [col, _] : r)
      if (auto st = CheckName("column", col.Name); !st) return st;
  return {};
}

// An engine that does not override this answers with ErrMethodNotSupport at run time. The two
// conversion defaults below do the same, and none of them reads its arguments.
Status EngineHandlersInterface::UpdateManyByKey(const Ctx&, const std::string&, const std::vector<std::int64_t>&,
                                                const std::vector<std::string>&, const std::vector<ColumnValues>&) {
  return fail(common::ErrMethodNotSupport());
}

Result<std::optional<std::int64_t>> EngineHandlersInterface::ConvertPageByKey(const Ctx&, const std::string&,
                                                                              const std::string&, const std::string&,
                                                                              std::int64_t, std::int64_t,
                                                                              const ValueConversion&) {
  return fail(common::ErrMethodNotSupport());
}

Result<EngineHandlersInterface::ConvertedBlocks> EngineHandlersInterface::ConvertBlocks(const Ctx&, const std::string&,
                                                                                        const std::string&,
                                                                                        const std::string&, ColumnType,
                                                                                        ColumnType, std::int64_t,
                                                                                        std::int64_t) {
  return fail(common::ErrMethodNotSupport());
}

namespace {

// The default writer: every Insert is one InsertTable call of the engine, committed as it returns.
class CallByCallInsert final : public BulkInsert {
 public:
  // The engine is kept by reference, so it must outlive the writer.
  CallByCallInsert(EngineHandlersInterface& engine, std::string collection)
      : engine_(engine), collection_(std::move(collection)) {}
  Status Insert(const Ctx& ctx, RowTable& table) override { return engine_.InsertTable(ctx, collection_, table); }
  Status Commit(const Ctx&) override { return {}; }
  // Nothing is held back between calls, so there is nothing to undo here: rows from an Insert that
  // has succeeded stay in the collection.
  Status Rollback(const Ctx&) override { return {}; }

 private:
  EngineHandlersInterface& engine_;
  std::string collection_;
};

}  // namespace

Result<std::unique_ptr<BulkInsert>> EngineHandlersInterface::OpenBulkInsert(const Ctx&, const std::string& collection) {
  // The name is checked when the writer is opened, so a bad one fails here and not at the first
  // Insert.
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  return std::unique_ptr<BulkInsert>(std::make_unique<CallByCallInsert>(*this, collection));
}

Status AbstractDriver::UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                                  const std::vector<ColumnValues>& rows) {
  if (auto st = check_update_many(collection, ids, rows); !st) return st;
  // Ids and values are bound ("?" marks, turned into the connection's placeholders by Exec).
  auto d = DB().SqlDialect();
  // d is a copy, so changing its placeholder leaves the connection's own dialect as it was. The
  // bound values in q->args must stay in the order of the marks in q->sql.
  d.placeholder = abstract_sql_builder::Placeholder::Question;
  auto q = sql_helpers::UpdateManyQuery(d, collection, ids, rows);
  if (!q) return fail(q.error());
  return DB().Exec(ctx, q->sql, q->args);
}

// ---- rule queries ----------------------------------------------------------------------------------------------

Status AbstractDriver::check_rule_names(const Ctx& ctx, const RuleGroup& rules) const {
  // Collects the real columns of each table the rules mention, then lets CheckRuleNames compare
  // the rules with them. This costs one metadata query per distinct table, before the rule
  // statement itself is built.
  abstract_sql_builder::KnownColumns known;
  // The set removes repeats, so a table used by several rules or joins is looked up once.
  std::set<std::vector<std::string>> tables;
  for (const auto& r : rules) {
    tables.insert(r.TableName);
    if (r.JoinTable) tables.insert(*r.JoinTable);
  }
  const auto& d = DB().SqlDialect();
  for (const auto& t : tables) {
    // path is the plain key used for known and for messages, and quoted is the SQL form. On
    // PostgreSQL {"public", "t"} gives public.t and "public"."t"; empty parts are skipped, so {"",
    // "t"} gives just t.
    std::string path, quoted;
    for (const auto& p : t) {
      if (p.empty()) continue;
      if (!path.empty()) {
        path += '.';
        quoted += '.';
      }
      path += p;
      quoted += abstract_sql_builder::quote_ident(p, d);
    }
    auto cols = DB().GetQueryColumns(ctx, "select * from " + quoted);
    // Whatever makes the lookup fail is reported as an unknown table, with the underlying error
    // wrapped inside.
    if (!cols) return fail_wrap(cols.error(), fmt::format("unknown table {}", path));
    auto& set = known[path];
    for (const auto& c : *cols) set.insert(c.Name);
  }
  return abstract_sql_builder::CheckRuleNames(rules, known);
}

// Name check, build and render failures share the "MapperBuild failed" prefix, while errors from
// running the statement say "Scan failed". The prefix therefore tells whether the rule statement
// had got as far as the database step.
Result<Rows> AbstractDriver::Aggregate(const Ctx& ctx, const RuleGroup& rules) {
  auto m = mapper("Aggregate");
  if (!m) return fail(m.error());
  if (auto st = check_rule_names(ctx, rules); !st)
    return fail_wrap(st.error(), "AbstractDriver Aggregate MapperBuild failed");
  auto built = sqlBuildHolder().MapperBuild(Statement(DB().SqlDialect()), rules);
  if (!built) return fail_wrap(built.error(), "AbstractDriver Aggregate MapperBuild failed");
  auto q = built->render();
  if (!q) return fail_wrap(q.error(), "AbstractDriver Aggregate MapperBuild failed");
  Rows out;
  auto st = (*m)->WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    tools::db::Params params;
    // The parameters follow the order of q->args, which must match the placeholders in the
    // rendered text.
    for (const auto& a : q->args) params.push_back(sql_helpers::ToDbValue(a));
    auto rs = c.query_native(ctx, q->sql, params);
    if (!rs) return fail(rs.error());
    // The result is converted to Rows while the connection is still held, so nothing returned to
    // the caller depends on it.
    out = connections::mapper_connection::ToRows(*rs);
    return {};
  });
  if (!st) return fail_wrap(st.error(), "AbstractDriver Aggregate Scan failed");
  return out;
}

Result<std::int64_t> AbstractDriver::Count(const Ctx& ctx, const RuleGroup& rules) {
  auto m = mapper("Count");
  if (!m) return fail(m.error());
  if (auto st = check_rule_names(ctx, rules); !st) return fail(st.error());
  // Follows the same path as Aggregate, but with the count form of the statement and without
  // prefixes on the errors.
  auto built = sqlBuildHolder().MapperBuildCount(Statement(DB().SqlDialect()), rules);
  if (!built) return fail(built.error());
  auto q = built->render();
  if (!q) return fail(q.error());
  std::int64_t n = 0;
  auto st = (*m)->WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    tools::db::Params params;
    for (const auto& a : q->args) params.push_back(sql_helpers::ToDbValue(a));
    auto rs = c.query_native(ctx, q->sql, params);
    if (!rs) return fail(rs.error());
    // A result that cannot be read as a count fails inside the callback and so reaches the caller
    // through st, never as a count of 0.
    auto count = connections::ScanCount(connections::mapper_connection::ToRows(*rs));
    if (!count) return fail(count.error());
    n = *count;
    return {};
  });
  if (!st) return fail(st.error());
  return n;
}

// ---- transactional replacements ---------------------------------------------------------------------------------

namespace {

// Puts replacement in the place of collection. Where DDL runs inside the transaction (PostgreSQL, SQLite) the
// old table is dropped and the new one renamed, all or nothing. Elsewhere each statement commits at once
// (MariaDB's DDL, ClickHouse): the old table steps aside under a name of its own before the new one takes its
// name, and goes only after that, so a failure at any step leaves the old table whole under its name.
Status swap_in(const Ctx& ctx, EngineHandlersInterface& e, const std::string& collection,
               const std::string& replacement) {
  const std::string dialect = e.GetDbDialect();
  // The last test asks whether the count failed, not whether it is zero: an existing empty table
  // counts as 0 successfully and still takes the longer way below.
  if (dialect == "postgres" || dialect == "sqlite" || !e.CollectionCount(ctx, collection)) {
    // A transaction, or no old table to keep.
    if (auto st = e.Drop(ctx, collection); !st) return st;
    return e.RenameTable(ctx, replacement, collection);
  }
  // For collection "c" and replacement "c_new" the steps are c to c_old, c_new to c, then drop
  // c_old. The first drop below normally finds no such table, so Drop has to succeed on a missing
  // one.
  const std::string aside = collection + "_old";
  // An aside table beside a current one is what a swap left whose last drop failed.
  if (auto st = e.Drop(ctx, aside); !st) return st;
  if (auto st = e.RenameTable(ctx, collection, aside); !st) return st;
  if (auto st = e.RenameTable(ctx, replacement, collection); !st) {
    // The rename may have failed because ctx was cancelled, so the way back ignores cancellation
    // but has its own time limit. The caller gets the first error; a failed way back is only
    // logged.
    if (auto back = e.RenameTable(ctx.without_cancel().with_timeout(kCloseTimeout), aside, collection); !back)
      StdLog(fmt::format("cache swap of {}: the old table stays as {}: {}", collection, aside, back.error().what()));
    return st;
  }
  // The new table already has its name here, so a failed drop is logged and the swap still
  // succeeds. The next swap of this collection removes the leftover first.
  if (auto st = e.Drop(ctx, aside); !st)
    StdLog(fmt::format("cache swap of {}: the old table {} is left: {}", collection, aside, st.error().what()));
  return {};
}

}  // namespace

Status AbstractDriver::ReplaceCollectionByQuery(const Ctx& ctx, const std::string& collection,
                                                const std::string& query) {
  if (auto st = CheckName("collection", collection); !st) return st;
  return DB().Transaction(ctx, [&](ConnectionInterface& tx) -> Status {
    // All statements must go through this copy, which is bound to tx; calls on the outer driver
    // would use its own connection instead.
    auto copy = CopyWithTx(tx);
    if (!copy) return fail(copy.error());
    // The query may read the collection it replaces, because the result is first stored under the
    // temporary name while the old table is still there. The suffix counts towards the 128-byte
    // limit of CheckName: a name of 125 bytes becomes 129 and is refused.
    const std::string tmp = collection + "_new";
    if (auto st = (*copy)->CreateCollectionFromQuery(ctx, tmp, query); !st) return st;
    return swap_in(ctx, **copy, collection, tmp);
  });
}

Status AbstractDriver::ReplaceCollectionByCollection(const Ctx& ctx, const std::string& old_collection,
                                                     const std::string& new_collection) {
  if (auto st = CheckName("collection", old_collection); !st) return st;
  if (auto st = CheckName("collection", new_collection); !st) return st;
  return DB().Transaction(ctx, [&](ConnectionInterface& tx) -> Status {
    auto copy = CopyWithTx(tx);
    if (!copy) return fail(copy.error());
    // The new collection is renamed, not copied, so after success it no longer exists under its
    // former name.
    return swap_in(ctx, **copy, old_collection, new_collection);
  });
}

// A replacement's second table goes once the first holds the new rows: a failed drop leaves it over (logged)
// and is no failure of the replacement, which has taken place.
static void drop_consumed(const Ctx& ctx, EngineHandlersInterface& e, const std::string& second) {
  if (auto st = e.Drop(ctx, second); !st)
    StdLog(fmt::format("cache replacement: the consumed table {} is left: {}", second, st.error().what()));
}

// ---- override, union and permute ----------------------------------------------------------------------------------

Status AbstractDriver::ValidateOverride(const std::vector<Column>&, const std::vector<Column>&,
                                        const std::vector<std::vector<int>>&) {
  // The default accepts any pairing. OverriddenCollection calls this after permuting the second
  // table's columns and before building SQL, so an engine can refuse a pairing at that point.
  return {};
}

// selects and aliases are parallel lists of equal length, with the id at position 0. Rows are
// paired by position through row_idx, and the full outer join keeps the extra rows of the longer
// table: 3 rows against 5 are joined into 5.
std::string AbstractDriver::GetOverrideQuery(const std::string& first, const std::string& second,
                                             const std::vector<std::string>& selects,
                                             const std::vector<std::string>& aliases) {
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i < selects.size(); ++i) pairs.push_back(fmt::format("{} as {}", selects[i], aliases[i]));
  // The id is left out of the filter, so a joined row is kept only if at least one selected data
  // column is not null. The test for an empty list avoids stepping past its end.
  const std::vector<std::string> data(selects.begin() + (selects.empty() ? 0 : 1), selects.end());
  return fmt::format(
      "select {} from \n\t\t(select d.*, row_number() over (ORDER BY (SELECT NULL)) as row_idx from {} d order by "
      "row_idx) first \n\t\tfull outer join\n\t\t(select d.*, row_number() over (ORDER BY (SELECT NULL)) as row_idx "
      "from {} d order by row_idx) second \n\t\ton first.row_idx = second.row_idx\n\t\twhere {} is not null",
      join(pairs, ", "), Quote(first), Quote(second), join(data, " is not null or "));
}

namespace {

// Returns the columns in table order. The callers treat the first one as the id and strip it by
// position.
Result<std::vector<Column>> collection_columns(const Ctx& ctx, ConnectionInterface& db, const std::string& collection) {
  return db.GetQueryColumns(ctx, "select * from " + sql_helpers::QuoteName(db.SqlDialect(), collection));
}

}  // namespace

Result<Page> AbstractDriver::OverriddenCollection(const Ctx& ctx, const std::string& first, const std::string& second,
                                                  const std::map<int, int>& cols_to_override,
                                                  const OverrideParams& params) {
  if (auto st = CheckName("collection", first); !st) return fail(st.error());
  if (auto st = CheckName("collection", second); !st) return fail(st.error());
  const std::uint64_t limit = page_limit(params.Limit);
  auto first_cols = collection_columns(ctx, DB(), first);
  if (!first_cols) return fail(first_cols.error());
  // Fewer than two columns means there is no data column beside the id.
  if (first_cols->size() < 2) return fail("OverriddenCollection: Got empty columns");
  auto second_cols = collection_columns(ctx, DB(), second);
  if (!second_cols) return fail(second_cols.error());
  if (second_cols->size() < 2) return fail("OverriddenCollection: Got empty columns");
  const std::vector<Column> first_data(first_cols->begin() + 1, first_cols->end());
  auto second_data =
      common::PermutedColumns(std::vector<Column>(second_cols->begin() + 1, second_cols->end()), params.PermuteList);
  if (!second_data) return fail(second_data.error());
  if (auto st = ValidateOverride(first_data, *second_data, params.PermuteList); !st) return fail(st.error());
  std::vector<std::string> selects, aliases;
  for (const auto& c : first_data) {
    selects.push_back("first." + Quote(c.Name));
    aliases.push_back(Quote(c.Name));
  }
  // Keys index the first table's data columns and values index the second's after the permutation,
  // both from 0 without the id. An entry 0 to 2 reads the second's third data column but keeps the
  // alias of the first's column 0.
  for (const auto& [i, j] : cols_to_override) {
    // The negative tests come before the casts, since a negative int would turn into a huge
    // size_t.
    if (i < 0 || static_cast<std::size_t>(i) >= first_data.size() || j < 0 ||
        static_cast<std::size_t>(j) >= second_data->size())
      return fail("OverriddenCollection: colsToOverride idx more then len of columns");
    selects[static_cast<std::size_t>(i)] = "second." + Quote((*second_data)[static_cast<std::size_t>(j)].Name);
  }
  auto first_count = AbstractDriver::CollectionCount(ctx, first);  // direct call: CollectionCount of the helpers
  if (!first_count) return fail(first_count.error());
  auto second_count = AbstractDriver::CollectionCount(ctx, second);  // direct call
  if (!second_count) return fail(second_count.error());
  // The id must come from a side that has a row for each result row. With 3 rows against 5, the
  // last two have no first.id, so second is used. When all columns are overridden, the filter
  // keeps only rows with data from the second table, so its ids are used even if the first is
  // longer.
  const bool ids_from_first = *first_count >= *second_count && cols_to_override.size() != first_data.size();
  // The id goes in last but at the front of both lists, because GetOverrideQuery leaves position 0
  // out of its null filter.
  selects.insert(selects.begin(), (ids_from_first ? "first." : "second.") + Quote("id"));
  aliases.insert(aliases.begin(), Quote("id"));
  const std::string query = GetOverrideQuery(first, second, selects, aliases);
  auto page = AbstractDriver::SafeQuery(ctx, AddOffsetLimit(query, params.Offset, limit));  // direct call
  if (!page) return fail(page.error());
  // The total comes from the query without paging, so it counts all result rows and not just the
  // page.
  auto total = DB().RawQuery(ctx, sql_helpers::CountFromQueryText(query));
  if (!total) return fail(total.error());
  auto n = connections::ScanCount(*total);
  if (!n) return fail(n.error());
  // Page and total are read before this point because the replacement changes the first table and
  // then drops the second, and the query reads both.
  if (params.Replace) {
    if (auto st = ReplaceCollectionByQuery(ctx, first, query); !st) return fail(st.error());
    drop_consumed(ctx, *this, second);
  }
  return Page{std::move(*page), *n};
}

Result<Page> AbstractDriver::UnionCollections(const Ctx& ctx, const std::string& first, const std::string& second,
                                              const UnionParams& params) {
  if (auto st = CheckName("collection", first); !st) return fail(st.error());
  if (auto st = CheckName("collection", second); !st) return fail(st.error());
  const std::uint64_t limit = page_limit(params.Limit);
  auto second_cols = collection_columns(ctx, DB(), second);
  if (!second_cols) return fail(second_cols.error());
  if (second_cols->size() < 2) return fail("getUnionCollections: Got empty columns");
  auto first_cols = collection_columns(ctx, DB(), first);
  if (!first_cols) return fail(first_cols.error());
  if (first_cols->size() < 2) return fail("getUnionCollections: Got empty columns");
  // Both sizes include the id, so equal sizes mean equal numbers of data columns.
  if (first_cols->size() != second_cols->size())
    return fail("getUnionCollections: len of collection's column should be same");
  auto second_data =
      common::PermutedColumns(std::vector<Column>(second_cols->begin() + 1, second_cols->end()), params.PermuteList);
  if (!second_data) return fail(second_data.error());
  // The union's columns get names of their own (union_0, ...): a store that resolves a select list's
  // aliases inside the same list (ClickHouse) would otherwise read "col_2 as col_0, col_0 as col_1" wrongly.
  std::vector<std::string> inner, outer;
  // Counting from 1 skips the first table's id, while second_data has already lost its own, hence
  // i - 1. First (id, a, b) and second (id, x, y) give "x as union_0, y as union_1" inside and
  // "union_0 as a, union_1 as b" outside, identifiers quoted.
  for (std::size_t i = 1; i < first_cols->size(); ++i) {
    inner.push_back(fmt::format("{} as union_{}", Quote((*second_data)[i - 1].Name), i - 1));
    outer.push_back(fmt::format("union_{} as {}", i - 1, Quote((*first_cols)[i].Name)));
  }
  // A union matches columns by position and takes its names from the first branch, so the renamed
  // second table must come first and the other table's "select *" must start with its id. "union
  // all" keeps duplicates: 3 and 2 rows give a total of 5.
  const std::string query =
      fmt::format("select id, {} from (select id, {} from {}\n\t\tunion all\n\t\tselect * from {}) as uq",
                  join(outer, ", "), join(inner, ", "), Quote(second), Quote(first));
  auto page = AbstractDriver::SafeQuery(ctx, AddOffsetLimit(query, params.Offset, limit));  // direct call
  if (!page) return fail(page.error());
  auto total = DB().RawQuery(ctx, sql_helpers::CountFromQueryText(query));
  if (!total) return fail(total.error());
  auto n = connections::ScanCount(*total);
  if (!n) return fail(n.error());
  // The stored table has the first table's column names, since the outer select restores them, and
  // the second table is dropped only after its rows are stored.
  if (params.Replace) {
    if (auto st = ReplaceCollectionByQuery(ctx, first, query); !st) return fail(st.error());
    drop_consumed(ctx, *this, second);
  }
  return Page{std::move(*page), *n};
}

Result<Page> AbstractDriver::ReplaceCollectionByCollectionWithPermute(const Ctx& ctx, const std::string& collection,
                                                                      const std::string& new_collection,
                                                                      const std::vector<std::vector<int>>& permute,
                                                                      bool replace, std::uint64_t offset,
                                                                      std::uint64_t limit) {
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  if (auto st = CheckName("collection", new_collection); !st) return fail(st.error());
  auto cols = collection_columns(ctx, DB(), new_collection);
  if (!cols) return fail(cols.error());
  if (cols->empty()) return fail("ReplaceCollectionByCollectionWithPermute: newCollection len columns < 1");
  auto data = common::PermutedColumns(std::vector<Column>(cols->begin() + 1, cols->end()), permute);
  if (!data) return fail(data.error());
  std::vector<std::string> list;
  // Columns are renamed by their place after the permutation: data columns in the order (y, x)
  // become y as col_0 and x as col_1, with the source names quoted.
  for (std::size_t i = 0; i < data->size(); ++i) list.push_back(fmt::format("{} as col_{}", Quote((*data)[i].Name), i));
  const std::string query = fmt::format("select id, {} from {}", join(list, ", "), Quote(new_collection));
  auto page = AbstractDriver::SafeQuery(ctx, AddOffsetLimit(query, offset, limit));  // the dialect's paging
  if (!page) return fail(page.error());
  auto total = DB().RawQuery(ctx, sql_helpers::CountFromQueryText(query));
  if (!total) return fail(total.error());
  auto n = connections::ScanCount(*total);
  if (!n) return fail(n.error());
  // Without replace the call only reads, so it serves as a preview. The collection to be replaced
  // is not part of the query: columns, page and total come from new_collection alone.
  if (replace) {
    if (auto st = AbstractDriver::ReplaceCollectionByQuery(ctx, collection, query); !st)
      return fail(st.error());  // direct
    drop_consumed(ctx, *this, new_collection);
  }
  return Page{std::move(*page), *n};
}

}  // namespace cache_connector::drivers
