/*
 * Runs statements, scripts and bulk loads on one libpq connection and turns the server's text
 * results into Values. Parameterised statements go through run, which encodes the parameters, and
 * execute, which chooses between a one-off call and a named prepared statement. The cache of
 * prepared statements must agree with the server session, so names to be dropped are queued and
 * deallocated only while no transaction is open. Scripts and statements that may change the schema
 * empty that cache. Bulk loads stream rows through COPY and must leave the protocol drained before
 * the connection is used again.
 */
#include "common/backend/tools/db/postgres/pg_conn.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "common/backend/tools/redact/redact.hpp"

namespace tools::db::postgres {

using platform::fail;

namespace {

enum : Oid {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kJson = 114,
  kXml = 142,
  kFloat4 = 700,
  kFloat8 = 701,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kInterval = 1186,
  kTimetz = 1266,
  kNumeric = 1700,
  kUuid = 2950,
  kJsonb = 3802,
};

// Array names carry the leading underscore and upper case that the catalog query in type_name
// would also give. A null return sends type_name on to its own cache and that query.
const char* builtin_type_name(Oid oid) {
  switch (oid) {
    case kBool: return "BOOL";
    case kBytea: return "BYTEA";
    case kChar: return "CHAR";
    case kName: return "NAME";
    case kInt8: return "INT8";
    case kInt2: return "INT2";
    case kInt4: return "INT4";
    case kText: return "TEXT";
    case kOid: return "OID";
    case kJson: return "JSON";
    case kXml: return "XML";
    case kFloat4: return "FLOAT4";
    case kFloat8: return "FLOAT8";
    case kBpchar: return "BPCHAR";
    case kVarchar: return "VARCHAR";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimestamp: return "TIMESTAMP";
    case kTimestamptz: return "TIMESTAMPTZ";
    case kInterval: return "INTERVAL";
    case kTimetz: return "TIMETZ";
    case kNumeric: return "NUMERIC";
    case kUuid: return "UUID";
    case kJsonb: return "JSONB";
    case 1000: return "_BOOL";
    case 1005: return "_INT2";
    case 1007: return "_INT4";
    case 1016: return "_INT8";
    case 1009: return "_TEXT";
    case 1015: return "_VARCHAR";
    case 1021: return "_FLOAT4";
    case 1022: return "_FLOAT8";
    case 1231: return "_NUMERIC";
    case 1115: return "_TIMESTAMP";
    case 1185: return "_TIMESTAMPTZ";
    case 1182: return "_DATE";
    case 199: return "_JSON";
    case 2951: return "_UUID";
    case 3807: return "_JSONB";
    default: return nullptr;
  }
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads both text forms of bytea. In the hex form \x4142 becomes the two bytes "AB"; an odd number
// of digits or a character that is not hex is an error.
Result<std::string> decode_bytea(std::string_view s) {
  std::string out;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    if ((s.size() - 2) % 2 != 0) return fail("db postgres bad bytea text");
    out.reserve((s.size() - 2) / 2);
    for (size_t i = 2; i + 1 < s.size(); i += 2) {
      int a = hexval(s[i]), b = hexval(s[i + 1]);
      if (a < 0 || b < 0) return fail("db postgres bad bytea text");
      out += static_cast<char>(a * 16 + b);
    }
    return out;
  }
  // The old escape format.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < s.size()) {
      // A backslash with three octal digits is one byte: \101 gives 1*64 + 0*8 + 1 = 65, the
      // letter A.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      return fail("db postgres bad bytea text");
    }
  }
  return out;
}

