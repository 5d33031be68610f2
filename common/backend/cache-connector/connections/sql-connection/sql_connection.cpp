#include "common/backend/cache-connector/connections/sql-connection/sql_connection.hpp"

#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/detect_base_type.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

namespace cache_connector::connections::sql_connection {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

bool text_escapes(const abstract_sql_builder::Dialect& d) {
  return d.literals != abstract_sql_builder::Literals::Standard;
}

// The base type of an ODBC column by the type of value the client delivers for it.
common::ColumnType odbc_base_type(const tools::db::Column& c) {
  const auto& t = c.db_type;
  if (t == "BIT") return common::ColumnType::Boolean;
  if (t == "SMALLINT" || t == "INTEGER" || t == "TINYINT" || t == "BIGINT" || t == "REAL" || t == "FLOAT" ||
      t == "DOUBLE" || t == "DECIMAL" || t == "NUMERIC")
    return common::ColumnType::Number;
  if (t == "TIMESTAMP" || t == "DATE") return common::ColumnType::DateTime;
  return common::ColumnType::Text;
}

}  // namespace

Connection::Connection(std::shared_ptr<tools::db::odbc::OdbcPool> pool, abstract_sql_builder::Dialect dialect,
                       std::shared_ptr<tools::db::SqlLogger> logger)
    : pool_(std::move(pool)), dialect_(std::move(dialect)), logger_(std::move(logger)) {
  dialect_.placeholder = abstract_sql_builder::Placeholder::Question;
}

Connection::Connection(tools::db::odbc::OdbcConn& tx, abstract_sql_builder::Dialect dialect,
                       std::shared_ptr<tools::db::SqlLogger> logger)
    : tx_(&tx), dialect_(std::move(dialect)), logger_(std::move(logger)) {
  dialect_.placeholder = abstract_sql_builder::Placeholder::Question;
}

void Connection::trace(std::string_view sql, std::size_t params, std::chrono::steady_clock::time_point start,
                       std::optional<int64_t> rows, const tools::platform::Error* error) const {
  if (!logger_) return;
  tools::db::SqlTrace t;
  t.begin = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - start);
  t.elapsed = std::chrono::steady_clock::now() - start;
  t.sql = sql;
  t.param_count = params;
  t.rows = rows;
  t.error = error;
  logger_->trace(t);
}

template <class F>
auto Connection::with_conn(F&& f) -> decltype(f(std::declval<tools::db::odbc::OdbcConn&>())) {
  if (tx_ != nullptr) return f(*tx_);
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  return f(**lease);
}

Status Connection::Close(const Ctx&) {
  if (tx_ != nullptr) return fail("Dont close transaction connection");
  pool_->close();
  return {};
}

Status Connection::Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args) {
  if (auto st = CheckSingleStatement(sql, text_escapes(dialect_)); !st) return st;
  auto q = abstract_sql_builder::bind_part(abstract_sql_builder::SqlPart{std::string(sql), args},
                                           abstract_sql_builder::Placeholder::Question);
  if (!q) return fail(q.error());
  tools::db::odbc::Params params;
  for (const auto& a : q->args) params.push_back(sql_helpers::ToDbValue(a));
  const auto start = std::chrono::steady_clock::now();
  return with_conn([&](tools::db::odbc::OdbcConn& c) -> Status {
    auto n = c.exec(ctx, q->sql, params);
    trace(q->sql, params.size(), start, n ? std::optional<int64_t>(*n) : std::nullopt, n ? nullptr : &n.error());
    if (!n) return fail(n.error());
    return {};
  });
}

Result<std::vector<Column>> Connection::GetQueryColumns(const Ctx& ctx, std::string_view query) {
  if (auto st = CheckSingleStatement(query, text_escapes(dialect_)); !st) return fail(st.error());
  return with_conn([&](tools::db::odbc::OdbcConn& c) -> Result<std::vector<Column>> {
    auto rs = c.query(ctx, sql_helpers::ColumnsByQueryText(query));
    if (!rs) return fail(rs.error());
    std::vector<Column> out;
    for (const auto& col : *rs->columns) out.push_back({col.name, odbc_base_type(col)});
    return out;
  });
}

Status Connection::IsQuerySafe(const Ctx& ctx, std::string_view query) {
  if (auto st = CheckSingleStatement(query, text_escapes(dialect_)); !st) return st;
  // The statement handle is freed when the call returns.
  return with_conn([&](tools::db::odbc::OdbcConn& c) -> Status {
    auto rs = c.exec(ctx, query);
    if (!rs) return fail(rs.error());
    return {};
  });
}

Result<Rows> Connection::RawQuery(const Ctx& ctx, std::string_view query) {
  auto rs = Query(ctx, query);
  if (!rs) return fail(rs.error());
  return mapper_connection::ToRows(*rs);
}

Result<tools::db::QueryResult> Connection::Query(const Ctx& ctx, std::string_view query) {
  return Query(ctx, query, {});
}

Result<tools::db::QueryResult> Connection::Query(const Ctx& ctx, std::string_view query,
                                                 const std::vector<common::Value>& args) {
  if (auto st = CheckSingleStatement(query, text_escapes(dialect_)); !st) return fail(st.error());
  std::string sql(query);
  tools::db::odbc::Params params;
  if (!args.empty()) {
    auto q = abstract_sql_builder::bind_part(abstract_sql_builder::SqlPart{std::string(query), args},
                                             abstract_sql_builder::Placeholder::Question, text_escapes(dialect_));
    if (!q) return fail(q.error());
    sql = std::move(q->sql);
    for (const auto& a : q->args) params.push_back(sql_helpers::ToDbValue(a));
  }
  const auto start = std::chrono::steady_clock::now();
  return with_conn([&](tools::db::odbc::OdbcConn& c) -> Result<tools::db::QueryResult> {
    auto rs = c.query(ctx, sql, params);
    trace(sql, params.size(), start, rs ? std::optional<int64_t>(static_cast<int64_t>(rs->size())) : std::nullopt,
          rs ? nullptr : &rs.error());
    return rs;
  });
}

Status Connection::Transaction(const Ctx&, const std::function<Status(ConnectionInterface&)>& handler) {
  if (tx_ != nullptr) return fail("the ODBC client does not support nested transactions");
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  if (auto st = (*lease)->begin(); !st) return st;
  Connection bound(**lease, dialect_, logger_);
  auto st = handler(bound);
  if (!st) {
    if (auto rb = (*lease)->rollback(); !rb) return fail_wrap(st.error(), rb.error().what());
    return st;
  }
  return (*lease)->commit();
}

}  // namespace cache_connector::connections::sql_connection
