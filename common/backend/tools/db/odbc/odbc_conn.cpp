/*
 * Runs SQL over the ODBC C API and keeps idle connections for reuse. OdbcConn::run does the work
 * behind query, exec and ping: it prepares the statement, binds the parameters, executes under the
 * context's deadline and stop token, then fetches rows through read_value. Failures are turned
 * into errors from the diagnostic records of the handle that failed, and a lost connection sets
 * broken_. OdbcPool hands out connections as leases; a lease gives its connection back when
 * destroyed, and the pool drops the broken ones there.
 */
#include "common/backend/tools/db/odbc/odbc_conn.hpp"

#include <sql.h>
#include <sqlext.h>

#include <cmath>
#include <cstring>
#include <stop_token>

#include <fmt/format.h>

#include "common/backend/tools/db/db_error.hpp"

namespace tools::db::odbc {

using platform::fail;

namespace {

// SQL_SUCCESS_WITH_INFO counts as success; a long value read in pieces returns it for every piece
// but the last. SQL_NO_DATA does not count, so callers that expect it test for it separately.
bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The diagnostic records of a handle as one text, with the first SQLSTATE.
struct Diag {
  std::string state;
  std::string text;
};

// Reads at most five records and joins their texts with "; ". ODBC ranks the most important record
// first, which is why the first SQLSTATE is the one kept. The records belong to the handle and are
// replaced by the next ODBC call on it, so this must run right after the failure and before the
// handle is freed.
Diag diag(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  for (SQLSMALLINT i = 1; i <= 5; ++i) {
    SQLCHAR state[6] = {0};
    SQLCHAR msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!ok(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
    if (d.state.empty()) d.state = reinterpret_cast<char*>(state);
    if (!d.text.empty()) d.text += "; ";
    d.text += reinterpret_cast<char*>(msg);
  }
  if (d.text.empty()) d.text = "unknown ODBC error";
  return d;
}

platform::Error odbc_error(std::string_view what, SQLSMALLINT type, SQLHANDLE h) {
  auto d = diag(type, h);
  return platform::Error::of(DbError(d.state, "", 0, d.text)).wrap(fmt::format("db odbc {} failed", what));
}

// The names go into the column metadata. A code without a name here still shows its number, for
// example "SQLTYPE(99)".
std::string type_name(SQLSMALLINT t) {
  switch (t) {
    case SQL_CHAR: return "CHAR";
    case SQL_VARCHAR: return "VARCHAR";
    case SQL_LONGVARCHAR: return "LONGVARCHAR";
    case SQL_WCHAR: return "WCHAR";
    case SQL_WVARCHAR: return "WVARCHAR";
    case SQL_WLONGVARCHAR: return "WLONGVARCHAR";
    case SQL_DECIMAL: return "DECIMAL";
    case SQL_NUMERIC: return "NUMERIC";
    case SQL_SMALLINT: return "SMALLINT";
    case SQL_INTEGER: return "INTEGER";
    case SQL_REAL: return "REAL";
    case SQL_FLOAT: return "FLOAT";
    case SQL_DOUBLE: return "DOUBLE";
    case SQL_BIT: return "BIT";
    case SQL_TINYINT: return "TINYINT";
    case SQL_BIGINT: return "BIGINT";
    case SQL_BINARY: return "BINARY";
    case SQL_VARBINARY: return "VARBINARY";
    case SQL_LONGVARBINARY: return "LONGVARBINARY";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME: return "TIME";
    case SQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case SQL_GUID: return "GUID";
    default: return fmt::format("SQLTYPE({})", t);
  }
}

// Owns a statement handle, so that every early return frees it. Freeing also closes an open cursor
// and drops the parameter bindings. A copy would free the same handle twice.
struct Stmt {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~Stmt() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

// Reads one column of the current row as a database value.
Result<Value> read_value(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT type) {
  // The driver writes the value's length or SQL_NULL_DATA here. NULL can only be seen through it,
  // so each branch tests it before using the buffer.
  SQLLEN ind = 0;
  switch (type) {
    case SQL_BIT: {
      unsigned char b = 0;
      if (!ok(SQLGetData(h, col, SQL_C_BIT, &b, sizeof b, &ind))) return fail(odbc_error("fetch", SQL_HANDLE_STMT, h));
      if (ind == SQL_NULL_DATA) return Value{};
      return Value{b != 0};
    }
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_TINYINT:
    case SQL_BIGINT: {
      SQLBIGINT v = 0;
      if (!ok(SQLGetData(h, col, SQL_C_SBIGINT, &v, sizeof v, &ind)))
        return fail(odbc_error("fetch", SQL_HANDLE_STMT, h));
      if (ind == SQL_NULL_DATA) return Value{};
      return Value{static_cast<int64_t>(v)};
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
      double v = 0;
      if (!ok(SQLGetData(h, col, SQL_C_DOUBLE, &v, sizeof v, &ind)))
        return fail(odbc_error("fetch", SQL_HANDLE_STMT, h));
      if (ind == SQL_NULL_DATA) return Value{};
      return Value{v};
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE: {
      SQL_TIMESTAMP_STRUCT ts{};
      if (!ok(SQLGetData(h, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind)))
        return fail(odbc_error("fetch", SQL_HANDLE_STMT, h));
      if (ind == SQL_NULL_DATA) return Value{};
      using namespace std::chrono;
      // The fields are taken as UTC, with no zone shift. fraction counts billionths of a second,
      // so it maps directly to nanoseconds. A DATE column comes through the same struct with its
      // time at midnight.
      const auto day = sys_days{year{ts.year} / month{ts.month} / std::chrono::day{ts.day}};
      Time t = day + hours{ts.hour} + minutes{ts.minute} + seconds{ts.second} + nanoseconds{ts.fraction};
      return Value{t};
    }
    default: break;
  }
  // Types without a branch above, such as TIME and GUID, are read as text in the driver's own
  // format.
  const bool binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
  const SQLSMALLINT ctype = binary ? SQL_C_BINARY : SQL_C_CHAR;
  std::string out;
  char buf[4096];
  // Each SQLGetData call continues where the last one stopped. A text of 10000 bytes arrives as
  // 4095, 4095 and 1810, and the final SQL_SUCCESS ends the loop.
  for (;;) {
    SQLRETURN rc = SQLGetData(h, col, ctype, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return fail(odbc_error("fetch", SQL_HANDLE_STMT, h));
    if (ind == SQL_NULL_DATA) return Value{};
    // A text chunk ends in a NUL the driver adds; a binary chunk does not.
    const std::size_t room = binary ? sizeof buf : sizeof buf - 1;
    // ind holds the bytes that were left before this call, not the bytes copied, so it is capped
    // at what fits in the buffer. SQL_NO_TOTAL means the driver does not know the length, and then
    // the buffer is full.
    const std::size_t got =
        (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room) ? room : static_cast<std::size_t>(ind);
    out.append(buf, got);
    if (rc == SQL_SUCCESS) break;
  }
  if (binary) return Value::bytes(std::move(out));
  return Value{std::move(out)};
}

}  // namespace

// Splits at each ';' and masks the value of a pwd or password key in any letter case, keeping the
// key as written: "DSN=x;Pwd=abc;" becomes "DSN=x;Pwd=xxxxx;". The mask has a fixed width, so it
// does not show the length.
std::string redact_connection_string(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto semi = s.find(';', i);
    std::string_view part = s.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
    const auto eq = part.find('=');
    std::string key(part.substr(0, eq));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!key.empty() && key.front() == ' ') key.erase(key.begin());
    if (eq != std::string_view::npos && (key == "pwd" || key == "password")) {
      out += part.substr(0, eq + 1);
      out += "xxxxx";
    } else {
      out += part;
    }
    if (semi == std::string_view::npos) break;
    out += ';';
    i = semi + 1;
  }
  return out;
}

// Each handle is stored in c as soon as it exists, so an early return lets the destructor free
// what was allocated so far.
Result<std::unique_ptr<OdbcConn>> OdbcConn::open(const std::string& connection_string) {
  std::unique_ptr<OdbcConn> c(new OdbcConn());
  SQLHENV env = SQL_NULL_HENV;
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return fail("db odbc open failed: no environment");
  c->env_ = env;
  // ODBC requires the version to be set before a connection handle is allocated from the
  // environment.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return fail(odbc_error("open", SQL_HANDLE_ENV, env));
  c->dbc_ = dbc;
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
  SQLSMALLINT outlen = 0;
  SQLRETURN rc =
      SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection_string.c_str())),
                       static_cast<SQLSMALLINT>(connection_string.size()), nullptr, 0, &outlen, SQL_DRIVER_NOPROMPT);
  if (!ok(rc)) {
    // The error text must be read before the handle is freed. dbc_ is then cleared so that the
    // destructor does not disconnect and free the handle a second time.
    auto e = odbc_error("open", SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    c->dbc_ = nullptr;
    return fail(e);
  }
  return c;
}

// The order matters: SQLDisconnect fails while a transaction is open, and the environment can be
// freed only after its connection.
OdbcConn::~OdbcConn() {
  if (dbc_) {
    if (in_tx_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

// With fetch false the result carries only the affected row count. An already ended context
// returns before the driver is touched.
Result<QueryResult> OdbcConn::run(const Ctx& ctx, std::string_view sql, const Params& params, bool fetch) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  Stmt st;
  if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st.h))) {
    broken_ = true;
    return fail(odbc_error("statement", SQL_HANDLE_DBC, dbc_));
  }
  if (auto left = ctx.remaining()) {
    // The driver takes whole seconds, and 0 would mean no limit. Rounding down and adding one
    // turns 0.3s into 1 and 1.5s into 2, so the driver's limit does not fire before the context's
    // own deadline.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left).count() + 1;
    SQLSetStmtAttr(st.h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
  }
  std::string text(sql);
  if (!ok(SQLPrepare(st.h, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()))))
    return fail(odbc_error("prepare", SQL_HANDLE_STMT, st.h));