// Whatever cannot be parsed as its type is returned as text instead of failing the whole query.
// Types without a case, NUMERIC among them, stay text too, so no digits are lost to a double.
Value convert(Oid oid, const char* data, int len) {
  std::string_view s(data, static_cast<size_t>(len));
  switch (oid) {
    case kBool: return Value(s == "t");
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid: {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      // The entire text has to be consumed, so a number with trailing characters is not cut short.
      if (ec == std::errc() && p == s.data() + s.size()) return Value(i);
      return Value(std::string(s));
    }
    case kFloat4:
    case kFloat8: {
      Value t{std::string(s)};
      if (auto d = t.as_double()) return Value(*d);
      return t;
    }
    case kBytea: {
      auto b = decode_bytea(s);
      if (b) return Value::bytes(std::move(*b));
      return Value(std::string(s));
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz: {
      auto t = parse_time_text(s);
      if (t) return Value(t->time);
      return Value(std::string(s));  // infinity, BC dates
    }
    default: return Value(std::string(s));
  }
}

std::string field(const PGresult* r, int code) {
  const char* f = PQresultErrorField(r, code);
  return f ? f : "";
}

// Prefers the server's own fields and falls back to the connection's message when there is no
// result or no primary text, as after a lost connection. It copies strings out of r, so call it
// before r is cleared. The SQLSTATE and the constraint name also travel as separate values in
// DbError.
platform::Error result_error(const PGresult* r, PGconn* c) {
  std::string state = r ? field(r, PG_DIAG_SQLSTATE) : "";
  std::string primary = r ? field(r, PG_DIAG_MESSAGE_PRIMARY) : "";
  // The non-localized severity stays English whatever language the server's messages use.
  std::string severity = r ? field(r, PG_DIAG_SEVERITY_NONLOCALIZED) : "";
  std::string msg;
  if (!primary.empty()) {
    msg = fmt::format("{}: {} (SQLSTATE {})", severity.empty() ? "ERROR" : severity, primary, state);
  } else {
    msg = c ? PQerrorMessage(c) : "db postgres failure";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  }
  return platform::Error::of(DbError(state, r ? field(r, PG_DIAG_CONSTRAINT_NAME) : "", 0, msg));
}

// Spells the special values as PostgreSQL does; finite ones get fmt's shortest text that reads
// back as the same double. Parameters and COPY rows share it.
std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", d);
}

// The first word of a statement, upper-cased (leading blanks and parentheses skipped).
std::string first_word(std::string_view sql) {
  // "  (select 1)" gives SELECT. A statement that opens with a comment gives an empty word, so it
  // is not prepared.
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  std::string w;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) && w.size() < 16)
    w += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return w;
}

// Statements worth preparing: queries whose plan the server can keep.
bool preparable(std::string_view word) {
  return word == "SELECT" || word == "WITH" || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
         word == "VALUES";
}

// Statements that leave the connection's prepared statements alone: transaction control and settings.
bool keeps_statements(std::string_view word) {
  // Any word not listed, such as CREATE, ALTER, DROP or DISCARD, makes the callers drop the whole
  // cache.
  return word.empty() || preparable(word) || word == "BEGIN" || word == "COMMIT" || word == "ROLLBACK" ||
         word == "START" || word == "END" || word == "SAVEPOINT" || word == "RELEASE" || word == "SET" ||
         word == "SHOW" || word == "RESET" || word == "LOCK" || word == "LISTEN" || word == "UNLISTEN" ||
         word == "NOTIFY" || word == "ANALYZE" || word == "EXPLAIN" || word == "COPY";
}

// A prepared statement the server no longer has, or cannot run with its result type after a schema change.
bool stale_statement(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return false;
  const std::string_view s(state);
  if (s == "26000") return true;  // invalid_sql_statement_name
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  // 0A000 covers every unsupported feature, so the message has to confirm that the cached plan is
  // the cause.
  return s == "0A000" && msg && std::string_view(msg).find("cached plan") != std::string_view::npos;
}

// Owns one result until the scope ends, which covers the early error returns; a null result is
// allowed.
struct ResultGuard {
  PGresult* r;
  ~ResultGuard() {
    if (r) PQclear(r);
  }
};

}  // namespace

Result<std::unique_ptr<PgConn>> PgConn::open(const std::string& dsn, PgOptions options) {
  // Null means only that memory ran out. A failed connection still returns an object, which has to
  // be asked for its status and released with PQfinish, and its message must be copied before
  // that.
  PGconn* c = PQconnectdb(dsn.c_str());
  if (!c) return fail("db postgres open failed: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    // libpq quotes the parts of a malformed connection string it could not read: never show its secrets.
    std::string msg = redact::text_of(PQerrorMessage(c), dsn);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    PQfinish(c);
    return std::unexpected(platform::Error::of(DbError("08001", "", 0, msg)).wrap("db postgres open failed"));
  }
  // libpq prints notices to stderr by default; the empty processor drops them.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  // With a limit of zero, execute would look for the oldest entry of an empty map, so the cache is
  // switched off instead.
  if (options.max_cached_statements == 0) options.cache_statements = false;
  // The cancel object is made up front so that interrupt, called from another thread, need not
  // touch conn_.
  return std::unique_ptr<PgConn>(new PgConn(c, PQgetCancel(c), options));
}

