#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

namespace cache_connector::connections::mapper_connection {

using abstract_sql_builder::Dialect;
using tools::platform::fail;

namespace {

Dialect dialect_of(tools::db::Dialect d) {
  switch (d) {
    case tools::db::Dialect::Postgres: return Dialect::postgres();
    case tools::db::Dialect::Mysql: return Dialect::mysql();
    case tools::db::Dialect::Sqlite: break;
  }
  return Dialect::sqlite();
}

bool text_escapes(const Dialect& d) { return d.literals != abstract_sql_builder::Literals::Standard; }

}  // namespace

Rows ToRows(const tools::db::QueryResult& rs) {
  Rows out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    RowMap m;
    for (std::size_t i = 0; i < rs.columns->size(); ++i) m[(*rs.columns)[i].name] = sql_helpers::FromDbValue(row[i]);
    out.push_back(std::move(m));
  }
  return out;
}

Connection::Connection(std::shared_ptr<tools::db::Pool> pool)
    : pool_(std::move(pool)), dialect_(dialect_of(pool_->dialect())) {}

Connection::Connection(tools::db::Conn& tx_conn) : tx_(&tx_conn), dialect_(dialect_of(tx_conn.dialect())) {}

Status Connection::WithConn(const Ctx& ctx, const std::function<Status(tools::db::Conn&)>& fn) {
  if (auto st = ctx.check(); !st) return st;
  if (tx_ != nullptr) return fn(*tx_);
  if (closed_) return fail("mapper connection is closed");
  auto c = pool_->acquire(ctx);
  if (!c) return fail(c.error());
  return fn(**c);
}

Status Connection::Close(const Ctx&) {
  if (tx_ != nullptr) return fail("Dont close transaction connection");
  closed_ = true;  // pooled connections close when the last engine copy lets the pool go
  return {};
}

Status Connection::Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args) {
  if (auto st = CheckSingleStatement(sql, text_escapes(dialect_)); !st) return st;
  abstract_sql_builder::SqlPart part{std::string(sql), args};
  auto q = abstract_sql_builder::bind_part(part, dialect_.placeholder);
  if (!q) return fail(q.error());
  return WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    tools::db::Params params;
    params.reserve(q->args.size());
    for (const auto& a : q->args) params.push_back(sql_helpers::ToDbValue(a));
    auto r = c.query_native(ctx, q->sql, params);
    if (!r) return fail(r.error());
    return {};
  });
}

Result<std::vector<Column>> Connection::GetQueryColumns(const Ctx& ctx, std::string_view query) {
  if (auto st = CheckSingleStatement(query, text_escapes(dialect_)); !st) return fail(st.error());
  std::vector<Column> out;
  auto st = WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    auto cols = sql_helpers::GetColumnsByQuery(ctx, c, query);
    if (!cols) return fail(cols.error());
    out = std::move(*cols);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Status Connection::IsQuerySafe(const Ctx& ctx, std::string_view query) {
  if (auto st = CheckSingleStatement(query, text_escapes(dialect_)); !st) return st;
  return WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    auto r = c.query_native(ctx, sql_helpers::ColumnsByQueryText(query));
    if (!r) return fail(r.error());
    return {};
  });
}

Result<Rows> Connection::RawQuery(const Ctx& ctx, std::string_view query) {
  if (auto st = CheckSingleStatement(query, text_escapes(dialect_)); !st) return fail(st.error());
  Rows out;
  auto st = WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    auto rs = c.query_native(ctx, query);
    if (!rs) return fail(rs.error());
    out = ToRows(*rs);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Status Connection::Transaction(const Ctx& ctx, const std::function<Status(ConnectionInterface&)>& handler) {
  if (tx_ != nullptr) return fail("mapper connection does not support nested transactions");
  if (closed_) return fail("mapper connection is closed");
  return pool_->transaction(ctx, [&](tools::db::Conn& c) -> Status {
    Connection bound(c);
    return handler(bound);
  });
}

}  // namespace cache_connector::connections::mapper_connection
