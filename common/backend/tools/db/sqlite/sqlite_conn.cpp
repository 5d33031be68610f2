#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"

#include "common/backend/tools/db/time_text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fmt/format.h>

namespace tools::db::sqlite {

using platform::fail;

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Maps extended result codes to SQLSTATE text. An extended code carries its primary code in the
// low byte, so constraint failures not listed here still give the general 23000.
std::string sqlstate_of(int ext) {
  switch (ext) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "23505";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "23503";
    case SQLITE_CONSTRAINT_NOTNULL: return "23502";
    case SQLITE_CONSTRAINT_CHECK: return "23514";
    default: return (ext & 0xff) == SQLITE_CONSTRAINT ? "23000" : "";
  }
}

struct StmtGuard {
  sqlite3_stmt* s = nullptr;
  ~StmtGuard() {
    if (s) sqlite3_finalize(s);
  }
};

// True when nothing but whitespace, semicolons and -- comments is left; run uses it to tell a
// closing semicolon from a second statement.
bool blank(const char* p) {
  if (!p) return true;
  while (*p) {
    if (*p == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
    ++p;
  }
  return true;
}

}  // namespace

SqliteConn::Reading SqliteConn::reading_of(const char* declared_type) {
  // SQLite gives a null declared type for an expression such as count(*), which therefore reads as
  // Plain. Matching is by substring, so BOOLEAN, DATETIME and TIMESTAMP need no entries of their
  // own.
  const std::string t = declared_type ? upper(declared_type) : "";
  if (t.find("BOOL") != std::string::npos) return Reading::Bool;
  if (t.find("DATE") != std::string::npos || t.find("TIME") != std::string::npos) return Reading::Time;
  return Reading::Plain;
}

// The cells of a result row come through here too (sqlite3_column_value): a connection is used by one
// caller at a time, so the value needs no lock of the connection's own.
Value SqliteConn::read(sqlite3_value* v, Reading reading) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
      const int64_t i = sqlite3_value_int64(v);
      if (reading == Reading::Bool) return Value(i != 0);
      if (reading == Reading::Time) return Value(Time(std::chrono::seconds(i)));
      return Value(i);
    }
    case SQLITE_FLOAT: return Value(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      std::string s(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
      // Text that does not parse as a time is kept as text instead of failing the row.
      if (reading == Reading::Time)
        if (auto t = parse_time_text(s)) return Value(t->time);
      return Value(std::move(s));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a zero-length blob, and std::string must not be built
      // from null.
      const char* p = static_cast<const char*>(sqlite3_value_blob(v));
      return Value::bytes(std::string(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))));
    }
    default: return Value();
  }
}

platform::Error SqliteConn::error(int rc) const {
  int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  std::string constraint;
  auto pos = msg.find("constraint failed: ");
  // 19 is the length of the searched text: "UNIQUE constraint failed: users.login" leaves
  // users.login. A message without the colon part leaves the constraint name unset.
  if (pos != std::string::npos) constraint = msg.substr(pos + 19);
  return platform::Error::of(DbError(sqlstate_of(ext), constraint, ext, msg));
}

Result<std::unique_ptr<SqliteConn>> SqliteConn::open(const std::string& dsn) {
  std::string path = dsn;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int busy_ms = 5000;
  if (path.rfind("file:", 0) == 0) {
    flags |= SQLITE_OPEN_URI;
  } else if (auto q = path.find('?'); q != std::string::npos) {
    std::string params = path.substr(q + 1);
    path.resize(q);
    size_t p = 0;
    // With _busy_timeout=100&_foreign_keys=1 the first pair ends at 17 and the second starts at
    // 18; after the last pair p is one past the size, which ends the loop. Names other than the
    // two timeout ones are ignored.
    while (p <= params.size()) {
      size_t e = params.find('&', p);
      if (e == std::string::npos) e = params.size();
      std::string kv = params.substr(p, e - p);
      auto eq = kv.find('=');
      if (eq != std::string::npos) {
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "_busy_timeout" || k == "_timeout") busy_ms = std::atoi(v.c_str());
      }
      p = e + 1;
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle; its message is copied before the close frees it.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close(db);
    return std::unexpected(platform::Error::of(DbError("", "", rc, msg)).wrap("db sqlite open " + path + " failed"));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_ms);
  // Owned from here on, so the failure return below closes the handle through the destructor.
  std::unique_ptr<SqliteConn> c(new SqliteConn(db));
  char* err = nullptr;
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "PRAGMA foreign_keys = ON failed";
    sqlite3_free(err);
    return fail("db sqlite open " + path + " failed: " + msg);
  }
  return c;
}

