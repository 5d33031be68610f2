/*
 * Runs a dialect's SQL over ODBC and turns the result cells into service values. Connect must
 * succeed first: it derives the connection strings and opens the environment and main connection
 * that the queries use. Column probes, pages and streaming readers share that connection, while
 * totals get a second one, opened on first use. A query goes through a Statement, which checks,
 * prepares and executes the text, describes the columns, then reads the rows cell by cell. Error
 * texts taken from the driver pass through the redaction helper together with the connection
 * string.
 */
#include "common/backend/db-plugins/odbc/odbc_connector.hpp"

#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "common/backend/tools/redact/redact.hpp"

namespace db_plugins::odbc {

using tools::platform::fail;

namespace {

// Gathers the diagnostic records of a handle, numbered from 1, into one text such as "state:
// message; state: message". It must run before the handle is freed or used for another call, since
// either discards the records.
std::string diag(SQLSMALLINT kind, SQLHANDLE h, const std::string& dsn) {
  std::string out;
  SQLCHAR state[6], msg[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; SQLGetDiagRec(kind, h, i, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS; ++i) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {}", reinterpret_cast<char*>(state), reinterpret_cast<char*>(msg));
  }
  if (out.empty()) out = "odbc: unknown error";
  return tools::redact::text_of(out, dsn);
}

// SQL_SUCCESS_WITH_INFO counts as success: it carries warnings, and it is also how SQLGetData says
// that more of a long value is waiting.
bool ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// SQL Server's DATETIMEOFFSET, as its drivers report it (a driver-specific type code).
constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;

// sql_type selects the conversion in cell, while type is the dialect's own name for the column,
// which the exclusion and conversion rules look at.
struct Column {
  std::string name, type;
  SQLSMALLINT sql_type = 0;
};

// One executed statement and its result columns.
class Statement {
 public:
  // A failed allocation leaves the handle null, and run reports it, as a constructor has no result
  // to return.
  Statement(SQLHDBC dbc, std::string dsn) : dsn_(std::move(dsn)) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_); }
  ~Statement() { close(); }
  // Meant to be called once per Statement, because it appends to cols without clearing them. The
  // single-statement check comes before the driver sees any of the text.
  Status run(const std::string& sql, const Dialect& d) {
    if (!h_) return fail("odbc: cannot allocate a statement");
    KV_CHECK(SingleStatement(sql));
    if (!ok(SQLPrepare(h_, (SQLCHAR*)sql.data(), static_cast<SQLINTEGER>(sql.size()))) || !ok(SQLExecute(h_)))
      return fail(diag(SQL_HANDLE_STMT, h_, dsn_));
    SQLSMALLINT n = 0;
    SQLNumResultCols(h_, &n);
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[256], tname[128];
      SQLSMALLINT nlen = 0, type = 0, dec = 0, nul = 0, tlen = 0;
      SQLULEN size = 0;
      SQLDescribeCol(h_, i, name, sizeof name, &nlen, &type, &size, &dec, &nul);
      SQLColAttribute(h_, i, SQL_DESC_TYPE_NAME, tname, sizeof tname, &tlen, nullptr);
      Column c;
      c.name = reinterpret_cast<char*>(name);
      c.sql_type = type;
      // The dialect gets both the numeric code and the driver's type name, so it can tell apart
      // types that share a code.
      c.type = d.type_name(type, reinterpret_cast<char*>(tname));
      cols.push_back(std::move(c));
    }
    return {};
  }
  // The next row in `row`; false at the end.
  Result<bool> fetch(std::vector<service::Value>& row) {
    SQLRETURN r = SQLFetch(h_);
    if (r == SQL_NO_DATA) return false;
    if (!ok(r)) return fail(diag(SQL_HANDLE_STMT, h_, dsn_));
    // Every cell starts as null, so nothing is left from the previous row, whose values the caller
    // may have moved out.
    row.assign(cols.size(), service::Value());
    for (size_t i = 0; i < cols.size(); ++i) {
      // ODBC numbers columns from 1. They are read in ascending order because many drivers do not
      // let SQLGetData go back to an earlier column.
      auto st = cell(static_cast<SQLUSMALLINT>(i + 1), cols[i].sql_type, row[i]);
      if (!st) return fail(st.error());
    }
    return true;
  }
  // Can be called again after the handle is gone, which happens when a cursor is closed and then
  // destroyed. The column list stays readable.
  void close() {
    if (h_) {
      SQLFreeHandle(SQL_HANDLE_STMT, h_);
      h_ = nullptr;
    }
  }
  std::vector<Column> cols;

 private:
  // Fetches the cell in pieces, as raw bytes for binary types and as text for all others, then
  // converts the whole by its SQL type.
  Status cell(SQLUSMALLINT col, SQLSMALLINT type, service::Value& out) {
    bool binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
    std::string buf;
    char chunk[8192];
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN r = SQLGetData(h_, col, binary ? SQL_C_BINARY : SQL_C_CHAR, chunk, sizeof chunk, &ind);
      if (r == SQL_NO_DATA) break;
      if (!ok(r)) return fail(diag(SQL_HANDLE_STMT, h_, dsn_));
      if (ind == SQL_NULL_DATA) {
        out = service::Value();
        return {};
      }
      // ind is the length left before this call, so a value that does not fit fills the chunk,
      // less one byte for the terminator in text. A text of 10000 bytes gives ind 10000 and 8191
      // bytes, then ind 1809 and the last 1809 bytes.
      size_t got = ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof chunk) ? sizeof chunk - (binary ? 0 : 1)
                                                                                   : static_cast<size_t>(ind);
      buf.append(chunk, got);
      // Plain success marks the last piece; success with info asks for another round.
      if (r == SQL_SUCCESS) break;
    }
    switch (type) {
      case SQL_INTEGER:
      case SQL_SMALLINT:
      case SQL_TINYINT:
      case SQL_BIGINT: {
        int64_t v = 0;
        std::from_chars(buf.data(), buf.data() + buf.size(), v);
        out = service::Value(v);
        break;
      }
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE: {
        double v = 0;
        // from_chars ignores the process locale, so a point is read as the decimal separator
        // everywhere.
        std::from_chars(buf.data(), buf.data() + buf.size(), v);
        out = service::Value(v);
        break;
      }
      case SQL_BIT: out = service::Value(buf == "1" || buf == "t" || buf == "true"); break;
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIMESTAMP:
      case SQL_DATETIME:
      case kSqlSsTimestampOffset: out = ParseTimestamp(buf); break;
      // SQL_DECIMAL and SQL_NUMERIC have no case above, so they stay text and keep all their
      // digits.
      default:
        if (binary) out = service::Value(service::Bytes{std::move(buf)});
        else out = service::Value(std::move(buf));
    }
    return {};
  }
  SQLHSTMT h_ = nullptr;
  std::string dsn_;
};

