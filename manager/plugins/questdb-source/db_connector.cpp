#include "manager/plugins/questdb-source/db_connector.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/redact/redact.hpp"
#include "manager/plugins/postgres-source/base_type.hpp"
#include "manager/plugins/postgres-source/db_connector.hpp"

namespace questdb_source {

using cache_connector::common::ColumnType;
using db_plugins::Result;
using db_plugins::Status;
using tools::platform::fail;

namespace {

std::string trim_msg(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The client library's handle of a connection (null when there is none: statements then fail).
PGconn* native(const std::unique_ptr<tools::db::postgres::PgConn>& c) { return c ? c->native() : nullptr; }

struct ResultGuard {
  PGresult* r;
  ~ResultGuard() {
    if (r) PQclear(r);
  }
};

}  // namespace

std::string BuildDSN(const std::vector<db_plugins::FieldValue>& f) {
  using db_plugins::Field;
  using db_plugins::QueryEscape;
  return fmt::format("postgresql://{}:{}@{}:{}/{}", QueryEscape(Field(f, "login")), QueryEscape(Field(f, "password")),
                     Field(f, "host"), QueryEscape(Field(f, "port")), QueryEscape(Field(f, "database")));
}

std::string TypeName(unsigned oid) {
  std::string n = postgres_source::KnownTypeName(oid);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  return n;
}

ColumnType BaseType(const std::string& t) {
  static const std::map<std::string, ColumnType, std::less<>> m = {
      {"int2", ColumnType::Number},   {"int4", ColumnType::Number},   {"int8", ColumnType::Number},
      {"float4", ColumnType::Number}, {"float8", ColumnType::Number}, {"timestamp", ColumnType::DateTime},
      {"bool", ColumnType::Boolean},
  };
  auto it = m.find(t);
  return it == m.end() ? ColumnType::Text : it->second;
}

std::string PageSql(const std::string& query, const std::string& order_by, service::SortOrder order, int64_t limit,
                    int64_t offset) {
  std::string sql = fmt::format("select * from ({}) t ", query);
  if (!order_by.empty())
    sql += fmt::format("order by {} {} ", db_plugins::QuoteIdent(order_by, '"'),
                       order == service::kSortDesc ? "desc" : "asc");
  if (limit > 0) sql += fmt::format("LIMIT {} OFFSET {} ", limit, offset);
  return sql;
}

Connector::~Connector() { Disconnect(); }

Status Connector::Connect(const std::vector<db_plugins::FieldValue>& fields) {
  KV_CHECK(db_plugins::CheckPort(db_plugins::Field(fields, "port")));
  dsn_ = BuildDSN(fields);
  auto info = cache_connector::connections::PostgresConnInfo(dsn_, "questdb-source");
  if (!info) return fail(tools::redact::text_of(info.error().what(), dsn_));
  auto c = tools::db::postgres::PgConn::open(*info);
  if (!c) {
    // The client library's own text, as the data source's error.
    const auto* db_error = c.error().find<tools::db::DbError>();
    return fail(tools::redact::text_of(db_error ? db_error->message : c.error().what(), dsn_));
  }
  conn_ = std::move(*c);
  return {};
}

void Connector::Disconnect() { conn_.reset(); }

Result<std::vector<service::ColumnInfo>> Connector::GetColumns(const std::string& query) {
  std::lock_guard l(mu_);
  std::string sql = fmt::format("select * from ({}) t where 1 = 0", query);
  ResultGuard r{PQexecParams(native(conn_), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)};
  if (PQresultStatus(r.r) != PGRES_TUPLES_OK)
    return fail(tools::redact::text_of(trim_msg(PQerrorMessage(native(conn_))), dsn_));
  std::vector<service::ColumnInfo> cols;
  for (int i = 0; i < PQnfields(r.r); ++i) {
    std::string type = TypeName(PQftype(r.r, i));
    cols.push_back({PQfname(r.r, i), PQfname(r.r, i), type, BaseType(type)});
  }
  return cols;
}

Result<std::vector<service::DataItem>> Connector::GetRows(const std::string& query, const std::string& order_by,
                                                          service::SortOrder order, int64_t limit, int64_t offset) {
  std::lock_guard l(mu_);
  std::string sql = PageSql(query, order_by, order, limit, offset);
  ResultGuard r{PQexecParams(native(conn_), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)};
  if (PQresultStatus(r.r) != PGRES_TUPLES_OK)
    return fail(tools::redact::text_of(trim_msg(PQerrorMessage(native(conn_))), dsn_));
  int nf = PQnfields(r.r), nt = PQntuples(r.r);
  std::vector<service::DataItem> rows;
  rows.reserve(static_cast<size_t>(std::max<int64_t>(limit, nt)));
  for (int k = 0; k < nt; ++k) {
    service::DataItem row;
    for (int i = 0; i < nf; ++i) {
      service::Value v;
      if (!PQgetisnull(r.r, k, i))
        v = postgres_source::Decode(PQgetvalue(r.r, k, i), PQgetlength(r.r, k, i), PQftype(r.r, i));
      row.insert_or_assign(PQfname(r.r, i), std::move(v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<int64_t> Connector::GetTotal(const std::string& query) {
  std::lock_guard l(mu_);
  std::string sql = fmt::format("select count(*) from ({}) t", query);
  ResultGuard r{PQexecParams(native(conn_), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)};
  if (PQresultStatus(r.r) != PGRES_TUPLES_OK)
    return fail(tools::redact::text_of(trim_msg(PQerrorMessage(native(conn_))), dsn_));
  if (PQntuples(r.r) < 1 || PQgetisnull(r.r, 0, 0)) return int64_t{0};  // no count row: 0, no error
  return std::strtoll(PQgetvalue(r.r, 0, 0), nullptr, 10);
}

namespace {

// Rows of the load's statement in single-row mode; nothing left out or converted.
class Cursor : public db_plugins::RowCursor {
 public:
  Cursor(PGconn* c, std::string dsn) : conn_(c), dsn_(std::move(dsn)) {}
  ~Cursor() override { Close(); }
  Result<std::vector<std::pair<std::string, std::string>>> Columns() override { return cols_; }
  Result<bool> Next(std::vector<service::Value>& row) override {
    if (done_) return false;
    PGresult* r = PQgetResult(conn_);
    if (!r) return done_ = true, false;
    ResultGuard g{r};
    auto st = PQresultStatus(r);
    if (cols_.empty() && (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK))
      for (int i = 0; i < PQnfields(r); ++i) {
        oids_.push_back(PQftype(r, i));
        cols_.emplace_back(PQfname(r, i), TypeName(oids_.back()));
      }
    if (st == PGRES_TUPLES_OK) return drain(), false;
    if (st != PGRES_SINGLE_TUPLE) {
      std::string msg = tools::redact::text_of(trim_msg(PQresultErrorMessage(r)), dsn_);
      drain();
      return fail(msg);
    }
    row.assign(oids_.size(), service::Value());
    for (size_t i = 0; i < oids_.size(); ++i) {
      int k = static_cast<int>(i);
      if (!PQgetisnull(r, 0, k)) row[i] = postgres_source::Decode(PQgetvalue(r, 0, k), PQgetlength(r, 0, k), oids_[i]);
    }
    return true;
  }
  void Close() override {
    if (!done_) {
      if (PGcancel* c = PQgetCancel(conn_)) {
        char buf[256];
        PQcancel(c, buf, sizeof buf);
        PQfreeCancel(c);
      }
      drain();
    }
  }

 private:
  void drain() {
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
    done_ = true;
  }
  PGconn* conn_;
  std::string dsn_;
  bool done_ = false;
  std::vector<unsigned> oids_;
  std::vector<std::pair<std::string, std::string>> cols_;
};

}  // namespace

Result<std::unique_ptr<db_plugins::DBReader>> Connector::NewDBReader(int64_t limit, const std::string& query) {
  std::string sql = fmt::format("select * from ({}) t ", query);
  if (!PQsendQueryParams(native(conn_), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
      !PQsetSingleRowMode(native(conn_))) {
    std::string e = tools::redact::text_of(trim_msg(PQerrorMessage(native(conn_))), dsn_);
    db_plugins::Log(e);
    return fail(e);
  }
  return std::unique_ptr<db_plugins::DBReader>(std::make_unique<db_plugins::CursorReader>(
      std::make_unique<Cursor>(native(conn_), dsn_), limit, nullptr, nullptr));
}

}  // namespace questdb_source
