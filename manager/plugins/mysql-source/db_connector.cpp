/*
 * Reads a MySQL database for the plugin: Connect turns the typed fields into a DSN, parses it back
 * and opens conn_, which the other operations need. Column and page queries buffer their results
 * on conn_, counts run on second_, opened on first use, and loads stream from conn_ through
 * Cursor. Values arrive as text and go through decode; loads then pass them to check_column as
 * well. Type names from TypeName decide the base type and which columns are left out. Server
 * messages go through err, which applies redaction with the DSN.
 */
#include "manager/plugins/mysql-source/db_connector.hpp"

#include <mysql.h>

#include <charconv>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/tools/redact/redact.hpp"

namespace mysql_source {

using cache_connector::common::ColumnType;
using db_plugins::Result;
using db_plugins::Status;
using tools::platform::fail;

namespace {

// The character set number the server reports for binary data. BLOB and TEXT share one type code,
// as do VARBINARY and VARCHAR, and this number is what tells them apart in TypeName.
constexpr unsigned kBinaryCharset = 63;

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" read as the host's local time.
service::Value local_time(std::string_view s) {
  // Reads n digits from pos, stopping at the end of the text: num(5, 2) on "2024-01-02" gives 1.
  // It does not check that the characters are digits.
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n && i < s.size(); ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // A zero date names no calendar day, so it stays text, as does anything too short to hold a
  // date.
  if (s.size() < 10 || s.starts_with("0000-00-00")) return service::Value(std::string(s));
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = 0, mi = 0, se = 0;
  uint32_t ns = 0;
  // A bare date keeps the zeros above and becomes midnight.
  if (s.size() >= 19) h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (s.size() > 20 && s[19] == '.') {
    std::string frac(s.substr(20));
    // Padding on the right turns the fraction into nanoseconds: ".5" becomes "500000000".
    frac.resize(9, '0');
    ns = static_cast<uint32_t>(std::stoul(frac));
  }
  // Seconds since 1970 as if the text were UTC: "2024-01-02 03:04:05" gives 1704164645.
  int64_t wall = db_plugins::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  // The local offset at that wall time: the offset of the guess, corrected once across a change.
  auto offset_at = [](int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return static_cast<int32_t>(tm.tm_gmtoff);
  };
  int32_t off = offset_at(wall);
  // Example in a zone going from +1 to +2 hours at 01:00 UTC: for wall time 01:30 that day the
  // first guess looks at 01:30 UTC and finds 7200, the second looks at 23:30 UTC the day before
  // and finds 3600, so the result is 00:30 UTC.
  off = offset_at(wall - off);
  service::TimeInstant t;
  t.seconds = wall - off;
  t.nanos = ns;
  t.offset = off;
  t.zone = "Local";
  return service::Value(std::move(t));
}

// Turns the text of one non-null field into a value by column type. Callers handle NULL
// themselves, since its pointer is null, and pass the length because binary data may hold zero
// bytes.
service::Value decode(const char* p, unsigned long len, const MYSQL_FIELD& f) {
  std::string_view s(p, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      // BIGINT UNSIGNED reaches 18446744073709551615, which a signed 64-bit value cannot hold.
      if (f.flags & UNSIGNED_FLAG) {
        uint64_t v = 0;
        std::from_chars(s.data(), s.data() + s.size(), v);
        return service::Value(v);
      }
      int64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return service::Value(v);
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
      double v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return service::Value(v);
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return local_time(s);
    // DECIMAL also ends here and keeps its exact digits as text; a load converts it later in
    // check_column, a page does not.
    default: return service::Value(std::string(s));
  }
}

// Reads the message from the handle, so call it before mysql_close or another statement on m.
std::string err(MYSQL* m, const std::string& dsn) { return tools::redact::text_of(mysql_error(m), dsn); }

}  // namespace

// Nothing is escaped: a password "p@:x" gives "kv:p@:x@tcp(...". Connect therefore compares the
// parsed parts with the fields.
std::string BuildDSN(const std::vector<db_plugins::FieldValue>& f) {
  using db_plugins::Field;
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", Field(f, "login"),
                     Field(f, "password"), Field(f, "host"), Field(f, "port"), Field(f, "database"));
}