// Owns the statement, so the result set stays open for as long as the reader holding this cursor
// needs it.
class Cursor : public RowCursor {
 public:
  explicit Cursor(std::unique_ptr<Statement> s) : s_(std::move(s)) {}
  Result<std::vector<std::pair<std::string, std::string>>> Columns() override {
    std::vector<std::pair<std::string, std::string>> c;
    for (auto& col : s_->cols) c.emplace_back(col.name, col.type);
    return c;
  }
  Result<bool> Next(std::vector<service::Value>& row) override { return s_->fetch(row); }
  void Close() override { s_->close(); }

 private:
  std::unique_ptr<Statement> s_;
};

}  // namespace

// Rewrites a connection string value by value: "Server={db-1};Database={a;b}" becomes
// "Server=db-1;Database={a;b}". The second value keeps its braces because a bare semicolon would
// end it early.
std::string UnbracePlainValues(const std::string& conn) {
  std::string out;
  size_t i = 0;
  while (i < conn.size()) {
    size_t eq = conn.find('=', i);
    if (eq == std::string::npos) {
      out += conn.substr(i);
      break;
    }
    out += conn.substr(i, eq + 1 - i);
    i = eq + 1;
    if (i < conn.size() && conn[i] == '{') {
      // A braced value ends at a "}" that is not doubled.
      size_t j = i + 1;
      std::string value;
      while (j < conn.size()) {
        if (conn[j] == '}') {
          if (j + 1 < conn.size() && conn[j + 1] == '}') {
            // A doubled brace stands for one in the value. That character is not a plain one, so
            // such a value keeps its braces.
            value += '}';
            j += 2;
            continue;
          }
          break;
        }
        value += conn[j++];
      }
      // An empty value is not plain, so "{}" stays as it is.
      bool plain = !value.empty();
      for (unsigned char c : value)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == ':')) plain = false;
      // The braced form is copied from the input, not rebuilt from value, so doubled braces stay
      // doubled.
      out += plain ? value : conn.substr(i, j + 1 - i);
      i = j + 1;
    } else {
      size_t semi = conn.find(';', i);
      size_t end = semi == std::string::npos ? conn.size() : semi;
      out += conn.substr(i, end - i);
      i = end;
    }
    if (i < conn.size() && conn[i] == ';') out += ';', ++i;
  }
  return out;
}