  // Parameter buffers live until the statement has run.
  struct Param {
    std::string text;
    SQLBIGINT i = 0;
    double d = 0;
    unsigned char b = 0;
    SQLLEN ind = 0;
  };
  // SQLBindParameter stores addresses, and the driver reads through them only in SQLExecute. The
  // vector gets its full size at once because growing it would move the buffers.
  std::vector<Param> bufs(params.size());
  for (std::size_t k = 0; k < params.size(); ++k) {
    const Value& v = params[k];
    Param& p = bufs[k];
    const auto n = static_cast<SQLUSMALLINT>(k + 1);
    SQLRETURN rc = SQL_SUCCESS;
    switch (v.kind()) {
      case Value::Kind::Null:
        p.ind = SQL_NULL_DATA;
        rc = SQLBindParameter(st.h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &p.ind);
        break;
      case Value::Kind::Bool:
        p.b = *v.get_if<bool>() ? 1 : 0;
        rc = SQLBindParameter(st.h, n, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &p.b, 0, nullptr);
        break;
      case Value::Kind::Int:
        p.i = *v.get_if<int64_t>();
        rc = SQLBindParameter(st.h, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &p.i, 0, nullptr);
        break;
      case Value::Kind::Uint:
        // A uint64 may exceed the signed 64-bit C type, so it travels as decimal text. The largest
        // value, 18446744073709551615, has 20 digits, hence the precision of 20.
        p.text = std::to_string(*v.get_if<uint64_t>());
        p.ind = static_cast<SQLLEN>(p.text.size());
        rc = SQLBindParameter(st.h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_NUMERIC, 20, 0, p.text.data(), 0, &p.ind);
        break;
      case Value::Kind::Double:
        p.d = *v.get_if<double>();
        rc = SQLBindParameter(st.h, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &p.d, 0, nullptr);
        break;
      case Value::Kind::Time:
      case Value::Kind::Text:
      case Value::Kind::Bytes: {
        const bool bin = v.kind() == Value::Kind::Bytes;
        p.text = bin ? v.get_if<Bytes>()->data : v.to_text();
        p.ind = static_cast<SQLLEN>(p.text.size());
        // The declared column size stays at least 1 even for empty data. The real length 0 is in
        // ind, which keeps an empty string distinct from NULL.
        const SQLULEN size = p.text.empty() ? 1 : p.text.size();
        rc = SQLBindParameter(st.h, n, SQL_PARAM_INPUT, bin ? SQL_C_BINARY : SQL_C_CHAR,
                              bin ? SQL_VARBINARY : (size > 4000 ? SQL_LONGVARCHAR : SQL_VARCHAR), size, 0,
                              p.text.data(), static_cast<SQLLEN>(p.text.size()), &p.ind);
        break;
      }
    }
    if (!ok(rc)) return fail(odbc_error("bind", SQL_HANDLE_STMT, st.h));
  }