PgConn::~PgConn() {
  if (cancel_) PQfreeCancel(cancel_);
  if (conn_) PQfinish(conn_);
}

bool PgConn::lost() const { return !conn_ || PQstatus(conn_) == CONNECTION_BAD; }

void PgConn::interrupt() {
  // PQcancel is safe to call from another thread while the connection runs a statement.
  char buf[256];
  // Only asks the server to stop. The thread running the statement sees the outcome as that
  // statement's error, or as its normal result if the request came too late.
  if (cancel_) (void)PQcancel(cancel_, buf, sizeof buf);
}

// An empty statement: a round trip the server answers even inside a failed transaction.
Status PgConn::run_ping() { return run_script(""); }

std::string PgConn::type_name(unsigned oid) {
  if (const char* n = builtin_type_name(oid)) return n;
  auto it = type_names_.find(oid);
  if (it != type_names_.end()) return it->second;
  std::string name;
  std::string id = std::to_string(oid);
  const char* vals[1] = {id.c_str()};
  PGresult* r = PQexecParams(conn_, "SELECT upper(typname) FROM pg_type WHERE oid = $1::oid", 1, nullptr, vals, nullptr,
                             nullptr, 0);
  ResultGuard g{r};
  // Either outcome is remembered, so an oid is looked up once per connection; one that is not
  // found, say 99999, is named OID99999. The query may run while run still holds a result, since
  // that result has already been received in full.
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) name = PQgetvalue(r, 0, 0);
  else name = "OID" + id;
  type_names_[oid] = name;
  return name;
}

Result<QueryResult> PgConn::run(std::string_view sql, const Params& params) {
  const int n = static_cast<int>(params.size());
  // Type 0 leaves the choice to the server. Text, times, unsigned integers and nulls keep it, so a
  // text can fill a uuid or date column without a cast.
  std::vector<Oid> types(n, 0);
  std::vector<std::string> texts(n);
  std::vector<const char*> values(n, nullptr);
  std::vector<int> lengths(n, 0);
  std::vector<int> formats(n, 0);
  for (int i = 0; i < n; ++i) {
    const Value& v = params[i];
    switch (v.kind()) {
      // Goes on to the next parameter and leaves its pointer null, which libpq sends as SQL NULL.
      case Value::Kind::Null: continue;
      case Value::Kind::Bool:
        types[i] = kBool;
        texts[i] = *v.get_if<bool>() ? "true" : "false";
        break;
      case Value::Kind::Int:
        types[i] = kInt8;
        texts[i] = std::to_string(*v.get_if<int64_t>());
        break;
      // Left untyped because values above the int64 maximum do not fit INT8.
      case Value::Kind::Uint: texts[i] = std::to_string(*v.get_if<uint64_t>()); break;
      case Value::Kind::Double:
        types[i] = kFloat8;
        texts[i] = format_double(*v.get_if<double>());
        break;
      case Value::Kind::Text: texts[i] = *v.get_if<std::string>(); break;
      case Value::Kind::Bytes:
        types[i] = kBytea;
        // Binary format sends the raw bytes by length, so they need no escaping and may contain
        // zeros.
        formats[i] = 1;
        texts[i] = v.get_if<Bytes>()->data;
        break;
      case Value::Kind::Time: texts[i] = format_rfc3339_utc(*v.get_if<Time>()); break;
    }
    // These pointers stay valid until execute returns, because texts was sized in advance and is
    // not resized.
    values[i] = texts[i].c_str();
    lengths[i] = static_cast<int>(texts[i].size());
    // libpq reads a text-format parameter up to its first NUL and ignores the length, so the value
    // would be cut off silently.
    if (v.kind() == Value::Kind::Text && texts[i].find('\0') != std::string::npos)
      return fail("db postgres query failed: text parameter " + std::to_string(i + 1) + " holds a NUL byte");
  }
  std::string text(sql);
  // Set by execute to the columns slot of the cached statement, or left null when the statement
  // ran unprepared.
  std::shared_ptr<const Columns>* kept = nullptr;
  PGresult* r = execute(text, n, types.data(), values.data(), lengths.data(), formats.data(), &kept);
  ResultGuard g{r};
  ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT)
      return fail("db postgres query failed: COPY goes through copy_from");
    return std::unexpected(result_error(r, conn_));
  }
  QueryResult out;
  int nf = PQnfields(r);
  std::vector<Oid> oids(nf);
  for (int f = 0; f < nf; ++f) oids[f] = PQftype(r, f);
  // A prepared statement gives the same columns time after time: its last result's are shared.
  auto same_columns = [&](const Columns& cs) {
    // Number, type and name must all match, so a statement whose result has changed gets a fresh
    // description.
    if (cs.size() != static_cast<std::size_t>(nf)) return false;
    for (int f = 0; f < nf; ++f)
      if (cs[f].type_code != static_cast<int>(oids[f]) || cs[f].name != PQfname(r, f)) return false;
    return true;
  };
  std::shared_ptr<const Columns> cols;
  if (kept && *kept && same_columns(**kept)) {
    cols = *kept;
  } else {
    auto fresh = std::make_shared<Columns>();
    fresh->reserve(nf);
    for (int f = 0; f < nf; ++f) fresh->push_back(Column{PQfname(r, f), type_name(oids[f]), static_cast<int>(oids[f])});
    cols = std::move(fresh);
    if (kept) *kept = cols;
  }
  out.columns = cols;
  int nt = PQntuples(r);
  out.rows.reserve(nt);
  for (int t = 0; t < nt; ++t) {
    std::vector<Value> vals;
    vals.reserve(nf);
    for (int f = 0; f < nf; ++f) {
      if (PQgetisnull(r, t, f)) vals.emplace_back();
      else vals.push_back(convert(oids[f], PQgetvalue(r, t, f), PQgetlength(r, t, f)));
    }
    out.rows.emplace_back(cols, std::move(vals));
  }
  const char* ct = PQcmdTuples(r);
  // The count is empty for commands without one, such as CREATE TABLE. A result with rows but no
  // count falls back to the number of rows.
  if (ct && *ct) out.rows_affected = std::strtoll(ct, nullptr, 10);
  else if (st == PGRES_TUPLES_OK) out.rows_affected = nt;
  return out;
}

