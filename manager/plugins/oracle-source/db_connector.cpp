/*
 * Reads an Oracle database through the OCI client library, which is loaded at run time and called
 * through a table of function pointers. Connect builds a session pool and proves it with a ping;
 * the other operations need that pool. Each query goes through open_statement, which takes a
 * session, sets its text formats, runs the query and binds a buffer to each column it will read.
 * Fetched text is parsed into values, which relies on those formats, and Convert then gives them
 * their final form. Sessions share ownership of the pool, so a running reader keeps it alive after
 * Disconnect.
 */
#include "manager/plugins/oracle-source/db_connector.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>

#include <fmt/format.h>

namespace oracle_source {

using cache_connector::common::ColumnType;
using db_plugins::Result;
using db_plugins::Status;
using tools::platform::fail;

// The connect string has the form "//host:port/service", with the database field as the service
// name. Login and password stay out of it and travel separately.
PoolParams Params(const std::vector<db_plugins::FieldValue>& f) {
  using db_plugins::Field;
  PoolParams p;
  p.user = Field(f, "login");
  p.password = Field(f, "password");
  p.connect_string = fmt::format("//{}:{}/{}", Field(f, "host"), Field(f, "port"), Field(f, "database"));
  return p;
}

// A limit of 0 or less means no paging, and the offset is then ignored too. Limit 30 with offset
// 60 ends in "OFFSET 60 ROWS FETCH NEXT 30 ROWS ONLY". The sort column is quoted, which makes
// Oracle compare its name with case.
std::string PageSql(const std::string& query, const std::string& order_by, service::SortOrder order, int64_t limit,
                    int64_t offset) {
  std::string sql = fmt::format("select * from ({}) t ", query);
  if (!order_by.empty())
    sql += fmt::format("order by {} {} ", db_plugins::QuoteIdent(order_by, '"'),
                       order == service::kSortDesc ? "desc" : "asc");
  if (limit > 0) sql += fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY ", offset, limit);
  return sql;
}

// The keys are names that TypeName returns. A name not listed, such as CLOB or ROWID, counts as
// text.
ColumnType BaseType(const std::string& t) {
  static const std::map<std::string, ColumnType, std::less<>> m = {
      {"NUMBER", ColumnType::Number},
      {"DOUBLE", ColumnType::Number},
      {"DATE", ColumnType::DateTime},
      {"TIMESTAMP", ColumnType::DateTime},
      {"TIMESTAMP WITH TIME ZONE", ColumnType::DateTime},
      {"TIMESTAMP WITH LOCAL TIME ZONE", ColumnType::DateTime},
  };
  auto it = m.find(t);
  return it == m.end() ? ColumnType::Text : it->second;
}

// Columns of these types get no fetch buffer in describe, and the readers drop them by the same
// test.
bool Excluded(const std::string& t) {
  static const std::set<std::string, std::less<>> s = {"BLOB", "BFILE", "OBJECT"};
  return s.contains(t);
}

namespace {

// v / 10^prec with the trailing zeros of the fraction dropped.
std::string frac(uint64_t v, int prec) {
  // Example: frac(1500, 3) divides by 1000, giving 1 and the remainder 500, and returns "1.5".
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t f = v % div;
  if (f != 0) {
    // The padding keeps leading zeros: 1050 with prec 3 has the remainder 50, written "050", and
    // gives "1.05" instead of "1.5".
    std::string digits = fmt::format("{:0{}}", f, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

// Writes nanoseconds as hours, minutes and seconds, or in a smaller unit below one second.
// 5400000000000 gives "1h30m0s" and 1500 gives "1.5µs".
std::string FormatDuration(int64_t d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = frac(u, 3) + "µs";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    // The remainder within the minute keeps its fraction, so 90.5 seconds become "1m30.5s".
    std::string s = frac(u % 60'000'000'000ULL, 9) + "s";
    // Hours are not folded into days: two days are written "48h0m0s".
    uint64_t mins = secs / 60 % 60, hours = secs / 3600;
    if (hours > 0) out = fmt::format("{}h{}m{}", hours, mins, s);
    else if (secs >= 60) out = fmt::format("{}m{}", mins, s);
    else out = s;
  }
  return neg ? "-" + out : out;
}

// Last step from a fetched value to what the caller gets. The decimal flag sends number text to a
// float, day intervals become duration text and raw bytes become a string value; nulls pass
// through.
service::Value Convert(service::Value v, const std::string& type, bool decimal) {
  if (v.is_null()) return v;
  if (decimal) {
    if (auto s = v.get_if<std::string>()) return service::Value(db_plugins::DecimalToFloat(*s));
    return v;
  }
  if (type == "INTERVAL DAY TO SECOND") {
    // An interval that fetch could not parse is still text and is returned unchanged.
    if (auto i = v.get_if<int64_t>()) return service::Value(FormatDuration(*i));
    return v;
  }
  if (type == "RAW" || type == "LONG RAW") {
    if (auto b = v.get_if<service::Bytes>()) return service::Value(b->data);
  }
  return v;
}

// Loads the library once per process, even when several threads ask at the same time. A failure is
// remembered as well: later calls return the same error without another try.
Result<const oci::Api*> LoadClientLibrary() {
  static std::once_flag once;
  static std::string error;
  static oci::Api api;
  static bool loaded = false;
  std::call_once(once, [] {
    constexpr const char* kName = "libclntsh.so";
    // RTLD_NOW makes unresolved symbols fail here and not at a later call. RTLD_LOCAL keeps the
    // library's symbols out of the lookup for other libraries.
    void* lib = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    // The text is copied at once, because the next dl call may replace it.
    std::string first = lib ? "" : ::dlerror();
    if (!lib) {
      // The second try uses the full path under ORACLE_HOME; if that fails too, the error names
      // both attempts.
      if (const char* home = std::getenv("ORACLE_HOME"); home && *home) {
        std::string path = std::string(home) + "/lib/" + kName;
        lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) first += "; " + std::string(::dlerror());
      }
    }
    if (!lib) {
      error = "cannot load the Oracle client library: " + first;
      return;
    }
    // The library stays loaded for the life of the process.
    std::string missing;
    // Remembers the first name that cannot be found. The table is handed out only when none is
    // missing, so callers use its pointers without null checks.
    auto resolve = [&](auto& fn, const char* name) {
      // The cast takes the type declared in oci::Api on trust, so a declaration there has to match
      // the library's real signature.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (!fn && missing.empty()) missing = name;
    };
    resolve(api.EnvCreate, "OCIEnvCreate");
    resolve(api.HandleAlloc, "OCIHandleAlloc");
    resolve(api.HandleFree, "OCIHandleFree");
    resolve(api.DescriptorFree, "OCIDescriptorFree");
    resolve(api.ErrorGet, "OCIErrorGet");
    resolve(api.AttrGet, "OCIAttrGet");
    resolve(api.AttrSet, "OCIAttrSet");
    resolve(api.SessionPoolCreate, "OCISessionPoolCreate");
    resolve(api.SessionPoolDestroy, "OCISessionPoolDestroy");
    resolve(api.SessionGet, "OCISessionGet");
    resolve(api.SessionRelease, "OCISessionRelease");
    resolve(api.Ping, "OCIPing");
    resolve(api.StmtPrepare2, "OCIStmtPrepare2");
    resolve(api.StmtRelease, "OCIStmtRelease");
    resolve(api.StmtExecute, "OCIStmtExecute");
    resolve(api.StmtFetch2, "OCIStmtFetch2");
    resolve(api.ParamGet, "OCIParamGet");
    resolve(api.DefineByPos, "OCIDefineByPos");
    if (!missing.empty()) {
      error = "the Oracle client library has no " + missing;
      return;
    }
    loaded = true;
  });
  if (!loaded) return fail(error);
  return &api;
}

// BaseType, Excluded and Convert compare these exact strings, so a renamed type has to change
// there too. An unknown code gives an empty name, which is treated as text.
std::string TypeName(oci::ub2 t) {
  switch (t) {
    case oci::SQLT_CHR: return "VARCHAR2";
    case oci::SQLT_AFC: return "CHAR";
    case oci::SQLT_NUM: return "NUMBER";
    case oci::SQLT_IBFLOAT: return "BINARY_FLOAT";
    case oci::SQLT_IBDOUBLE: return "DOUBLE";
    case oci::SQLT_DAT: return "DATE";
    case oci::SQLT_TIMESTAMP: return "TIMESTAMP";
    case oci::SQLT_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case oci::SQLT_TIMESTAMP_LTZ: return "TIMESTAMP WITH LOCAL TIME ZONE";
    case oci::SQLT_INTERVAL_DS: return "INTERVAL DAY TO SECOND";
    case oci::SQLT_INTERVAL_YM: return "INTERVAL YEAR TO MONTH";
    case oci::SQLT_BIN: return "RAW";
    case oci::SQLT_LBI: return "LONG RAW";
    case oci::SQLT_LNG: return "LONG";
    case oci::SQLT_CLOB: return "CLOB";
    case oci::SQLT_BLOB: return "BLOB";
    case oci::SQLT_BFILEE: return "BFILE";
    case oci::SQLT_NTY: return "OBJECT";
    case oci::SQLT_RDD: return "ROWID";
    default: return "";
  }
}

namespace {

// An empty text is not a number, so a missing part fails the parse.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers check the characters with all_digits first. A number too large for int64_t gives 0,
// because from_chars then leaves v alone.
int64_t to_int(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "HH:MI:SS[.F...]" in nanoseconds.
std::optional<int64_t> clock_nanos(std::string_view s) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  if (!all_digits(s.substr(0, 2)) || !all_digits(s.substr(3, 2)) || !all_digits(s.substr(6, 2))) return std::nullopt;
  int64_t ns = (to_int(s.substr(0, 2)) * 3600 + to_int(s.substr(3, 2)) * 60 + to_int(s.substr(6, 2))) * 1'000'000'000;
  if (s.size() > 8) {
    if (s[8] != '.') return std::nullopt;
    std::string_view f = s.substr(9);
    if (!f.empty() && !all_digits(f)) return std::nullopt;
    int64_t frac = 0;
    std::size_t n = 0;
    // Takes up to nine digits and fills the rest with zeros: ".5" becomes 5 and then 500000000.
    // Further digits are dropped.
    for (; n < f.size() && n < 9; ++n) frac = frac * 10 + (f[n] - '0');
    for (; n < 9; ++n) frac *= 10;
    ns += frac;
  }
  return ns;
}

}  // namespace

// Reads "[+-]days HH:MI:SS[.F...]" as nanoseconds, or nothing when the form differs. "+01
// 02:03:04.5" is 86400 + 7384 seconds plus half a second, so 93784500000000.
std::optional<int64_t> ParseIntervalDs(std::string_view s) {
  int64_t sign = 1;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  const auto blank = s.find(' ');
  if (blank == std::string_view::npos || !all_digits(s.substr(0, blank))) return std::nullopt;
  auto clock = clock_nanos(s.substr(blank + 1));
  if (!clock) return std::nullopt;
  // The sign covers the clock part as well as the days.
  return sign * (to_int(s.substr(0, blank)) * 86400 * 1'000'000'000 + *clock);
}

// Parses the text that the session formats produce, with or without a fraction and an offset. On
// nullopt fetch keeps the original text, so a format changed in kSessionFormats would quietly turn
// dates into strings.
std::optional<service::TimeInstant> ParseDateTime(std::string_view s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ') return std::nullopt;
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) return std::nullopt;
  std::string_view rest = s.substr(11);
  int32_t offset = 0;
  // The offset follows a second blank and is part of the time zone format only. Without it the
  // time is taken as UTC, which agrees with the session's TIME_ZONE of +00:00.
  if (auto blank = rest.find(' '); blank != std::string_view::npos) {
    std::string_view z = rest.substr(blank + 1);
    rest = rest.substr(0, blank);
    if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || z[3] != ':' || !all_digits(z.substr(1, 2)) ||
        !all_digits(z.substr(4, 2)))
      return std::nullopt;
    // The sign applies to hours and minutes together: "-03:30" is -12600, not -9000.
    offset =
        static_cast<int32_t>((z[0] == '-' ? -1 : 1) * (to_int(z.substr(1, 2)) * 3600 + to_int(z.substr(4, 2)) * 60));
  }
  auto clock = clock_nanos(rest);
  if (!clock) return std::nullopt;
  service::TimeInstant t;
  const int64_t day = db_plugins::DaysFromCivil(to_int(s.substr(0, 4)), static_cast<unsigned>(to_int(s.substr(5, 2))),
                                                static_cast<unsigned>(to_int(s.substr(8, 2))));
  // The text shows local time, so the offset is subtracted: "2024-01-02 03:04:05 +02:00" is
  // 01:04:05 UTC, or 1704157445.
  t.seconds = day * 86400 + *clock / 1'000'000'000 - offset;
  t.nanos = static_cast<uint32_t>(*clock % 1'000'000'000);
  t.offset = offset;
  if (offset == 0) {
    t.zone = "UTC";
  } else {
    const int32_t a = offset < 0 ? -offset : offset;
    // Rebuilds the zone name from the seconds: -12600 gives 3 hours and 210 % 60 = 30 minutes,
    // written "-03:30".
    t.zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return t;
}

// ---- sessions and statements ----

// The environment and session pool of one connector.
struct Connector::Pool {
  const oci::Api* api = nullptr;
  oci::OCIEnv* env = nullptr;
  oci::OCIError* err = nullptr;  // for the pool's own calls (Connect, Disconnect)
  oci::OCISPool* spool = nullptr;
  // Filled in by SessionPoolCreate; Session::open passes it to say which pool to draw from.
  oci::OraText* name = nullptr;
  oci::ub4 name_len = 0;
  // Set once the pool really exists, so that a half-built Pool can be destroyed without ending a
  // pool that was not created.
  bool created = false;

  // The order matters: the pool is destroyed while its error handle still exists, and the
  // environment goes last because the other handles were allocated from it. Each Session holds a
  // shared pointer, so this runs after the last one has returned its session.
  ~Pool() {
    if (created) api->SessionPoolDestroy(spool, err, oci::OCI_SPD_FORCE);
    if (spool) api->HandleFree(spool, oci::OCI_HTYPE_SPOOL);
    if (err) api->HandleFree(err, oci::OCI_HTYPE_ERROR);
    if (env) api->HandleFree(env, oci::OCI_HTYPE_ENV);
  }
};

namespace {

using Pool = Connector::Pool;

// The client's message for a failed call: "ORA-nnnnn: text" of each record.
std::string error_text(const oci::Api& api, void* handle, oci::ub4 type, oci::sword rc) {
  // An invalid handle cannot be asked for its error records.
  if (rc == oci::OCI_INVALID_HANDLE) return "oracle: invalid handle";
  std::string out;
  oci::OraText buf[2048];
  // Records are numbered from 1 and read until the library has no more. A null handle skips the
  // loop and ends in the generic text with the return code.
  for (oci::ub4 i = 1; handle; ++i) {
    oci::sb4 code = 0;
    buf[0] = 0;
    if (api.ErrorGet(handle, i, nullptr, &code, buf, sizeof buf, type) != oci::OCI_SUCCESS) break;
    std::string msg(reinterpret_cast<const char*>(buf));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    if (!out.empty()) out += "; ";
    out += msg;
  }
  return out.empty() ? fmt::format("oracle: call failed ({})", rc) : out;
}

// A success with a warning attached counts as success; the warning text is not read.
bool ok(oci::sword rc) { return rc == oci::OCI_SUCCESS || rc == oci::OCI_SUCCESS_WITH_INFO; }

// One session of the pool with an error handle of its own, released when it goes.
class Session {
 public:
  explicit Session(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  // The session is released first because that call still uses err_.
  ~Session() {
    if (svc_) pool_->api->SessionRelease(svc_, err_, nullptr, 0, oci::OCI_DEFAULT);
    if (err_) pool_->api->HandleFree(err_, oci::OCI_HTYPE_ERROR);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes the session (once).
  Status open() {
    if (svc_) return {};
    const auto& api = *pool_->api;
    if (!err_ && !ok(api.HandleAlloc(pool_->env, reinterpret_cast<void**>(&err_), oci::OCI_HTYPE_ERROR, 0, nullptr)))
      return fail("oracle: cannot allocate an error handle");
    oci::boolean found = 0;
    // In pool mode the pool's name stands in for the database. No login is passed, since the pool
    // is homogeneous and its sessions use the credentials given at its creation.
    auto rc = api.SessionGet(pool_->env, err_, &svc_, nullptr, pool_->name, pool_->name_len, nullptr, 0, nullptr,
                             nullptr, &found, oci::OCI_SESSGET_SPOOL);
    if (!ok(rc)) {
      // Cleared so that the destructor does not release a session that was never obtained.
      svc_ = nullptr;
      return fail(error(rc));
    }
    return {};
  }
  std::string error(oci::sword rc) const { return error_text(*pool_->api, err_, oci::OCI_HTYPE_ERROR, rc); }
  const oci::Api& api() const { return *pool_->api; }
  oci::OCISvcCtx* svc() const { return svc_; }
  oci::OCIError* err() const { return err_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  // Separate for each session, so statements running at the same time do not overwrite each
  // other's error records.
  oci::OCIError* err_ = nullptr;
  oci::OCISvcCtx* svc_ = nullptr;
};

// Describes one result column and holds its fetch buffer. DefineByPos registers the addresses of
// buf's data, ind, len and rcode with the library, so a Column must not move, nor its buffer be
// resized, until the statement is released.
struct Column {
  std::string name, type;
  oci::ub2 code = 0;
  bool fetched = false;  // defined for the fetch (not an excluded type)
  oci::ub2 buffer_type = oci::SQLT_STR;
  std::vector<char> buf;
  // Set by each fetch; -1 marks a NULL.
  oci::sb2 ind = 0;
  oci::ub2 len = 0, rcode = 0;
};

// One statement executed on its own session; a query's columns are described and defined at once.
class Statement {
 public:
  explicit Statement(std::shared_ptr<Pool> pool) : session_(std::move(pool)) {}
  // The body runs before session_ is destroyed, so the statement is released while its session is
  // still held.
  ~Statement() { close(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status run(const std::string& sql, bool query) {
    // Takes a session on the first run only. A second run reuses it, which is how settings made by
    // an ALTER SESSION reach the query.
    KV_CHECK(session_.open());
    const auto& api = session_.api();
    auto rc =
        api.StmtPrepare2(session_.svc(), &stmt_, session_.err(), reinterpret_cast<const oci::OraText*>(sql.data()),
                         static_cast<oci::ub4>(sql.size()), nullptr, 0, oci::OCI_NTV_SYNTAX, oci::OCI_DEFAULT);
    if (!ok(rc)) {
      stmt_ = nullptr;
      return fail(session_.error(rc));
    }
    // The count is 0 for a query, which executes it without fetching because no buffers are
    // defined yet. Other statements need 1 to run once.
    rc = api.StmtExecute(session_.svc(), stmt_, session_.err(), query ? 0 : 1, 0, nullptr, nullptr, oci::OCI_DEFAULT);
    if (!ok(rc)) return fail(session_.error(rc));
    if (query) KV_CHECK(describe());
    return {};
  }

  // The next row's values in column order (columns not fetched are null); false at the end.
  Result<bool> fetch(std::vector<service::Value>& row) {
    const auto& api = session_.api();
    // Fetches a single row into the buffers set up by describe, overwriting the previous one.
    auto rc = api.StmtFetch2(stmt_, session_.err(), 1, oci::OCI_FETCH_NEXT, 0, oci::OCI_DEFAULT);
    if (rc == oci::OCI_NO_DATA) return false;
    if (!ok(rc)) return fail(session_.error(rc));
    row.assign(cols.size(), service::Value());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      auto& c = cols[i];
      // Skipped and NULL columns keep the null from assign, so positions in row still match cols.
      if (!c.fetched || c.ind == -1) continue;
      if (c.buffer_type != oci::SQLT_STR) {
        // Raw data may contain zero bytes, so its length comes from len; the text types below end
        // in a zero byte.
        row[i] = service::Value(service::Bytes{std::string(c.buf.data(), c.len)});
        continue;
      }
      std::string text(c.buf.data());
      switch (c.code) {
        case oci::SQLT_IBFLOAT:
        case oci::SQLT_IBDOUBLE: {
          double d = 0;
          std::from_chars(text.data(), text.data() + text.size(), d);
          row[i] = service::Value(d);
          break;
        }
        case oci::SQLT_DAT:
        case oci::SQLT_TIMESTAMP:
        case oci::SQLT_TIMESTAMP_TZ:
        case oci::SQLT_TIMESTAMP_LTZ:
          // Text in an unexpected form is passed on as it is instead of failing the row.
          if (auto t = ParseDateTime(text)) row[i] = service::Value(std::move(*t));
          else row[i] = service::Value(std::move(text));
          break;
        case oci::SQLT_INTERVAL_DS:
          if (auto n = ParseIntervalDs(text)) row[i] = service::Value(*n);
          else row[i] = service::Value(std::move(text));
          break;
        // NUMBER stays text here and becomes a float in Convert; GetTotal reads the text directly.
        default: row[i] = service::Value(std::move(text));
      }
    }
    return true;
  }

  // Releases the statement but keeps the session, so run can be called again on it. Calling it
  // twice does no harm.
  void close() {
    if (stmt_) {
      session_.api().StmtRelease(stmt_, session_.err(), nullptr, 0, oci::OCI_DEFAULT);
      stmt_ = nullptr;
    }
  }

  std::vector<Column> cols;

 private:
  Status describe() {
    const auto& api = session_.api();
    oci::ub4 n = 0;
    auto rc = api.AttrGet(stmt_, oci::OCI_HTYPE_STMT, &n, nullptr, oci::OCI_ATTR_PARAM_COUNT, session_.err());
    if (!ok(rc)) return fail(session_.error(rc));
    // Sized before any buffer is defined, because growing the vector later would move the Columns
    // that the library points to.
    cols.resize(n);
    for (oci::ub4 i = 0; i < n; ++i) {
      void* param = nullptr;
      // Column positions start at 1 in OCI, hence i + 1.
      rc = api.ParamGet(stmt_, oci::OCI_HTYPE_STMT, session_.err(), &param, i + 1);
      if (!ok(rc)) return fail(session_.error(rc));
      auto& c = cols[i];
      oci::OraText* name = nullptr;
      oci::ub4 name_len = 0;
      oci::ub2 size = 0;
      rc = api.AttrGet(param, oci::OCI_DTYPE_PARAM, &c.code, nullptr, oci::OCI_ATTR_DATA_TYPE, session_.err());
      // Each step runs only if the one before it worked. The result is checked after the
      // descriptor is freed, so an error does not leak it.
      if (ok(rc)) rc = api.AttrGet(param, oci::OCI_DTYPE_PARAM, &name, &name_len, oci::OCI_ATTR_NAME, session_.err());
      if (ok(rc))
        rc = api.AttrGet(param, oci::OCI_DTYPE_PARAM, &size, nullptr, oci::OCI_ATTR_DATA_SIZE, session_.err());
      // The name belongs to the parameter descriptor: copy it before the descriptor goes.
      if (ok(rc) && name) c.name.assign(reinterpret_cast<const char*>(name), name_len);
      api.DescriptorFree(param, oci::OCI_DTYPE_PARAM);
      if (!ok(rc)) return fail(session_.error(rc));
      c.type = TypeName(c.code);
      // The entry stays in cols without a buffer, which leaves fetched false and its values null.
      if (Excluded(c.type) || c.code == oci::SQLT_BLOB || c.code == oci::SQLT_BFILEE || c.code == oci::SQLT_NTY)
        continue;
      const bool bytes = c.code == oci::SQLT_BIN || c.code == oci::SQLT_LBI;
      c.buffer_type = bytes ? oci::SQLT_BIN : oci::SQLT_STR;
      std::size_t room = 128;  // numbers, dates and intervals as text
      // A column of 20 bytes gets 20 * 4 + 1 = 81, the last one for the ending zero byte. A
      // reported size of 0 still gets 5.
      if (c.code == oci::SQLT_CHR || c.code == oci::SQLT_AFC || c.code == oci::SQLT_BIN || c.code == oci::SQLT_RDD)
        room = std::max<std::size_t>(size, 1) * 4 + 1;  // characters of up to four bytes
      if (c.code == oci::SQLT_LNG || c.code == oci::SQLT_LBI || c.code == oci::SQLT_CLOB) room = 65535;
      // The library reports lengths in the 16-bit len, so a buffer never exceeds 65535 bytes.
      room = std::min<std::size_t>(room, 65535);
      c.buf.assign(room, 0);
      oci::OCIDefine* def = nullptr;
      rc = api.DefineByPos(stmt_, &def, session_.err(), i + 1, c.buf.data(), static_cast<oci::sb4>(room), c.buffer_type,
                           &c.ind, &c.len, &c.rcode, oci::OCI_DEFAULT);
      if (!ok(rc)) return fail(session_.error(rc));
      c.fetched = true;
    }
    return {};
  }

  Session session_;
  oci::OCIStmt* stmt_ = nullptr;
};

// Has the two-argument form that CursorReader takes, and marks NUMBER as the type to turn into a
// float.
service::Value convert(service::Value v, const std::string& type) {
  return Convert(std::move(v), type, type == "NUMBER");
}

// Owns the statement of a load and with it the session. Close releases the statement; the session
// goes back to the pool when the cursor is destroyed.
class Cursor : public db_plugins::RowCursor {
 public:
  explicit Cursor(std::unique_ptr<Statement> s) : s_(std::move(s)) {}
  Result<std::vector<std::pair<std::string, std::string>>> Columns() override {
    std::vector<std::pair<std::string, std::string>> c;
    for (const auto& col : s_->cols) c.emplace_back(col.name, col.type);
    return c;
  }
  Result<bool> Next(std::vector<service::Value>& row) override { return s_->fetch(row); }
  void Close() override { s_->close(); }

 private:
  std::unique_ptr<Statement> s_;
};

// The session formats the row reading relies on.
constexpr const char* kSessionFormats =
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF9' "
    "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM' NLS_NUMERIC_CHARACTERS = '.,' TIME_ZONE = '+00:00'";

}  // namespace

Connector::~Connector() { Disconnect(); }

// Builds the pool in a local variable and stores it at the very end. On an early return ~Pool
// cleans up what exists so far, and pool_ keeps its earlier value.
Status Connector::Connect(const std::vector<db_plugins::FieldValue>& fields) {
  auto api = LoadClientLibrary();
  if (!api) return fail(api.error());
  KV_CHECK(db_plugins::CheckPort(db_plugins::Field(fields, "port")));
  PoolParams p = Params(fields);
  auto pool = std::make_shared<Pool>();
  pool->api = *api;
  // Threaded mode makes the library protect its shared handles, which sessions used from several
  // threads need.
  auto rc = pool->api->EnvCreate(&pool->env, oci::OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  if (!ok(rc) || !pool->env) {
    pool->env = nullptr;
    return fail("oracle: cannot create an environment");
  }
  if (!ok(pool->api->HandleAlloc(pool->env, reinterpret_cast<void**>(&pool->err), oci::OCI_HTYPE_ERROR, 0, nullptr)) ||
      !ok(pool->api->HandleAlloc(pool->env, reinterpret_cast<void**>(&pool->spool), oci::OCI_HTYPE_SPOOL, 0, nullptr)))
    return fail("oracle: cannot allocate the pool's handles");
  // The password goes to the client in its own parameters and nowhere else.
  rc = pool->api->SessionPoolCreate(
      pool->env, pool->err, pool->spool, &pool->name, &pool->name_len,
      reinterpret_cast<const oci::OraText*>(p.connect_string.data()), static_cast<oci::ub4>(p.connect_string.size()),
      static_cast<oci::ub4>(p.min_sessions), static_cast<oci::ub4>(p.max_sessions), static_cast<oci::ub4>(p.increment),
      reinterpret_cast<oci::OraText*>(p.user.data()), static_cast<oci::ub4>(p.user.size()),
      reinterpret_cast<oci::OraText*>(p.password.data()), static_cast<oci::ub4>(p.password.size()),
      oci::OCI_SPC_HOMOGENEOUS);
  if (!ok(rc)) return fail(error_text(*pool->api, pool->err, oci::OCI_HTYPE_ERROR, rc));
  pool->created = true;
  // Idle sessions close after 5 minutes, a session lives at most an hour, a request waits at most 30 s.
  oci::ub4 idle = 300, lifetime = 3600, wait_ms = 30'000;
  // Makes a request wait for a free session up to wait_ms instead of failing at once or waiting
  // without end.
  oci::ub1 mode = oci::OCI_SPOOL_ATTRVAL_TIMEDWAIT;
  pool->api->AttrSet(pool->spool, oci::OCI_HTYPE_SPOOL, &mode, sizeof mode, oci::OCI_ATTR_SPOOL_GETMODE, pool->err);
  pool->api->AttrSet(pool->spool, oci::OCI_HTYPE_SPOOL, &idle, sizeof idle, oci::OCI_ATTR_SPOOL_TIMEOUT, pool->err);
  pool->api->AttrSet(pool->spool, oci::OCI_HTYPE_SPOOL, &lifetime, sizeof lifetime,
                     oci::OCI_ATTR_SPOOL_MAX_LIFETIME_SESSION, pool->err);
  pool->api->AttrSet(pool->spool, oci::OCI_HTYPE_SPOOL, &wait_ms, sizeof wait_ms, oci::OCI_ATTR_SPOOL_WAIT_TIMEOUT,
                     pool->err);
  {
    // The ping makes a round trip to the server, so a connection that cannot be used fails here
    // and not at the first query. The block returns the session before Connect finishes.
    Session s(pool);
    KV_CHECK(s.open());
    rc = pool->api->Ping(s.svc(), s.err(), oci::OCI_DEFAULT);
    if (!ok(rc)) return fail(s.error(rc));
  }
  pool_ = std::move(pool);
  return {};
}

// Gives up this connector's share only. Statements and readers still open hold theirs, and the
// pool closes with the last of them.
void Connector::Disconnect() { pool_.reset(); }

namespace {

// A statement of the connector with the session formats set first (each statement has its own session).
Result<std::unique_ptr<Statement>> open_statement(const std::shared_ptr<Pool>& pool, const std::string& sql) {
  if (!pool) return fail("oracle: not connected");
  // Runs on the final text, after the caller's query has been wrapped.
  KV_CHECK(db_plugins::SingleStatement(sql));
  auto s = std::make_unique<Statement>(pool);
  // ALTER SESSION affects one session, so it runs on the same Statement before the query. The
  // close between the two releases the first statement and keeps the session.
  KV_CHECK(s->run(kSessionFormats, false));
  s->close();
  KV_CHECK(s->run(sql, true));
  return s;
}

}  // namespace

// The false condition yields no rows; the column list comes from describe, which run calls after
// executing.
Result<std::vector<service::ColumnInfo>> Connector::GetColumns(const std::string& query) {
  auto s = open_statement(pool_, fmt::format("select * from ({}) t where 1 = 0", query));
  if (!s) return fail(s.error());
  std::vector<service::ColumnInfo> cols;
  for (const auto& c : (*s)->cols) {
    if (Excluded(c.type)) continue;
    cols.push_back({c.name, c.name, c.type, BaseType(c.type)});
  }
  return cols;
}

Result<std::vector<service::DataItem>> Connector::GetRows(const std::string& query, const std::string& order_by,
                                                          service::SortOrder order, int64_t limit, int64_t offset) {
  auto s = open_statement(pool_, PageSql(query, order_by, order, limit, offset));
  if (!s) return fail(s.error());
  std::vector<service::DataItem> rows;
  // The limit comes from the request, so the space reserved ahead is capped at 1048576 rows.
  // Longer results still grow as needed.
  if (limit > 0) rows.reserve(static_cast<std::size_t>(std::min<int64_t>(limit, 1 << 20)));
  std::vector<service::Value> row;
  std::optional<db_plugins::Error> last;
  const auto& cols = (*s)->cols;
  for (;;) {
    auto more = (*s)->fetch(row);
    if (!more) {
      // A row that cannot be read is logged and kept (empty); the call fails with the last such error.
      db_plugins::Log(more.error().what());
      last = more.error();
      rows.emplace_back();
      break;
    }
    if (!*more) break;
    service::DataItem item;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (Excluded(cols[i].type)) continue;
      // With two columns of the same name, the later value replaces the earlier one.
      item.insert_or_assign(cols[i].name, convert(std::move(row[i]), cols[i].type));
    }
    rows.push_back(std::move(item));
  }
  if (last) return fail(*last);
  return rows;
}

Result<int64_t> Connector::GetTotal(const std::string& query) {
  auto s = open_statement(pool_, fmt::format("select count(*) from ({}) t", query));
  if (!s) return fail(s.error());
  std::vector<service::Value> row;
  auto more = (*s)->fetch(row);
  if (!more || !*more || row.empty()) return int64_t{0};
  // The count arrives as NUMBER text and is read straight into an integer, without the float that
  // Convert would make of it.
  if (auto t = row[0].get_if<std::string>()) return std::strtoll(t->c_str(), nullptr, 10);
  return int64_t{0};
}

// The reader takes over the statement and its session, so other calls on this connector can run
// during a load on sessions of their own.
Result<std::unique_ptr<db_plugins::DBReader>> Connector::NewDBReader(int64_t limit, const std::string& query) {
  auto s = open_statement(pool_, fmt::format("select * from ({}) t ", query));
  if (!s) {
    db_plugins::Log(s.error().what());
    return fail(s.error());
  }
  return std::unique_ptr<db_plugins::DBReader>(
      std::make_unique<db_plugins::CursorReader>(std::make_unique<Cursor>(std::move(*s)), limit, Excluded, convert));
}

}  // namespace oracle_source