// Reads the driver's date or timestamp text into an instant. A time of 03:00:00.5 with "+02:00"
// adds 10800 seconds to the day, takes off 7200 for the offset, and gives 500000000 nanoseconds
// and the zone "+02:00".
service::Value ParseTimestamp(std::string_view s) {
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n && i < s.size(); ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // Unlike num, this checks the range and the characters first, so a cut-off or malformed offset
  // is not read as a number.
  auto digits = [&](size_t pos, size_t n) {
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // Text without the shape of a date is handed on as a string instead of failing the row.
  if (s.size() < 10 || s[4] != '-') return service::Value(std::string(s));
  int64_t secs = db_plugins::DaysFromCivil(num(0, 4), num(5, 2), num(8, 2)) * 86400;
  uint32_t ns = 0;
  size_t pos = 10;
  // A date alone skips this and stands for midnight.
  if (s.size() >= 19 && s[13] == ':') {
    secs += num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
    pos = 19;
  }
  if (pos == 19 && pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    // Digits past the ninth are passed over, and shorter fractions are padded below: ".25" gives
    // 25, then seven zeros make 250000000.
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n)
      if (n < 9) ns = ns * 10 + static_cast<uint32_t>(s[pos] - '0');
    for (; n < 9; ++n) ns *= 10;
  }
  // A zone offset after the time ("+02", "+05:30", "-0800", " +02:00", "Z") gives the instant's offset.
  while (pos < s.size() && s[pos] == ' ') ++pos;
  int32_t offset = 0;
  bool zoned = false;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    zoned = true;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && digits(pos + 1, 2)) {
    const int sign = s[pos] == '-' ? -1 : 1;
    size_t p = pos + 1;
    int32_t off = num(p, 2) * 3600;
    p += 2;
    // Minutes, then seconds, each with an optional colon. "+05:30" gives 18000 + 1800 = 19800 and
    // stops at the missing seconds; "+02" stops right away.
    for (int32_t unit : {60, 1}) {
      if (p < s.size() && s[p] == ':') ++p;
      if (!digits(p, 2)) break;
      off += num(p, 2) * unit;
      p += 2;
    }
    offset = sign * off;
    zoned = true;
  }
  service::TimeInstant t;
  // The text holds local time, so subtracting the offset gives UTC seconds. Without a zone the
  // offset is 0 and the time is taken as UTC.
  t.seconds = secs - offset;
  t.nanos = ns;
  t.offset = offset;
  if (zoned && offset != 0) {
    // The sign is written separately, so the parts come from the absolute value: -19800 becomes
    // "-05:30".
    const int32_t a = offset < 0 ? -offset : offset;
    t.zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  } else {
    t.zone = "UTC";
  }
  return service::Value(std::move(t));
}

OdbcConnector::~OdbcConnector() { Disconnect(); }

// Opens one more connection from the environment and the string that Connect prepared. The caller
// stores the handle in dbc_ or second_, from where Disconnect frees it.
Result<void*> OdbcConnector::open() {
  SQLHDBC dbc = nullptr;
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc))) return fail("odbc: cannot allocate a connection");
  SQLRETURN r =
      SQLDriverConnect(dbc, nullptr, (SQLCHAR*)odbc_.c_str(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!ok(r)) {
    // The diagnostics belong to the handle, so they are read before it is freed. The text is
    // redacted against both strings, as the DSN and its ODBC form can spell the same values
    // differently.
    std::string e = tools::redact::text_of(diag(SQL_HANDLE_DBC, dbc, dsn_), odbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return fail(e);
  }
  return static_cast<void*>(dbc);
}

Status OdbcConnector::Connect(const std::vector<FieldValue>& fields) {
  KV_CHECK(CheckPort(Field(fields, "port")));
  dsn_ = d_->dsn(fields);
  auto s = d_->odbc(dsn_);
  if (!s) return fail(tools::redact::text_of(s.error().what(), dsn_));
  // Values that need no braces lose them (the same value to the ODBC rules; some drivers read the braces
  // as part of the value).
  odbc_ = UnbracePlainValues(*s);
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) return fail("odbc: cannot allocate an environment");
  // ODBC requires the version to be set before a connection is allocated on the environment.
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  auto c = open();
  if (!c) return fail(c.error());
  dbc_ = *c;
  return {};
}

