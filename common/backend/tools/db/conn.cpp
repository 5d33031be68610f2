#include "common/backend/tools/db/conn.hpp"

#include <chrono>

namespace tools::db {

Result<QueryResult> Conn::logged(std::string_view native_sql, const Params& params, std::source_location where) {
  auto begin = std::chrono::system_clock::now();
  auto t0 = std::chrono::steady_clock::now();
  Result<QueryResult> r = run(native_sql, params);
  if (logger_) {
    SqlTrace t;
    t.where = where;
    t.begin = begin;
    t.elapsed = std::chrono::steady_clock::now() - t0;
    t.sql = native_sql;
    t.param_count = params.size();
    if (r) t.rows = r->rows_affected;
    else t.error = &r.error();
    logger_->trace(t);
  }
  return r;
}

Result<QueryResult> Conn::query(std::string_view sql, const Params& params, std::source_location where) {
  if (dialect() == Dialect::Postgres || sql.find("??") != std::string_view::npos)
    return logged(translate_placeholders(dialect(), sql), params, where);
  return logged(sql, params, where);
}

Result<QueryResult> Conn::query_native(std::string_view sql, const Params& params, std::source_location where) {
  return logged(sql, params, where);
}

Result<Row> Conn::query_row(std::string_view sql, const Params& params, std::source_location where) {
  auto r = query(sql, params, where);
  if (!r) return std::unexpected(std::move(r).error());
  if (r->rows.empty()) return platform::fail_with(NoRows{});
  return std::move(r->rows.front());
}

Result<int64_t> Conn::exec(std::string_view sql, const Params& params, std::source_location where) {
  auto r = query(sql, params, where);
  if (!r) return std::unexpected(std::move(r).error());
  return r->rows_affected;
}

Status Conn::exec_script(std::string_view sql, std::source_location where) {
  auto begin = std::chrono::system_clock::now();
  auto t0 = std::chrono::steady_clock::now();
  Status s = run_script(sql);
  if (logger_) {
    SqlTrace t;
    t.where = where;
    t.begin = begin;
    t.elapsed = std::chrono::steady_clock::now() - t0;
    t.sql = sql;
    if (!s) t.error = &s.error();
    logger_->trace(t);
  }
  return s;
}

Status Conn::begin() {
  if (in_tx_) return platform::fail("db Conn begin failed: a transaction is already open");
  KV_CHECK_WRAP(run_script(begin_sql()), "db Conn begin failed");
  in_tx_ = true;
  return {};
}

Status Conn::commit() {
  if (!in_tx_) return platform::fail("db Conn commit failed: no open transaction");
  in_tx_ = false;
  KV_CHECK_WRAP(run_script("COMMIT"), "db Conn commit failed");
  return {};
}

Status Conn::rollback() {
  if (!in_tx_) return platform::fail("db Conn rollback failed: no open transaction");
  in_tx_ = false;
  KV_CHECK_WRAP(run_script("ROLLBACK"), "db Conn rollback failed");
  return {};
}

Status Conn::transaction(const std::function<Status(Conn&)>& fn) {
  KV_CHECK(begin());
  Status s;
  try {
    s = fn(*this);
  } catch (...) {
    (void)rollback();
    throw;
  }
  if (!s) {
    (void)rollback();
    return s;
  }
  return commit();
}

}  // namespace tools::db