// Returns a result the caller must clear, possibly null or an error. Statements run unprepared
// when caching is off, the first word is not preparable, the transaction has failed, a DEALLOCATE
// ALL is still owed, or the text is new.
PGresult* PgConn::execute(const std::string& sql, int n, const unsigned* types, const char* const* values,
                          const int* lengths, const int* formats, std::shared_ptr<const Columns>** columns) {
  *columns = nullptr;
  auto unprepared = [&] { return PQexecParams(conn_, sql.c_str(), n, types, values, lengths, formats, 0); };
  if (!options_.cache_statements) return unprepared();
  const std::string word = first_word(sql);
  if (!preparable(word)) {
    // A schema change may give a kept plan another result type: start afresh after it.
    if (!keeps_statements(word)) forget_statements();
    return unprepared();
  }
  const PGTransactionStatusType tx = PQtransactionStatus(conn_);
  if (tx != PQTRANS_IDLE && tx != PQTRANS_INTRANS) return unprepared();
  settle_statements();
  // A DEALLOCATE ALL still owed (a schema change inside a transaction) would take a statement prepared now
  // with it: nothing is prepared until it has run.
  if (deallocate_all_) return unprepared();
  std::string key;
  // The key is the text, a NUL and the raw parameter types. The same SQL with an integer (type 20)
  // and with a text (type 0) therefore gets two prepared statements, as the server fixes the types
  // at prepare time.
  key.reserve(sql.size() + 1 + 4 * static_cast<std::size_t>(n));
  key.append(sql).push_back('\0');
  key.append(reinterpret_cast<const char*>(types), sizeof(unsigned) * static_cast<std::size_t>(n));
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    // Prepared the second time it comes: a text made once (values written into it) stays unnamed.
    if (seen_.size() >= 4 * options_.max_cached_statements) seen_.clear();
    if (auto [at, fresh] = seen_.try_emplace(key, 1); fresh) return unprepared();
    // Moves from seen to prepared. An evicted statement starts over and must come twice again
    // before it is prepared.
    seen_.erase(key);
    if (prepared_.size() >= options_.max_cached_statements) {
      // Evicts the least recently used entry: with used values 5, 9 and 7 the first one goes. Its
      // name is queued before the erase destroys it, and inside a transaction it waits there until
      // a later call.
      auto oldest = prepared_.begin();
      for (auto i = prepared_.begin(); i != prepared_.end(); ++i)
        if (i->second.used < oldest->second.used) oldest = i;
      stale_.push_back(std::move(oldest->second.name));
      prepared_.erase(oldest);
      settle_statements();
    }
    // Numbers are not reused, so a new name cannot clash with one still waiting for its
    // DEALLOCATE.
    std::string name = "kv_s" + std::to_string(++next_name_);
    PGresult* p = PQprepare(conn_, name.c_str(), sql.c_str(), n, types);
    if (!p || PQresultStatus(p) != PGRES_COMMAND_OK) return p;  // the statement's own error, as unprepared
    PQclear(p);
    it = prepared_.emplace(std::move(key), Prepared{std::move(name), 0}).first;
  }
  it->second.used = ++uses_;
  PGresult* r = PQexecPrepared(conn_, it->second.name.c_str(), n, values, lengths, formats, 0);
  if (!stale_statement(r)) {
    *columns = &it->second.columns;
    return r;
  }
  // The server dropped it (a DISCARD, a pooler) or its result type changed under it.
  stale_.push_back(std::move(it->second.name));
  // Outside a transaction the failed statement left nothing behind, so it can be run once more
  // unprepared. Inside one the error has already aborted the transaction, and the caller gets that
  // error.
  prepared_.erase(it);
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return r;  // the transaction is lost either way
  PQclear(r);
  settle_statements();
  return unprepared();
}