  SQLRETURN rc;
  {
    // A stop of the context cancels the statement from the stopping thread.
    std::stop_callback on_stop(ctx.stop_token(), [h = st.h] { SQLCancel(h); });
    rc = SQLExecute(st.h);
  }
  // SQL_NO_DATA is the answer to an UPDATE or DELETE that matched no rows, so it is not a failure.
  if (!ok(rc) && rc != SQL_NO_DATA) {
    auto e = odbc_error("execute", SQL_HANDLE_STMT, st.h);
    // A cancelled statement fails with a driver error as well, so the context is asked first and
    // its reason is reported, with the driver's text attached.
    if (auto ended = ctx.err()) return fail(ended->wrap(e.what()));
    const auto d = diag(SQL_HANDLE_STMT, st.h);
    // HYT00 and HYT01 are the ODBC timeout states and become the same deadline error a context
    // gives. States of class 08 are connection failures and mark the connection as unfit for
    // reuse.
    if (d.state == "HYT00" || d.state == "HYT01") return fail(platform::Error::of(platform::DeadlineExceeded{}));
    if (d.state.rfind("08", 0) == 0) broken_ = true;
    return fail(e);
  }
  QueryResult out;
  SQLLEN affected = 0;
  // Drivers report -1 when the count is unknown, as many do for a SELECT; such a value is ignored.
  if (ok(SQLRowCount(st.h, &affected)) && affected >= 0) out.rows_affected = affected;
  SQLSMALLINT ncols = 0;
  SQLNumResultCols(st.h, &ncols);
  if (!fetch || ncols == 0) return out;
  // One column list is shared by the result and all its rows.
  auto cols = std::make_shared<Columns>();
  std::vector<SQLSMALLINT> types(ncols);
  for (SQLSMALLINT i = 1; i <= ncols; ++i) {
    SQLCHAR name[256] = {0};
    SQLSMALLINT nlen = 0, dtype = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(st.h, i, name, sizeof name, &nlen, &dtype, &size, &digits, &nullable);
    types[i - 1] = dtype;
    cols->push_back(Column{reinterpret_cast<char*>(name), type_name(dtype), dtype});
  }
  out.columns = cols;
  for (;;) {
    // The stop callback covers only the execute call, so a long fetch looks at the context before
    // each row.
    if (ctx.done()) {
      SQLCancel(st.h);
      return fail(*ctx.err());
    }
    rc = SQLFetch(st.h);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return fail(odbc_error("fetch", SQL_HANDLE_STMT, st.h));
    std::vector<Value> vals;
    vals.reserve(ncols);
    // Columns are read from left to right because many drivers allow SQLGetData only in ascending
    // column order.
    for (SQLSMALLINT i = 1; i <= ncols; ++i) {
      auto v = read_value(st.h, static_cast<SQLUSMALLINT>(i), types[i - 1]);
      if (!v) return fail(v.error());
      vals.push_back(std::move(*v));
    }
    out.rows.emplace_back(cols, std::move(vals));
  }
  SQLCloseCursor(st.h);
  // A query whose driver gave no row count reports the number of rows fetched.
  if (out.rows_affected == 0) out.rows_affected = static_cast<int64_t>(out.rows.size());
  return out;
}