SqliteConn::~SqliteConn() {
  if (db_) sqlite3_close_v2(db_);
}

// sqlite3_interrupt may be called from any thread while the connection is open.
void SqliteConn::interrupt() {
  if (db_) sqlite3_interrupt(db_);
}

Status SqliteConn::run_ping() {
  auto r = run("SELECT 1", {});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<QueryResult> SqliteConn::run(std::string_view sql, const Params& params) {
  StmtGuard st;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.s, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  if (!st.s) return QueryResult{};  // empty statement
  // prepare compiles only the first statement and points tail behind it; without this check
  // "SELECT 1; DROP TABLE t" would run its first half and drop the rest unnoticed.
  if (tail && tail < sql.data() + sql.size()) {
    std::string rest(tail, sql.data() + sql.size());
    if (!blank(rest.c_str())) return fail("db sqlite query failed: several statements (use exec_script)");
  }
  int expected = sqlite3_bind_parameter_count(st.s);
  // SQLite treats an unbound placeholder as NULL, so a missing parameter has to be refused here.
  if (expected != static_cast<int>(params.size()))
    return fail(fmt::format("db sqlite query failed: {} parameters for {} placeholders", params.size(), expected));
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    int k = static_cast<int>(i + 1);
    switch (v.kind()) {
      case Value::Kind::Null: rc = sqlite3_bind_null(st.s, k); break;
      case Value::Kind::Bool: rc = sqlite3_bind_int(st.s, k, *v.get_if<bool>() ? 1 : 0); break;
      case Value::Kind::Int: rc = sqlite3_bind_int64(st.s, k, *v.get_if<int64_t>()); break;
      case Value::Kind::Uint: {
        uint64_t u = *v.get_if<uint64_t>();
        // SQLite integers are signed 64-bit, so 2^63 and above would come back negative.
        if (u > static_cast<uint64_t>(INT64_MAX))
          return fail(fmt::format("db sqlite query failed: parameter {} ({}) exceeds the signed 64-bit range", k, u));
        rc = sqlite3_bind_int64(st.s, k, static_cast<sqlite3_int64>(u));
        break;
      }
      case Value::Kind::Double: rc = sqlite3_bind_double(st.s, k, *v.get_if<double>()); break;
      case Value::Kind::Text: {
        const auto& s = *v.get_if<std::string>();
        rc = sqlite3_bind_text64(st.s, k, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Value::Kind::Bytes: {
        const auto& b = v.get_if<Bytes>()->data;
        rc = sqlite3_bind_blob64(st.s, k, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
      case Value::Kind::Time: {
        char text[kTimeTextRoom];  // stored as its SQL text
        const auto n = write_sql_utc(text, *v.get_if<Time>());
        // SQLITE_TRANSIENT makes SQLite copy the text, needed because this buffer is gone before
        // the statement is stepped.
        rc = sqlite3_bind_text64(st.s, k, text, n, SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
  }
  QueryResult out;
  int nc = sqlite3_column_count(st.s);
  auto cols = std::make_shared<Columns>();
  std::vector<Reading> conv(nc, Reading::Plain);
  for (int c = 0; c < nc; ++c) {
    const char* decl = sqlite3_column_decltype(st.s, c);
    conv[c] = reading_of(decl);
    cols->push_back(Column{sqlite3_column_name(st.s, c), decl ? upper(decl) : "", 0});
  }
  out.columns = cols;
  int64_t nrows = 0;
  for (;;) {
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(error(rc));
    ++nrows;
    std::vector<Value> vals;
    vals.reserve(nc);
    for (int c = 0; c < nc; ++c) {
      int type = sqlite3_column_type(st.s, c);
      // An undeclared column takes the storage class of its first row; names is indexed by
      // SQLite's type codes, 1 for INTEGER to 5 for NULL. The rows share cols, so they see the
      // name too.
      if (nrows == 1 && (*cols)[c].db_type.empty()) {
        static const char* names[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
        (*cols)[c].db_type = names[type];
      }
      vals.push_back(read(sqlite3_column_value(st.s, c), conv[c]));
    }
    out.rows.emplace_back(cols, std::move(vals));
  }
  if (sqlite3_stmt_readonly(st.s)) {
    out.rows_affected = nrows;
  } else {
    out.rows_affected = sqlite3_changes64(db_);
    out.last_insert_id = sqlite3_last_insert_rowid(db_);
  }
  return out;
}

Status SqliteConn::run_script(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

}  // namespace tools::db::sqlite