// BaseType and Excluded look these names up, so a changed spelling here also changes how a column
// is classified and whether it is skipped.
std::string TypeName(const MYSQL_FIELD& f) {
  bool bin = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_TINY: return "TINYINT";
    case MYSQL_TYPE_SHORT: return "SMALLINT";
    case MYSQL_TYPE_LONG: return "INT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_LONGLONG: return "BIGINT";
    case MYSQL_TYPE_INT24: return "MEDIUMINT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return bin ? "VARBINARY" : "VARCHAR";
    // The server sends ENUM and SET columns with the plain string type and a flag, so the flags
    // are tested before the character set.
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB: return bin ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return bin ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return bin ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return bin ? "BLOB" : "TEXT";
    // An unknown type has an empty name, which BaseType maps to Text and Excluded lets through.
    default: return "";
  }
}

ColumnType BaseType(const std::string& t) {
  static const std::map<std::string, ColumnType, std::less<>> m = {
      {"INT", ColumnType::Number},        {"SMALLINT", ColumnType::Number}, {"MEDIUMINT", ColumnType::Number},
      {"BIGINT", ColumnType::Number},     {"TINYINT", ColumnType::Number},  {"YEAR", ColumnType::Number},
      {"FLOAT", ColumnType::Number},      {"DOUBLE", ColumnType::Number},   {"DECIMAL", ColumnType::Number},
      {"DATETIME", ColumnType::DateTime}, {"DATE", ColumnType::DateTime},   {"TIMESTAMP", ColumnType::DateTime},
  };
  auto it = m.find(t);
  return it == m.end() ? ColumnType::Text : it->second;
}

// GetColumns and loads leave these columns out. GetRows does not ask, so a page still contains
// them.
bool Excluded(const std::string& t) {
  static const std::set<std::string, std::less<>> s = {"BLOB", "GEOMETRY", "BINARY", "VARBINARY"};
  return s.contains(t);
}

Connector::~Connector() { Disconnect(); }

// Opens a fresh session from the fields stored by Connect. The caller owns the handle; conn_ and
// second_ both come from here.
Result<MYSQL*> Connector::open() {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return fail("mysql: out of memory");
  // Without this the client would use a Unix socket for the host name "localhost" and ignore the
  // port.
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  // With this on, a server could answer a statement by asking the client for a local file.
  unsigned infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &infile);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The last argument, the client flags, stays 0, so the server rejects a text holding two
  // statements. An empty database name is passed as null, meaning no default database.
  if (!mysql_real_connect(m, host_.c_str(), user_.c_str(), password_.c_str(), db_.empty() ? nullptr : db_.c_str(),
                          port_, nullptr, 0)) {
    std::string e = err(m, dsn_);
    mysql_close(m);
    return fail(e);
  }
  return m;
}

Status Connector::Connect(const std::vector<db_plugins::FieldValue>& fields) {
  dsn_ = BuildDSN(fields);
  auto d = cache_connector::connections::MysqlDsn(dsn_);
  if (!d) return fail(tools::redact::text_of(d.error().what(), dsn_));
  // The string must read back as exactly the fields typed: a field that changes its structure is refused.
  using db_plugins::Field;
  // A database field "x?multiStatements=true" parses as the name "x" plus a parameter, which
  // differs from what was typed and is refused here.
  if (d->user != Field(fields, "login") || d->password != Field(fields, "password") ||
      d->dbname != Field(fields, "database") || d->host != Field(fields, "host"))
    return fail("dsn: a connection field holds characters that change the connection string");
  host_ = d->host;
  user_ = d->user;
  password_ = d->password;
  db_ = d->dbname;
  port_ = static_cast<unsigned>(d->port);
  auto c = open();
  if (!c) return fail(c.error());
  conn_ = *c;
  return {};
}