// Costs no round trip when nothing was prepared. The single names can be cleared because
// DEALLOCATE ALL covers them; the flag keeps that debt if a transaction is open now.
void PgConn::forget_statements() {
  if (prepared_.empty() && stale_.empty()) return;
  prepared_.clear();
  stale_.clear();
  seen_.clear();
  deallocate_all_ = true;
  settle_statements();
}

void PgConn::settle_statements() {
  if (!deallocate_all_ && stale_.empty()) return;
  // Inside a transaction a failing DEALLOCATE would abort the caller's work, so the queue is kept
  // for a later call.
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
  std::string sql = "DEALLOCATE ALL";
  if (!deallocate_all_) {
    sql.clear();
    for (const auto& name : stale_) sql += "DEALLOCATE " + name + ";";
  }
  PGresult* r = PQexec(conn_, sql.c_str());
  // A name the server has lost already is no trouble: it is gone either way.
  PQclear(r);
  deallocate_all_ = false;
  stale_.clear();
}

// Uses the simple protocol, which takes several statements at once but no parameters. A semicolon
// alone is enough to empty the cache, since "SET a = 1; DROP TABLE t" starts with a harmless word.
// The empty text of run_ping passes as PGRES_EMPTY_QUERY.
Status PgConn::run_script(std::string_view sql) {
  // A script may change the schema under a kept plan: start afresh after it.
  if (options_.cache_statements && (sql.find(';') != std::string_view::npos || !keeps_statements(first_word(sql))))
    forget_statements();
  std::string text(sql);
  PGresult* r = PQexec(conn_, text.c_str());
  ResultGuard g{r};
  ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  // The server is now waiting for rows. The copy has to be ended with an error and the results
  // read until null, or the next command on this connection would fail.
  if (st == PGRES_COPY_IN) {
    PQputCopyEnd(conn_, "COPY goes through copy_from");
    while (PGresult* x = PQgetResult(conn_)) PQclear(x);
    return fail("db postgres exec failed: COPY goes through copy_from");
  }
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY)
    return std::unexpected(result_error(r, conn_));
  return {};
}

// Writes one field of COPY's text format, where a tab ends a column, a newline ends a row and \N
// is null. Escaping the backslash keeps a text that reads \N from turning into a null.
void PgConn::append_copy_value(std::string& out, const Value& v) {
  auto esc = [&out](std::string_view s) {
    for (char c : s) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "\\N"; break;
    case Value::Kind::Bool: out += *v.get_if<bool>() ? 't' : 'f'; break;
    case Value::Kind::Int: out += std::to_string(*v.get_if<int64_t>()); break;
    case Value::Kind::Uint: out += std::to_string(*v.get_if<uint64_t>()); break;
    case Value::Kind::Double: out += format_double(*v.get_if<double>()); break;
    case Value::Kind::Text: esc(*v.get_if<std::string>()); break;
    case Value::Kind::Bytes: {
      static const char* hex = "0123456789abcdef";
      // COPY strips one level of backslashes, so two are written for bytea to receive \x. The byte
      // 0xAF then follows as "af".
      out += "\\\\x";
      for (unsigned char c : v.get_if<Bytes>()->data) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      break;
    }
    case Value::Kind::Time: out += format_rfc3339_utc(*v.get_if<Time>()); break;
  }
}

