#include "common/backend/cache-connector/connections/pgwire-connection/pgwire_connection.hpp"

#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/detect_base_type.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

namespace cache_connector::connections::pgwire_connection {

using tools::platform::fail;

namespace {

Status exec_on(const Ctx& ctx, tools::db::Conn& c, std::string_view sql, const std::vector<common::Value>& args) {
  if (auto st = CheckSingleStatement(sql, false); !st) return st;
  auto q = abstract_sql_builder::bind_part({std::string(sql), args}, abstract_sql_builder::Placeholder::Dollar);
  if (!q) return fail(q.error());
  tools::db::Params params;
  for (const auto& a : q->args) params.push_back(sql_helpers::ToDbValue(a));
  auto r = c.query_native(ctx, q->sql, params);
  if (!r) return fail(r.error());
  return {};
}

Result<Rows> query_on(const Ctx& ctx, tools::db::Conn& c, std::string_view sql) {
  if (auto st = CheckSingleStatement(sql, false); !st) return fail(st.error());
  auto rs = c.query_native(ctx, sql);
  if (!rs) return fail(rs.error());
  return mapper_connection::ToRows(*rs);
}

Result<std::vector<Column>> columns_on(const Ctx& ctx, tools::db::Conn& c, std::string_view query) {
  if (auto st = CheckSingleStatement(query, false); !st) return fail(st.error());
  auto rs = c.query_native(ctx, sql_helpers::ColumnsByQueryText(query));
  if (!rs) return fail(rs.error());
  std::vector<Column> out;
  for (const auto& col : *rs->columns)
    out.push_back(
        {col.name, col.db_type.empty() ? common::ColumnType::Text : sql_helpers::DetectBaseType(col.db_type)});
  return out;
}

}  // namespace

// The transaction-bound connection: runs on the transaction's connection under the lock its Transaction holds.
class Connection::Tx final : public ConnectionInterface {
 public:
  explicit Tx(tools::db::Conn& c) : c_(c) {}
  Status Close(const Ctx&) override { return fail("Dont close transaction connection"); }
  Status Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args) override {
    return exec_on(ctx, c_, sql, args);
  }
  Result<std::vector<Column>> GetQueryColumns(const Ctx&, std::string_view) override { return fail("Not implemented"); }
  Status IsQuerySafe(const Ctx& ctx, std::string_view query) override {
    auto r = query_on(ctx, c_, sql_helpers::ColumnsByQueryText(query));
    if (!r) return fail(r.error());
    return {};
  }
  Result<Rows> RawQuery(const Ctx& ctx, std::string_view query) override { return query_on(ctx, c_, query); }
  Status Transaction(const Ctx&, const std::function<Status(ConnectionInterface&)>&) override {
    return fail("the wire-protocol client does not support nested transactions");
  }
  const abstract_sql_builder::Dialect& SqlDialect() const override { return dialect_; }

 private:
  tools::db::Conn& c_;
  abstract_sql_builder::Dialect dialect_ = abstract_sql_builder::Dialect::postgres();
};

Connection::Connection(std::unique_ptr<tools::db::postgres::PgConn> conn) : conn_(std::move(conn)) {}

Status Connection::Close(const Ctx&) {
  std::lock_guard lock(mu_);
  conn_.reset();  // closing a broken connection is no error either
  return {};
}

Status Connection::Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args) {
  if (auto st = ctx.check(); !st) return st;
  std::lock_guard lock(mu_);
  if (!conn_) return fail("pgwire connection is closed");
  return exec_on(ctx, *conn_, sql, args);
}

Result<std::vector<Column>> Connection::GetQueryColumns(const Ctx& ctx, std::string_view query) {
  std::lock_guard lock(mu_);
  if (!conn_) return fail("pgwire connection is closed");
  return columns_on(ctx, *conn_, query);
}

Status Connection::IsQuerySafe(const Ctx& ctx, std::string_view query) {
  std::lock_guard lock(mu_);
  if (!conn_) return fail("pgwire connection is closed");
  auto r = query_on(ctx, *conn_, sql_helpers::ColumnsByQueryText(query) + ";");
  if (!r) return fail(r.error());
  return {};
}

Result<Rows> Connection::RawQuery(const Ctx& ctx, std::string_view query) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  std::lock_guard lock(mu_);
  if (!conn_) return fail("pgwire connection is closed");
  return query_on(ctx, *conn_, query);
}

Status Connection::Transaction(const Ctx& ctx, const std::function<Status(ConnectionInterface&)>& handler) {
  std::lock_guard lock(mu_);
  if (!conn_) return fail("pgwire connection is closed");
  return conn_->transaction(ctx, [&](tools::db::Conn& c) -> Status {
    Tx tx(c);
    return handler(tx);
  });
}

}  // namespace cache_connector::connections::pgwire_connection
