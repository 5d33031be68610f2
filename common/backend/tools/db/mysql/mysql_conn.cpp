/*
 * Runs statements on one MySQL connection through the C client library. A parameterised statement
 * is prepared, its values are bound from local buffers, and the rows are copied into a
 * QueryResult; a script goes over the plain text protocol and its results are dropped. Failures of
 * an open connection pass through error(), which builds the DbError and notes when the connection
 * is lost. A running statement is stopped from outside, by a second connection that sends KILL
 * QUERY with the first one's thread id.
 */
#include "common/backend/tools/db/mysql/mysql_conn.hpp"

#include <mysql.h>

#include <cstring>
#include <mutex>
#include <fmt/format.h>

namespace tools::db::mysql {

using platform::fail;

namespace {

// The protocol uses one type code for a binary column and its text twin, so MYSQL_TYPE_BLOB is
// reported as BLOB or TEXT depending on the flag.
const char* type_name(enum_field_types t, bool binary) {
  switch (t) {
    case MYSQL_TYPE_TINY: return "TINYINT";
    case MYSQL_TYPE_SHORT: return "SMALLINT";
    case MYSQL_TYPE_INT24: return "MEDIUMINT";
    case MYSQL_TYPE_LONG: return "INT";
    case MYSQL_TYPE_LONGLONG: return "BIGINT";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return "TIME";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING: return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    default: return "UNKNOWN";
  }
}

// DECIMAL and BIT are left out, so run() fetches them as strings and a decimal keeps its exact
// digits.
bool is_int(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
// TIME is left out because it is no point in time. It reaches the caller as text.
bool is_datetime(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_DATETIME2 ||
         t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIMESTAMP2;
}
bool is_binary_string(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    // Character set 63 is what separates binary data from text for these types.
    case MYSQL_TYPE_BIT: return f.charsetnr == 63;
    default: return false;
  }
}

// Finds the constraint's name in the message text. For "Duplicate entry 'ann' for key
// 'users.users_login_key'" it takes what stands between the last two quotes and cuts the table,
// giving users_login_key. Searching from the end keeps quotes inside the duplicate value out of
// the way. The result is empty when no name is found.
std::string constraint_of(unsigned code, const std::string& msg) {
  if (code == 1062 || code == 1586) {  // Duplicate entry '...' for key 'name'
    size_t e = msg.rfind('\'');
    if (e != std::string::npos && e > 0) {
      size_t b = msg.rfind('\'', e - 1);
      if (b != std::string::npos) {
        std::string k = msg.substr(b + 1, e - b - 1);
        // MySQL 8 writes table.key; keep the key's own name.
        if (auto dot = k.rfind('.'); dot != std::string::npos) k = k.substr(dot + 1);
        return k;
      }
    }
  }
  size_t c = msg.find("CONSTRAINT `");
  if (c != std::string::npos) {
    // 12 is the length of the searched text, CONSTRAINT with its space and backtick, so b is the
    // first character of the name.
    size_t b = c + 12, e = msg.find('`', b);
    if (e != std::string::npos) return msg.substr(b, e - b);
  }
  return "";
}

// The server reports duplicate keys, foreign key failures and NULL violations alike under state
// 23000. The error number tells them apart and gives the finer codes that DbError's predicates
// compare with.
std::string normal_sqlstate(unsigned code, const char* state) {
  switch (code) {
    case 1062:
    case 1586:
    case 1169: return "23505";  // duplicate key
    case 1451:
    case 1452:
    case 1216:
    case 1217: return "23503";  // foreign key
    case 1048: return "23502";  // column cannot be null
    case 4025:
    case 3819: return "23514";  // check constraint
    default: return state ? state : "";
  }
}

// The fields are taken as UTC, which holds because open() sets the session time zone to +00:00.
// The caller must rule out years beyond the range of Time and zero months or days first.
Time from_mysql_time(const MYSQL_TIME& t) {
  using namespace std::chrono;
  year_month_day ymd{year(static_cast<int>(t.year)), month(t.month), day(t.day)};
  Time tp = time_point_cast<nanoseconds>(sys_days(ymd)) + hours(t.hour) + minutes(t.minute) + seconds(t.second) +
            microseconds(t.second_part);
  return tp;
}

MYSQL_TIME to_mysql_time(Time t) {
  using namespace std::chrono;
  MYSQL_TIME m;
  std::memset(&m, 0, sizeof m);
  // Rounding down, not towards zero, keeps the time of day positive before 1970: one hour before
  // the epoch becomes 1969-12-31 plus 23 hours.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss<nanoseconds> hms{t - days};
  m.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  m.month = static_cast<unsigned>(ymd.month());
  m.day = static_cast<unsigned>(ymd.day());
  m.hour = static_cast<unsigned>(hms.hours().count());
  m.minute = static_cast<unsigned>(hms.minutes().count());
  m.second = static_cast<unsigned>(hms.seconds().count());
  // Digits below a microsecond are cut off, not rounded: 123456789 ns becomes 123456.
  m.second_part = static_cast<unsigned long>(duration_cast<microseconds>(hms.subseconds()).count());
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

// Closes the statement on each way out of run(). The stored flag is set once the result has been
// buffered, so a result is freed only if there is one.
struct StmtGuard {
  MYSQL_STMT* s = nullptr;
  bool stored = false;
  ~StmtGuard() {
    if (s) {
      if (stored) mysql_stmt_free_result(s);
      mysql_stmt_close(s);
    }
  }
};

}  // namespace

platform::Error MysqlConn::error(unsigned code, const char* state, const char* msg) {
  // These client codes mark the connection as broken. The flag is set here because ping,
  // statements and scripts all report their failures through this method.
  if (code == 2006 || code == 2013 || code == 2055) broken_ = true;
  // The text keeps the server's own state while the payload carries the mapped one: a duplicate
  // key reads "Error 1062 (23000): ..." but has sqlstate 23505.
  std::string text = fmt::format("Error {} ({}): {}", code, state ? state : "HY000", msg ? msg : "");
  return platform::Error::of(
      DbError(normal_sqlstate(code, state), constraint_of(code, msg ? msg : ""), static_cast<int>(code), text));
}

Result<std::unique_ptr<MysqlConn>> MysqlConn::open(const std::string& dsn) {
  auto d = parse_mysql_dsn(dsn);
  if (!d) return std::unexpected(d.error().wrap("db mysql open failed"));
  return open(*d);
}

Result<std::unique_ptr<MysqlConn>> MysqlConn::open(const MysqlDsn& d) {
  // The library's global set-up is not thread-safe: do it once, before any connection.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return fail("db mysql open failed: out of memory");
  // The library takes whole seconds, so the value is rounded up: 1500 ms becomes 2, and 1 ms
  // becomes 1 where plain division would give 0.
  auto secs = [](std::chrono::milliseconds ms) { return static_cast<unsigned>((ms.count() + 999) / 1000); };
  unsigned ct = d.connect_timeout.count() > 0 ? secs(d.connect_timeout) : 10;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  if (d.read_timeout.count() > 0) {
    unsigned t = secs(d.read_timeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  }
  if (d.write_timeout.count() > 0) {
    unsigned t = secs(d.write_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, d.charset.c_str());
  // "tcp(localhost)" means TCP; the library would otherwise take localhost for its Unix socket.
  unsigned proto = d.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  // "true" demands TLS and checks the server certificate, "skip-verify" demands TLS without that
  // check, and "preferred" passes both settings as off. For other values neither option is
  // touched.
  if (d.tls == "true" || d.tls == "skip-verify" || d.tls == "preferred") {
    my_bool enforce = d.tls != "preferred";
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    my_bool verify = d.tls == "true";
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  // The server converts TIMESTAMP columns to the session time zone, and the time conversions here
  // read and write UTC. With a session at +02:00, a stored noon would come back as 14:00.
  std::string init = "SET time_zone = '+00:00'";
  if (!d.collation.empty()) init += ", collation_connection = '" + d.collation + "'";
  for (const auto& [k, v] : d.system_vars) init += ", " + k + " = " + v;
  mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
  // Multiple statements are what lets run_script() send several in one call. With
  // CLIENT_FOUND_ROWS an UPDATE reports the rows it matched, and otherwise the rows it changed.
  unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  if (d.client_found_rows) flags |= CLIENT_FOUND_ROWS;
  // A null host or socket leaves the choice to the library, so a Unix connection without a path
  // uses its default socket.
  const char* host = d.net == "unix" ? nullptr : d.host.c_str();
  const char* sock = d.net == "unix" && !d.socket.empty() ? d.socket.c_str() : nullptr;
  if (!mysql_real_connect(m, host, d.user.c_str(), d.password.c_str(), d.dbname.empty() ? nullptr : d.dbname.c_str(),
                          static_cast<unsigned>(d.port), sock, flags)) {
    unsigned code = mysql_errno(m);
    // State and message are copied because they live in the handle that mysql_close() frees next.
    // No MysqlConn exists yet, so the DbError is built here and not by error().
    std::string state = mysql_sqlstate(m), msg = mysql_error(m);
    mysql_close(m);
    return std::unexpected(platform::Error::of(DbError(state, "", static_cast<int>(code),
                                                       fmt::format("Error {} ({}): {}", code, state, msg)))
                               .wrap("db mysql open failed"));
  }
  // From here on the MysqlConn owns the handle, and its destructor closes it.
  return std::unique_ptr<MysqlConn>(new MysqlConn(m, d));
}

// The thread id is read now so that interrupt() can name this connection later without touching
// m_, which is busy with the statement to be stopped.
MysqlConn::MysqlConn(st_mysql* m, MysqlDsn dsn) : m_(m), dsn_(std::move(dsn)), thread_id_(mysql_thread_id(m)) {}

void MysqlConn::interrupt() {
  // The side connection uses the same account and server but drops the session variables, which a
  // KILL does not need. Its time-outs are held to 5 seconds so that an unresponsive server cannot
  // block the caller for long; a shorter connect time-out, say 2 seconds, is kept.
  MysqlDsn side = dsn_;
  side.system_vars.clear();
  side.read_timeout = std::chrono::seconds(5);
  side.write_timeout = std::chrono::seconds(5);
  if (side.connect_timeout.count() == 0 || side.connect_timeout > std::chrono::seconds(5))
    side.connect_timeout = std::chrono::seconds(5);
  auto c = open(side);
  // The interruption is a best effort: if the side connection cannot be opened, the statement
  // simply goes on running.
  if (!c) return;
  // KILL QUERY ends the statement and keeps the connection, so the interrupted run() returns an
  // error and m_ can be used again.
  std::string sql = "KILL QUERY " + std::to_string(thread_id_);
  (void)mysql_real_query((*c)->m_, sql.data(), sql.size());
}

MysqlConn::~MysqlConn() {
  if (m_) mysql_close(m_);
}

Status MysqlConn::run_ping() {
  if (mysql_ping(m_) != 0) return std::unexpected(error(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
  return {};
}

Result<QueryResult> MysqlConn::run(std::string_view sql, const Params& params) {
  StmtGuard st;
  st.s = mysql_stmt_init(m_);
  if (!st.s) return std::unexpected(error(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
  auto stmt_error = [&] {
    return std::unexpected(error(mysql_stmt_errno(st.s), mysql_stmt_sqlstate(st.s), mysql_stmt_error(st.s)));
  };
  if (mysql_stmt_prepare(st.s, sql.data(), sql.size()) != 0) return stmt_error();
  unsigned long pc = mysql_stmt_param_count(st.s);
  // The count has to match before binding, because the library reads one MYSQL_BIND for each
  // placeholder and would run past the end of a shorter array.
  if (pc != params.size())
    return fail(fmt::format("db mysql query failed: {} parameters for {} placeholders", params.size(), pc));
  const size_t n = params.size();
  // The binds hold pointers into the vectors below until the statement has executed, so these are
  // sized once and must not grow afterwards.
  std::vector<MYSQL_BIND> binds(n);
  std::vector<int64_t> ints(n);
  std::vector<double> dbls(n);
  // char and not bool, since vector<bool> packs its elements and gives no address to bind.
  std::vector<char> flags(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<unsigned long> lens(n);
  std::vector<std::string> strs(n);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = params[i];
    switch (v.kind()) {
      case Value::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Value::Kind::Bool:
        flags[i] = *v.get_if<bool>() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &flags[i];
        break;
      case Value::Kind::Int:
        ints[i] = *v.get_if<int64_t>();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Value::Kind::Uint:
        // The cast keeps the bits, and is_unsigned makes the server read them as unsigned:
        // 18446744073709551615 is held as -1 and arrives intact.
        ints[i] = static_cast<int64_t>(*v.get_if<uint64_t>());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
        break;
      case Value::Kind::Double:
        dbls[i] = *v.get_if<double>();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &dbls[i];
        break;
      case Value::Kind::Text:
      case Value::Kind::Bytes:
        strs[i] = v.kind() == Value::Kind::Text ? *v.get_if<std::string>() : v.get_if<Bytes>()->data;
        lens[i] = strs[i].size();
        b.buffer_type = v.kind() == Value::Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = strs[i].data();
        b.buffer_length = strs[i].size();
        b.length = &lens[i];
        break;
      case Value::Kind::Time:
        times[i] = to_mysql_time(*v.get_if<Time>());
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_param(st.s, binds.data()) != 0) return stmt_error();
  if (mysql_stmt_execute(st.s) != 0) return stmt_error();
  QueryResult out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st.s);
  // Missing metadata has two meanings. With a field count of 0 the statement returns no rows, as
  // an INSERT does; otherwise fetching the metadata failed.
  if (!meta) {
    if (mysql_stmt_field_count(st.s) == 0) {
      out.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st.s));
      uint64_t id = mysql_stmt_insert_id(st.s);
      // An id of 0 means that no key was generated, and last_insert_id then keeps its initial
      // value.
      if (id != 0) out.last_insert_id = static_cast<int64_t>(id);
      return out;
    }
    return stmt_error();
  }
  struct MetaGuard {
    MYSQL_RES* r;
    ~MetaGuard() { mysql_free_result(r); }
  } mg{meta};
  // Must be set before the result is stored, as the library works out each column's longest value
  // while storing. The string buffers below are sized from it.
  my_bool update_max = 1;
  mysql_stmt_attr_set(st.s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_store_result(st.s) != 0) return stmt_error();
  st.stored = true;
  unsigned nf = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  auto cols = std::make_shared<Columns>();
  enum class Kind { Int, Uint, Double, Time, Bytes, Text };
  std::vector<Kind> kinds(nf);
  std::vector<MYSQL_BIND> rb(nf);
  std::vector<int64_t> ri(nf);
  std::vector<double> rd(nf);
  std::vector<MYSQL_TIME> rt(nf);
  std::vector<std::string> rs(nf);
  std::vector<unsigned long> rl(nf);
  std::vector<my_bool> rnull(nf), rerr(nf);
  for (unsigned f = 0; f < nf; ++f) {
    const MYSQL_FIELD& fd = fields[f];
    bool binary = is_binary_string(fd);
    cols->push_back(Column{fd.name, type_name(fd.type, binary), static_cast<int>(fd.type)});
    MYSQL_BIND& b = rb[f];
    std::memset(&b, 0, sizeof b);
    b.is_null = &rnull[f];
    b.error = &rerr[f];
    b.length = &rl[f];
    if (is_int(fd.type)) {
      // Just the unsigned BIGINT needs the unsigned kind. Narrower unsigned types, such as INT up
      // to 4294967295, fit into int64_t.
      kinds[f] = (fd.flags & UNSIGNED_FLAG) && fd.type == MYSQL_TYPE_LONGLONG ? Kind::Uint : Kind::Int;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ri[f];
      b.is_unsigned = (fd.flags & UNSIGNED_FLAG) ? 1 : 0;
    } else if (fd.type == MYSQL_TYPE_FLOAT || fd.type == MYSQL_TYPE_DOUBLE) {
      kinds[f] = Kind::Double;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &rd[f];
    } else if (is_datetime(fd.type)) {
      kinds[f] = Kind::Time;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &rt[f];
    } else {
      kinds[f] = binary ? Kind::Bytes : Kind::Text;
      // A column whose values are all empty or NULL has a maximum length of 0; one byte keeps the
      // buffer from being empty.
      rs[f].resize(std::max<unsigned long>(fd.max_length, 1));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = rs[f].data();
      b.buffer_length = rs[f].size();
    }
  }
  if (nf > 0 && mysql_stmt_bind_result(st.s, rb.data()) != 0) return stmt_error();
  out.columns = cols;
  for (;;) {
    int rc = mysql_stmt_fetch(st.s);
    if (rc == MYSQL_NO_DATA) break;
    // 1 is the failure code. A truncated row has a different one and is let through, because the
    // length check below fetches the long value again.
    if (rc == 1) return stmt_error();
    std::vector<Value> vals;
    vals.reserve(nf);
    for (unsigned f = 0; f < nf; ++f) {
      // The buffers are reused for every row, so for a NULL they may still hold the previous row's
      // value and must not be read.
      if (rnull[f]) {
        vals.emplace_back();
        continue;
      }
      switch (kinds[f]) {
        case Kind::Int: vals.emplace_back(ri[f]); break;
        case Kind::Uint: vals.emplace_back(static_cast<uint64_t>(ri[f])); break;
        case Kind::Double: vals.emplace_back(rd[f]); break;
        case Kind::Time:
          // Time counts nanoseconds and covers roughly the years 1677 to 2262, so dates outside
          // the whole years within that range are returned as text. Zero dates, which MySQL can
          // store, go the same way: "0000-00-00 00:00:00".
          if (rt[f].year < 1678 || rt[f].year > 2261 || rt[f].month == 0 || rt[f].day == 0)
            vals.emplace_back(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", rt[f].year, rt[f].month, rt[f].day,
                                          rt[f].hour, rt[f].minute, rt[f].second));
          else vals.emplace_back(from_mysql_time(rt[f]));
          break;
        case Kind::Bytes:
        case Kind::Text: {
          std::string s;
          if (rl[f] > rs[f].size()) {  // longer than announced: fetch the column whole
            s.resize(rl[f]);
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = s.data();
            one.buffer_length = s.size();
            if (mysql_stmt_fetch_column(st.s, &one, f, 0) != 0) return stmt_error();
          } else {
            // The length comes from the server and not from a terminator, so embedded NUL bytes
            // survive and leftovers of a longer earlier row are cut off.
            s.assign(rs[f].data(), rl[f]);
          }
          if (kinds[f] == Kind::Bytes) vals.push_back(Value::bytes(std::move(s)));
          else vals.emplace_back(std::move(s));
          break;
        }
      }
    }
    out.rows.emplace_back(cols, std::move(vals));
  }
  // For a statement with a result set this is the number of rows returned.
  out.rows_affected = static_cast<int64_t>(out.rows.size());
  return out;
}

Status MysqlConn::run_script(std::string_view sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0)
    return std::unexpected(error(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
  // Each result has to be taken off the connection before another command can be sent. -1 means
  // that none is left, and a positive value that a later statement failed; the statements before
  // it have already run.
  for (;;) {
    MYSQL_RES* r = mysql_store_result(m_);
    if (r) mysql_free_result(r);
    int next = mysql_next_result(m_);
    if (next == -1) break;
    if (next > 0) return std::unexpected(error(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
  }
  return {};
}

}  // namespace tools::db::mysql