Result<QueryResult> OdbcConn::query(const Ctx& ctx, std::string_view sql, const Params& params) {
  return run(ctx, sql, params, true);
}

Result<int64_t> OdbcConn::exec(const Ctx& ctx, std::string_view sql, const Params& params) {
  auto r = run(ctx, sql, params, false);
  if (!r) return fail(r.error());
  return r->rows_affected;
}

// Prepares the statement without executing it, so the column list comes with no effect on the
// data. SQL that returns no result set gives an empty list.
Result<Columns> OdbcConn::describe(std::string_view sql) {
  Stmt st;
  if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st.h))) return fail(odbc_error("statement", SQL_HANDLE_DBC, dbc_));
  std::string text(sql);
  if (!ok(SQLPrepare(st.h, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()))))
    return fail(odbc_error("prepare", SQL_HANDLE_STMT, st.h));
  SQLSMALLINT ncols = 0;
  if (!ok(SQLNumResultCols(st.h, &ncols))) return fail(odbc_error("describe", SQL_HANDLE_STMT, st.h));
  Columns cols;
  for (SQLSMALLINT i = 1; i <= ncols; ++i) {
    SQLCHAR name[256] = {0};
    SQLSMALLINT nlen = 0, dtype = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!ok(SQLDescribeCol(st.h, i, name, sizeof name, &nlen, &dtype, &size, &digits, &nullable)))
      return fail(odbc_error("describe", SQL_HANDLE_STMT, st.h));
    cols.push_back(Column{reinterpret_cast<char*>(name), type_name(dtype), dtype});
  }
  return cols;
}