// Connections go before the environment, which ODBC will not free while one still exists. Handles
// that were never opened are skipped and freed ones are nulled, so the destructor can call this
// after an explicit Disconnect.
void OdbcConnector::Disconnect() {
  for (void** h : {&second_, &dbc_}) {
    if (*h) {
      SQLDisconnect(*h);
      SQLFreeHandle(SQL_HANDLE_DBC, *h);
      *h = nullptr;
    }
  }
  if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_), env_ = nullptr;
}

// Runs the dialect's probe query for its column descriptions only; no row is fetched.
Result<std::vector<ColumnInfo>> OdbcConnector::GetColumns(const std::string& query) {
  Statement s(dbc_, dsn_);
  KV_CHECK(s.run(d_->probe_sql(query), *d_));
  std::vector<ColumnInfo> cols;
  for (auto& c : s.cols) {
    if (d_->excluded(c.type)) continue;
    cols.push_back({c.name, c.name, c.type, d_->base_type(c.type)});
  }
  return cols;
}

// With convert_pages set, excluded columns are left out and values go through the dialect's
// conversion; otherwise cells are returned as read. A fetch error fails the whole page in both
// modes, so rows already read are not returned.
Result<std::vector<DataItem>> OdbcConnector::GetRows(const std::string& query, const std::string& order_by,
                                                     SortOrder order, int64_t limit, int64_t offset) {
  auto sql = d_->page_sql(query, order_by, order, limit, offset);
  if (!sql) return fail(sql.error());
  Statement s(dbc_, dsn_);
  KV_CHECK(s.run(*sql, *d_));
  std::vector<DataItem> rows;
  // The reservation stops at 1048576 rows, so a huge limit does not claim memory before any row
  // has arrived.
  if (limit > 0) rows.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1 << 20)));
  std::vector<service::Value> row;
  std::optional<Error> last;
  for (;;) {
    auto more = s.fetch(row);
    if (!more) {
      if (!d_->convert_pages) return fail(more.error());
      Log(more.error().what());
      last = more.error();
      break;
    }
    if (!*more) break;
    DataItem item;
    for (size_t i = 0; i < row.size(); ++i) {
      const auto& c = s.cols[i];
      if (d_->convert_pages) {
        if (d_->excluded(c.type)) continue;
        if (!row[i].is_null() && d_->convert) row[i] = d_->convert(std::move(row[i]), c.type);
      }
      // When two columns share a name, the later one wins.
      item.insert_or_assign(c.name, std::move(row[i]));
    }
    rows.push_back(std::move(item));
  }
  if (last) return fail(*last);
  return rows;
}

// Counts on a connection of its own, so a reader still open on the main one does not have to share
// it with this statement.
Result<int64_t> OdbcConnector::GetTotal(const std::string& query) {
  auto sql = d_->count_sql(query);
  if (!sql) return fail(sql.error());
  if (!second_) {
    auto c = open();
    if (!c) return fail(c.error());
    second_ = *c;
  }
  Statement s(second_, dsn_);
  KV_CHECK(s.run(*sql, *d_));
  std::vector<service::Value> row;
  auto more = s.fetch(row);
  if (!more || !*more || row.empty()) return int64_t{0};
  if (auto i = row[0].get_if<int64_t>()) return *i;
  // Some drivers report a count as a decimal, which cell keeps as text: "42" becomes 42.
  if (auto t = row[0].get_if<std::string>()) return std::strtoll(t->c_str(), nullptr, 10);
  return int64_t{0};
}

// The returned reader owns the running statement on the main connection, so it must be finished
// with before Disconnect, which drops the statements of that connection.
Result<std::unique_ptr<DBReader>> OdbcConnector::NewDBReader(int64_t limit, const std::string& query) {
  auto s = std::make_unique<Statement>(dbc_, dsn_);
  if (auto st = s->run(d_->load_sql(query), *d_); !st) {
    Log(st.error().what());
    return fail(st.error());
  }
  return std::unique_ptr<DBReader>(
      std::make_unique<CursorReader>(std::make_unique<Cursor>(std::move(s)), limit, d_->excluded, d_->convert));
}

}  // namespace db_plugins::odbc
