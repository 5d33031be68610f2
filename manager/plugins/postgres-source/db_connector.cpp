#include "manager/plugins/postgres-source/db_connector.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/redact/redact.hpp"
#include "manager/plugins/postgres-source/base_type.hpp"

namespace postgres_source {

using db_plugins::Error;
using db_plugins::Result;
using db_plugins::Status;
using tools::platform::fail;

namespace {

constexpr unsigned kJson = 114, kNumeric = 1700;

int digits(std::string_view s, size_t& p, size_t max) {
  int v = 0;
  size_t n = 0;
  while (p < s.size() && n < max && s[p] >= '0' && s[p] <= '9') v = v * 10 + (s[p++] - '0'), ++n;
  return v;
}

int32_t offset_at(int64_t secs) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The local zone's offset at an instant. A load's time stamps mostly lie close together, so the offset is
// kept per quarter hour: a quarter whose first and last second have the same offset has it throughout
// (zones change their offset at most once in such a span).
int32_t local_offset(int64_t secs) {
  constexpr int64_t kSpan = 900;
  thread_local int64_t span = std::numeric_limits<int64_t>::min();
  thread_local int32_t offset = 0;
  const int64_t q = secs >= 0 ? secs / kSpan : -((-secs + kSpan - 1) / kSpan);
  if (q == span) return offset;
  const int32_t at = offset_at(secs);
  if (offset_at(q * kSpan) == at && offset_at(q * kSpan + kSpan - 1) == at) {
    span = q;
    offset = at;
  }
  return at;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+hh[:mm[:ss]]][ BC]" as an instant; zoned values in local time.
service::Value parse_time(std::string_view s, bool zoned) {
  size_t p = 0;
  int64_t y = digits(s, p, 9);
  if (p >= s.size() || s[p] != '-') return service::Value(std::string(s));  // infinity and the like
  ++p;
  unsigned mo = digits(s, p, 2);
  ++p;
  unsigned d = digits(s, p, 2);
  int h = 0, mi = 0, se = 0;
  uint32_t ns = 0;
  int off = 0;
  if (p < s.size() && s[p] == ' ') {
    ++p;
    h = digits(s, p, 2);
    ++p;
    mi = digits(s, p, 2);
    ++p;
    se = digits(s, p, 2);
    if (p < s.size() && s[p] == '.') {
      ++p;
      size_t start = p;
      int f = digits(s, p, 9);
      for (size_t k = p - start; k < 9; ++k) f *= 10;
      ns = static_cast<uint32_t>(f);
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    }
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      int sign = s[p++] == '-' ? -1 : 1;
      int oh = digits(s, p, 2), om = 0, os = 0;
      if (p < s.size() && s[p] == ':') ++p, om = digits(s, p, 2);
      if (p < s.size() && s[p] == ':') ++p, os = digits(s, p, 2);
      off = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (s.ends_with(" BC")) y = 1 - y;
  int64_t secs = db_plugins::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - off;
  service::TimeInstant t;
  t.seconds = secs;
  t.nanos = ns;
  if (zoned) {
    t.offset = local_offset(secs);
    t.zone = "Local";
  } else {
    t.zone = "UTC";
  }
  return service::Value(std::move(t));
}

std::string unhex(std::string_view s) {
  if (!s.starts_with("\\x")) return std::string(s);
  std::string out;
  out.reserve((s.size() - 2) / 2);
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 2; i + 1 < s.size(); i += 2) out += static_cast<char>(nib(s[i]) << 4 | nib(s[i + 1]));
  return out;
}

std::string trim_msg(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string BuildDSN(const std::vector<db_plugins::FieldValue>& f) {
  using db_plugins::Field;
  using db_plugins::QueryEscape;
  return fmt::format("postgres://{}:{}@{}:{}/{}", QueryEscape(Field(f, "login")), QueryEscape(Field(f, "password")),
                     Field(f, "host"), QueryEscape(Field(f, "port")), QueryEscape(Field(f, "database")));
}

service::Value Decode(const char* text, int len, unsigned oid) {
  std::string_view s(text, static_cast<size_t>(len));
  switch (oid) {
    case 16: return service::Value(s == "t");
    case 20:
    case 21:
    case 23:
    case 26: {
      int64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return service::Value(v);
    }
    case 700:
    case 701: {
      double v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec != std::errc()) {
        if (s == "NaN") v = std::numeric_limits<double>::quiet_NaN();
        else if (s == "Infinity") v = std::numeric_limits<double>::infinity();
        else if (s == "-Infinity") v = -std::numeric_limits<double>::infinity();
      }
      return service::Value(v);
    }
    case 17: return service::Value(service::Bytes{unhex(s)});
    case kJson:
    case 3802: return service::Value(service::Bytes{std::string(s)});
    case 1082:
    case 1114: return parse_time(s, false);
    case 1184: return parse_time(s, true);
    default: return service::Value(std::string(s));
  }
}

void Encode(const char* text, int len, unsigned oid, service::msgpack::Writer& w) {
  std::string_view s(text, static_cast<size_t>(len));
  switch (oid) {
    case 16: return w.boolean(s == "t");
    case 20:
    case 21:
    case 23:
    case 26: {
      int64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return w.int64(v);
    }
    case kJson: return w.str(s);  // JSON passes as text
    case kNumeric: return w.float64(db_plugins::DecimalToFloat(std::string(s)));
    case 700:
    case 701:
    case 17:
    case 3802:
    case 1082:
    case 1114:
    case 1184: return w.value(Decode(text, len, oid));
    default: return w.str(s);
  }
}

service::Value Convert(service::Value v, const std::string& type) {
  if (v.is_null()) return v;
  if (type == "JSON") {
    if (auto b = v.get_if<service::Bytes>()) return service::Value(b->data);
    return v;
  }
  if (type == "NUMERIC") {
    if (auto t = v.get_if<std::string>()) return service::Value(db_plugins::DecimalToFloat(*t));
  }
  return v;
}

Connector::~Connector() { Disconnect(); }

Error Connector::error(const std::string& text) const { return Error(tools::redact::text_of(text, dsn_)); }

Result<std::unique_ptr<tools::db::postgres::PgConn>> Connector::open() {
  auto c = tools::db::postgres::PgConn::open(conninfo_);
  if (!c) {
    // The client library's own text, as the data source's error.
    const auto* db_error = c.error().find<tools::db::DbError>();
    return fail(error(db_error ? db_error->message : c.error().what()));
  }
  return std::move(*c);
}

Status Connector::Connect(const std::vector<db_plugins::FieldValue>& fields) {
  KV_CHECK(db_plugins::CheckPort(db_plugins::Field(fields, "port")));
  dsn_ = BuildDSN(fields);
  auto info = cache_connector::connections::PostgresConnInfo(dsn_, "postgres-source");
  if (!info) return fail(error(info.error().what()));
  conninfo_ = *info;
  auto c = open();
  if (!c) return fail(c.error());
  conn_ = std::move(*c);
  return {};
}

void Connector::Disconnect() {
  second_.reset();
  conn_.reset();
}

namespace {
// The client library's handle of a connection (null when there is none: statements then fail).
PGconn* native(const std::unique_ptr<tools::db::postgres::PgConn>& c) { return c ? c->native() : nullptr; }

struct ResultGuard {
  PGresult* r;
  ~ResultGuard() {
    if (r) PQclear(r);
  }
};
}  // namespace

Result<std::vector<service::ColumnInfo>> Connector::GetColumns(const std::string& query) {
  std::string sql = fmt::format("select * from ({}) t where 1 = 0", query);
  ResultGuard r{PQexecParams(native(conn_), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)};
  if (PQresultStatus(r.r) != PGRES_TUPLES_OK) return fail(error(trim_msg(PQerrorMessage(native(conn_)))));
  std::vector<service::ColumnInfo> cols;
  for (int i = 0; i < PQnfields(r.r); ++i) {
    std::string type = TypeName(PQftype(r.r, i));
    if (Excluded(type)) continue;
    std::string name = PQfname(r.r, i);
    cols.push_back({name, name, type, BaseType(type)});
  }
  return cols;
}

Result<std::vector<service::DataItem>> Connector::GetRows(const std::string& query, const std::string& order_by,
                                                          service::SortOrder order, int64_t limit, int64_t offset) {
  std::string sql = fmt::format("select * from ({}) t ", query);
  if (!order_by.empty()) {
    sql += "ORDER BY " + db_plugins::QuoteIdent(order_by, '"');
    if (order == service::kSortDesc) sql += " DESC";
  }
  if (limit >= 0) sql += fmt::format(" LIMIT {}", limit);
  if (offset > 0) sql += fmt::format(" OFFSET {}", offset);
  ResultGuard r{PQexecParams(native(conn_), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)};
  if (PQresultStatus(r.r) != PGRES_TUPLES_OK) return fail(error(trim_msg(PQerrorMessage(native(conn_)))));
  int nf = PQnfields(r.r), nt = PQntuples(r.r);
  std::vector<service::DataItem> rows;
  rows.reserve(static_cast<size_t>(nt));
  for (int k = 0; k < nt; ++k) {
    service::DataItem row;
    for (int i = 0; i < nf; ++i) {
      service::Value v;
      if (!PQgetisnull(r.r, k, i)) v = Decode(PQgetvalue(r.r, k, i), PQgetlength(r.r, k, i), PQftype(r.r, i));
      row.insert_or_assign(PQfname(r.r, i), std::move(v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<int64_t> Connector::GetTotal(const std::string& query) {
  // Runs beside GetRows: a connection of its own.
  if (!second_) {
    auto c = open();
    if (!c) return fail(c.error());
    second_ = std::move(*c);
  }
  std::string sql = fmt::format("select count(*) from ({}) t", query);
  ResultGuard r{PQexecParams(native(second_), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)};
  if (PQresultStatus(r.r) != PGRES_TUPLES_OK) return fail(error(trim_msg(PQerrorMessage(native(second_)))));
  return std::strtoll(PQgetvalue(r.r, 0, 0), nullptr, 10);
}

namespace {

// The load's rows through a server-side cursor, fetched a batch at a time (one statement per request). The
// next batch is asked for as soon as one arrives, so the server produces it while this one is converted;
// the load holds one batch, the next one waits in the connection.
class Cursor : public db_plugins::RowCursor {
 public:
  static constexpr int kFetch = 1000;
  Cursor(PGconn* c, std::string dsn) : conn_(c), dsn_(std::move(dsn)) {}
  ~Cursor() override { Close(); }
  Result<std::vector<std::pair<std::string, std::string>>> Columns() override { return cols_; }
  bool encodes() const override { return true; }
  Result<bool> Next(std::vector<service::Value>& row) override {
    auto more = Advance();
    if (!more || !*more) return more;
    row.resize(oids_.size());
    for (size_t i = 0; i < oids_.size(); ++i) {
      int k = static_cast<int>(i);
      if (PQgetisnull(res_, cur_, k)) row[i] = service::Value();
      else row[i] = Decode(PQgetvalue(res_, cur_, k), PQgetlength(res_, cur_, k), oids_[i]);
    }
    return true;
  }
  void Encode(std::size_t column, service::msgpack::Writer& w) override {
    const int k = static_cast<int>(column);
    if (PQgetisnull(res_, cur_, k)) return w.nil();
    postgres_source::Encode(PQgetvalue(res_, cur_, k), PQgetlength(res_, cur_, k), oids_[column], w);
  }
  Result<bool> Advance() override {
    if (done_) return false;
    if (!res_ || pos_ >= PQntuples(res_)) {
      if (res_ && PQntuples(res_) < kFetch) return finish(), false;
      if (res_) PQclear(res_), res_ = nullptr;
      if (!asked_ && !ask()) return failed();
      res_ = PQgetResult(conn_);
      asked_ = false;
      // The rest of the answer (nothing, normally) so the connection is ready for the next statement.
      while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
      pos_ = 0;
      if (PQresultStatus(res_) != PGRES_TUPLES_OK) return failed();
      if (cols_.empty())
        for (int i = 0; i < PQnfields(res_); ++i) {
          oids_.push_back(PQftype(res_, i));
          cols_.emplace_back(PQfname(res_, i), TypeName(oids_.back()));
        }
      if (PQntuples(res_) == 0) return finish(), false;
      if (PQntuples(res_) == kFetch && !ask()) return failed();
    }
    cur_ = pos_++;
    return true;
  }
  void Close() override { finish(); }

 private:
  bool ask() {
    asked_ = PQsendQueryParams(conn_, kFetchSql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    return asked_;
  }
  Result<bool> failed() {
    std::string msg = tools::redact::text_of(trim_msg(PQerrorMessage(conn_)), dsn_);
    finish();
    return fail(msg);
  }
  void finish() {
    if (res_) PQclear(res_), res_ = nullptr;
    if (asked_) {  // the batch asked for ahead is not wanted any more
      while (PGresult* r = PQgetResult(conn_)) PQclear(r);
      asked_ = false;
    }
    if (!done_) {
      done_ = true;
      PQclear(PQexec(conn_, "ROLLBACK"));  // ends the cursor's transaction
    }
  }
  static constexpr const char* kFetchSql = "FETCH FORWARD 1000 FROM kv_load";
  PGconn* conn_;
  std::string dsn_;
  PGresult* res_ = nullptr;
  int pos_ = 0;
  int cur_ = 0;         // the row Advance moved to
  bool asked_ = false;  // a FETCH is on its way
  bool done_ = false;
  std::vector<unsigned> oids_;
  std::vector<std::pair<std::string, std::string>> cols_;
};

}  // namespace

Result<std::unique_ptr<db_plugins::DBReader>> Connector::NewDBReader(int64_t limit, const std::string& query) {
  std::string sql = fmt::format("DECLARE kv_load NO SCROLL CURSOR FOR select * from ({}) t ", query);
  ResultGuard begin{PQexec(native(conn_), "BEGIN")};
  ResultGuard r{PQresultStatus(begin.r) == PGRES_COMMAND_OK
                    ? PQexecParams(native(conn_), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                    : nullptr};
  if (PQresultStatus(r.r) != PGRES_COMMAND_OK) {
    Error e = error(trim_msg(PQerrorMessage(native(conn_))));
    db_plugins::Log(e.what());
    Disconnect();
    return fail(e);
  }
  return std::unique_ptr<db_plugins::DBReader>(std::make_unique<db_plugins::CursorReader>(
      std::make_unique<Cursor>(native(conn_), dsn_), limit, Excluded, Convert));
}

}  // namespace postgres_source