// May be called repeatedly, since the pointers are cleared, and the destructor calls it again. A
// reader from NewDBReader borrows conn_, so close it first.
void Connector::Disconnect() {
  if (second_) mysql_close(second_), second_ = nullptr;
  if (conn_) mysql_close(conn_), conn_ = nullptr;
}

namespace {

struct ResGuard {
  MYSQL_RES* r;
  ~ResGuard() {
    if (r) mysql_free_result(r);
  }
};

// With stream the rows stay on the server side and the connection is busy until they are read;
// otherwise the whole result is copied into memory first. The caller frees the result.
Result<MYSQL_RES*> run(MYSQL* m, const std::string& sql, const std::string& dsn, bool stream) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fail(err(m, dsn));
  MYSQL_RES* r = stream ? mysql_use_result(m) : mysql_store_result(m);
  // A null result without an error number means the statement produces no rows at all, such as an
  // UPDATE.
  if (!r) return fail(mysql_errno(m) ? err(m, dsn) : std::string("mysql: the statement returned no result"));
  return r;
}

}  // namespace

// The false condition returns no rows, but the empty result still describes its columns.
Result<std::vector<service::ColumnInfo>> Connector::GetColumns(const std::string& query) {
  auto r =
      run(conn_, fmt::format("select * from (select * from ({}) t where 1 = 0) t where 1 = 0", query), dsn_, false);
  if (!r) return fail(r.error());
  ResGuard g{*r};
  std::vector<service::ColumnInfo> cols;
  unsigned n = mysql_num_fields(*r);
  MYSQL_FIELD* f = mysql_fetch_fields(*r);
  for (unsigned i = 0; i < n; ++i) {
    std::string type = TypeName(f[i]);
    if (Excluded(type)) continue;
    cols.push_back({f[i].name, f[i].name, type, BaseType(type)});
  }
  return cols;
}

Result<std::vector<service::DataItem>> Connector::GetRows(const std::string& query, const std::string& order_by,
                                                          service::SortOrder order, int64_t limit, int64_t offset) {
  std::string sql = fmt::format("select * from ({}) t ", query);
  if (!order_by.empty()) {
    sql += "ORDER BY " + db_plugins::QuoteIdent(order_by, '`');
    if (order == service::kSortDesc) sql += " DESC";
  }
  // A negative limit means no limit, while 0 gives "LIMIT 0" and an empty page.
  if (limit >= 0) sql += fmt::format(" LIMIT {}", limit);
  // MySQL has no OFFSET without LIMIT, so an unlimited page uses the largest unsigned 64-bit
  // number. Limit 5 with offset 2 gives " LIMIT 5 OFFSET 2".
  if (offset > 0) sql += (limit >= 0 ? " OFFSET " : " LIMIT 18446744073709551615 OFFSET ") + std::to_string(offset);
  auto r = run(conn_, sql, dsn_, false);
  if (!r) return fail(r.error());
  ResGuard g{*r};
  unsigned n = mysql_num_fields(*r);
  MYSQL_FIELD* f = mysql_fetch_fields(*r);
  std::vector<service::DataItem> rows;
  // The row count is known here because the result was stored, not streamed.
  rows.reserve(mysql_num_rows(*r));
  while (MYSQL_ROW row = mysql_fetch_row(*r)) {
    // The lengths belong to the current row and must be fetched again after each mysql_fetch_row.
    unsigned long* lens = mysql_fetch_lengths(*r);
    // Keyed by column name: when two columns share a name, the later one wins.
    service::DataItem item;
    for (unsigned i = 0; i < n; ++i)
      item.insert_or_assign(f[i].name, row[i] ? decode(row[i], lens[i], f[i]) : service::Value());
    rows.push_back(std::move(item));
  }
  if (mysql_errno(conn_)) return fail(err(conn_, dsn_));
  return rows;
}