Result<int64_t> PgConn::copy_from(std::string_view table, const std::vector<std::string>& columns,
                                  const std::vector<std::vector<Value>>& rows) {
  // The callback holds i and rows by reference, which works because the other overload has
  // finished with it before this frame ends.
  size_t i = 0;
  return copy_from(table, columns, [&](std::vector<Value>& row) -> Result<bool> {
    if (i >= rows.size()) return false;
    row = rows[i++];
    return true;
  });
}

Result<int64_t> PgConn::copy_from(std::string_view table, const std::vector<std::string>& columns,
                                  const std::function<Result<bool>(std::vector<Value>& row)>& next) {
  std::string sql = "COPY " + quote_ident(Dialect::Postgres, table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += quote_ident(Dialect::Postgres, columns[i]);
  }
  sql += ") FROM STDIN";
  auto t0 = std::chrono::steady_clock::now();
  auto begin = std::chrono::system_clock::now();
  // Every way out after this point goes through here, so a load is traced once, with its row count
  // or its error. t.error points into r, which lives until the trace call has returned.
  auto finish = [&](Result<int64_t> r) -> Result<int64_t> {
    if (logger()) {
      SqlTrace t;
      t.where = std::source_location::current();
      t.begin = begin;
      t.elapsed = std::chrono::steady_clock::now() - t0;
      t.sql = sql;
      if (r) t.rows = *r;
      else t.error = &r.error();
      logger()->trace(t);
    }
    return r;
  };
  {
    PGresult* r = PQexec(conn_, sql.c_str());
    ResultGuard g{r};
    // A refused COPY, for example on a missing table, has not entered copy mode, so there is
    // nothing to end or drain.
    if (PQresultStatus(r) != PGRES_COPY_IN)
      return finish(std::unexpected(result_error(r, conn_).wrap("db postgres copy_from failed")));
  }
  std::string buf;
  buf.reserve(1 << 19);
  std::vector<Value> row;
  // Ending with a message makes the server fail the COPY, so rows already sent are not kept.
  // Reading the results to the end makes the connection ready for other commands.
  auto abort_copy = [&](const Error& e) -> Result<int64_t> {
    PQputCopyEnd(conn_, e.what().c_str());
    while (PGresult* x = PQgetResult(conn_)) PQclear(x);
    return finish(std::unexpected(e.wrap("db postgres copy_from failed")));
  };
  for (;;) {
    row.clear();
    auto more = next(row);
    if (!more) return abort_copy(more.error());
    if (!*more) break;
    if (row.size() != columns.size())
      return abort_copy(Error(fmt::format("row has {} values for {} columns", row.size(), columns.size())));
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) buf += '\t';
      append_copy_value(buf, row[i]);
    }
    buf += '\n';
    // Flushes after a whole row once 524288 bytes are reached, so memory depends on the largest
    // row and not on the number of rows.
    if (buf.size() >= (1 << 19)) {
      if (PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1)
        return finish(fail(std::string("db postgres copy_from failed: ") + PQerrorMessage(conn_)));
      buf.clear();
    }
  }
  if (!buf.empty() && PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1)
    return finish(fail(std::string("db postgres copy_from failed: ") + PQerrorMessage(conn_)));
  // A null message means a normal end. Whether the rows were accepted shows only in the results
  // read below.
  if (PQputCopyEnd(conn_, nullptr) != 1)
    return finish(fail(std::string("db postgres copy_from failed: ") + PQerrorMessage(conn_)));
  Result<int64_t> out = 0;
  // Reads on until null even after an error, as libpq requires before the next command. The first
  // error is kept; on success a "COPY 3" tag gives 3.
  while (PGresult* r = PQgetResult(conn_)) {
    ResultGuard g{r};
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      if (out) out = std::unexpected(result_error(r, conn_).wrap("db postgres copy_from failed"));
    } else if (out) {
      const char* ct = PQcmdTuples(r);
      out = ct && *ct ? std::strtoll(ct, nullptr, 10) : 0;
    }
  }
  return finish(out);
}

}  // namespace tools::db::postgres