// ODBC has no begin call. With autocommit off, the next statement opens the transaction, and it
// stays open until end_tx.
Status OdbcConn::begin() {
  if (in_tx_) return fail("db odbc begin failed: the ODBC client does not support nested transactions");
  if (!ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
    return fail(odbc_error("begin", SQL_HANDLE_DBC, dbc_));
  in_tx_ = true;
  return {};
}

Status OdbcConn::end_tx(bool commit) {
  if (!in_tx_) return fail("db odbc: no transaction");
  // This must come before autocommit is switched back on, since that switch commits whatever is
  // still open and would defeat a rollback.
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK);
  in_tx_ = false;
  SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  if (!ok(rc)) return fail(odbc_error(commit ? "commit" : "rollback", SQL_HANDLE_DBC, dbc_));
  return {};
}

Status OdbcConn::commit() { return end_tx(true); }
Status OdbcConn::rollback() { return end_tx(false); }

// Goes through run, so a ping that fails with a class 08 state also marks the connection broken.
Status OdbcConn::ping(const Ctx& ctx) {
  auto r = exec(ctx, "SELECT 1");
  if (!r) return fail(r.error());
  return {};
}

OdbcPool::OdbcPool(std::string connection_string, std::size_t max_idle)
    : connection_string_(std::move(connection_string)), max_idle_(max_idle) {}
OdbcPool::~OdbcPool() = default;

// The lease points back to its pool, so the pool must outlive it. An emptied lease has no
// connection and gives nothing back.
OdbcPool::Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

// Takes the most recently returned connection first. A new one is opened after the lock is
// released, so a slow connect does not block other threads. max_idle_ limits only the idle list,
// not the number of connections on lease.
Result<OdbcPool::Lease> OdbcPool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  auto c = OdbcConn::open(connection_string_);
  if (!c) return fail(c.error());
  return Lease(this, std::move(*c));
}

void OdbcPool::give_back(std::unique_ptr<OdbcConn> c) {
  // Returning here destroys c, which closes the connection.
  if (c->broken()) return;
  // The next user must not inherit an open transaction. The rollback talks to the server, so it
  // runs before the lock is taken.
  if (c->in_transaction()) (void)c->rollback();
  std::lock_guard lock(mu_);
  // When the list is full, c is closed as the parameter goes away, after the lock has been
  // released.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(c));
}

// Closes idle connections only; those on lease stay usable by their holders.
void OdbcPool::close() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

}  // namespace tools::db::odbc