// Uses its own connection, since one handle cannot serve the page query and the count at the same
// time. It is opened on the first count and kept until Disconnect.
Result<int64_t> Connector::GetTotal(const std::string& query) {
  if (!second_) {
    auto c = open();
    if (!c) return fail(c.error());
    second_ = *c;
  }
  auto r = run(second_, fmt::format("select count(*) from ({}) t", query), dsn_, false);
  if (!r) return fail(r.error());
  ResGuard g{*r};
  MYSQL_ROW row = mysql_fetch_row(*r);
  if (!row || !row[0]) return fail("mysql: count returned no row");
  return std::strtoll(row[0], nullptr, 10);
}

namespace {

// Streams the rows of one load. It owns the result r_ but borrows the connection m_, which must
// outlive it.
class Cursor : public db_plugins::RowCursor {
 public:
  Cursor(MYSQL* m, MYSQL_RES* r, std::string dsn) : m_(m), r_(r), dsn_(std::move(dsn)) {
    n_ = mysql_num_fields(r);
    f_ = mysql_fetch_fields(r);
  }
  ~Cursor() override { Close(); }
  Result<std::vector<std::pair<std::string, std::string>>> Columns() override {
    std::vector<std::pair<std::string, std::string>> c;
    for (unsigned i = 0; i < n_; ++i) c.emplace_back(f_[i].name, TypeName(f_[i]));
    return c;
  }
  Result<bool> Next(std::vector<service::Value>& out) override {
    MYSQL_ROW row = mysql_fetch_row(r_);
    // A null row means either the end or a broken stream; the error number tells which.
    if (!row) {
      if (mysql_errno(m_)) return fail(err(m_, dsn_));
      return false;
    }
    unsigned long* lens = mysql_fetch_lengths(r_);
    // Refills the row with nulls, so a NULL field does not keep the previous row's value.
    out.assign(n_, service::Value());
    for (unsigned i = 0; i < n_; ++i)
      if (row[i]) out[i] = decode(row[i], lens[i], f_[i]);
    return true;
  }
  // Freeing the result makes the connection usable for the next statement. The column data in f_
  // goes with it, so Columns and Next must not be called afterwards.
  void Close() override {
    if (r_) mysql_free_result(r_), r_ = nullptr;  // reads what remains of the result
  }

 private:
  MYSQL* m_;
  MYSQL_RES* r_;
  std::string dsn_;
  unsigned n_ = 0;
  MYSQL_FIELD* f_ = nullptr;
};

// checkColumn: DECIMAL text to a float (null when it does not parse).
service::Value check_column(service::Value v, const std::string& type) {
  if (type != "DECIMAL") return v;
  auto t = v.get_if<std::string>();
  if (!t) return v;
  double d = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), d);
  // The whole text has to parse: "12.50" becomes 12.5, while trailing characters or an
  // out-of-range number give null and a log line.
  if (ec != std::errc() || p != t->data() + t->size()) {
    db_plugins::Log(fmt::format("cannot parse decimal {:?}", *t));
    return service::Value();
  }
  return service::Value(d);
}

}  // namespace

// The reader keeps conn_ busy until it is closed, so no other statement can run on that connection
// during a load. Counts are unaffected, being on second_.
Result<std::unique_ptr<db_plugins::DBReader>> Connector::NewDBReader(int64_t limit, const std::string& query) {
  auto r = run(conn_, fmt::format("select * from ({}) t ", query), dsn_, true);
  if (!r) {
    db_plugins::Log(r.error().what());
    return fail(r.error());
  }
  return std::unique_ptr<db_plugins::DBReader>(std::make_unique<db_plugins::CursorReader>(
      std::make_unique<Cursor>(conn_, *r, dsn_), limit, Excluded, check_column));
}

}  // namespace mysql_source
