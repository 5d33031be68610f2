/*
 * Turns SQL text into HTTP POSTs to a ClickHouse server and its JSON answers into typed rows.
 * Queries, plain statements, inserts and pings all go through post, which borrows a curl handle
 * from the mutex-guarded idle_ list, runs one request and hands the handle back. query adds the
 * format clause and passes the body to parse_json_result, which reads the column types first and
 * then converts each cell by them. When a call's context ends during the transfer, post sends a
 * KILL QUERY for that request's id under a fresh context.
 */
#include "common/backend/tools/db/clickhouse/ch_client.hpp"

#include <atomic>
#include <charconv>
#include <random>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tools::db::clickhouse {

using platform::fail;
using platform::fail_wrap;

namespace {

// curl treats any return value other than size * n as a write error and aborts, so the whole chunk
// is reported as taken. A long answer arrives in several calls, hence the append.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl calls this during the transfer even while no data moves, so a cancelled context is noticed
// while a slow statement is still silent.
int on_progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Ctx*>(ctx)->done() ? 1 : 0;  // non-zero aborts the transfer
}

// ClickHouse's error texts run over several lines with a stack trace on some builds: keep the first line.
std::string first_line(std::string_view s) {
  const auto nl = s.find('\n');
  std::string out(s.substr(0, nl));
  if (out.size() > 2000) out.resize(2000);
  return out;
}

// The counter separates ids within the process, the random salt separates processes. With salt
// 0x1a2b the first id is kv-0000000000001a2b-0; such characters need no escaping in the URL or in
// the quoted literal of KILL QUERY.
std::string new_query_id() {
  static std::atomic<std::uint64_t> seq{0};
  static const std::uint64_t salt = std::random_device{}();
  return fmt::format("kv-{:016x}-{}", salt, seq.fetch_add(1));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The type must already be unwrapped by base_type_name: "Nullable(Float64)" would miss the prefix
// tests below.
Value json_to_value(const nlohmann::json& j, std::string_view type) {
  if (j.is_null()) return Value{};
  if (j.is_boolean()) return Value{j.get<bool>()};
  // Must come before the integer tests: a Float64 zero can arrive as plain 0, which the parser
  // classes as an unsigned integer, and the column would then mix uint64 with double.
  if (j.is_number() && (type.rfind("Float", 0) == 0 || type.rfind("Decimal", 0) == 0)) return Value{j.get<double>()};
  // is_number_integer is true for unsigned numbers too, so this test goes first. An Int32 column
  // therefore yields uint64 for 5 and int64 for -5.
  if (j.is_number_unsigned()) return Value{j.get<std::uint64_t>()};
  if (j.is_number_integer()) return Value{j.get<std::int64_t>()};
  if (j.is_number_float()) return Value{j.get<double>()};
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    // 64-bit integers come as quoted texts by default; read them back as numbers.
    const bool u64 = type == "UInt64", i64 = type == "Int64";
    if (u64 || i64) {
      if (u64) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
        // Only a text consumed to its end counts as a number; on overflow or trailing characters
        // the value stays text.
        if (ec == std::errc() && p == s.data() + s.size()) return Value{u};
      } else {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
        if (ec == std::errc() && p == s.data() + s.size()) return Value{i};
      }
    }
    return Value{s};
  }
  return Value{j.dump()};  // arrays, tuples, maps: their JSON text
}

}  // namespace

// Peels wrappers until none is left: "LowCardinality(Nullable(String))" becomes
// "Nullable(String)", then substr(9, 6) gives "String". The result is a view into the argument,
// which must outlive it.
std::string_view base_type_name(std::string_view t) {
  for (;;) {
    if (starts_with(t, "Nullable(") && t.back() == ')') t = t.substr(9, t.size() - 10);
    else if (starts_with(t, "LowCardinality(") && t.back() == ')') t = t.substr(15, t.size() - 16);
    else return t;
  }
}

Result<QueryResult> parse_json_result(std::string_view body) {
  // The false argument turns exceptions off, so malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("clickhouse answer is not a JSON object");
  auto cols = std::make_shared<Columns>();
  std::vector<std::string> types;
  if (auto m = j.find("meta"); m != j.end() && m->is_array()) {
    for (const auto& c : *m) {
      Column col;
      col.name = c.value("name", "");
      col.db_type = c.value("type", "");
      // types runs parallel to cols and holds the unwrapped names for conversion, while db_type
      // keeps the full one.
      types.emplace_back(base_type_name(col.db_type));
      cols->push_back(std::move(col));
    }
  }
  QueryResult rs;
  rs.columns = cols;
  if (auto d = j.find("data"); d != j.end() && d->is_array()) {
    rs.rows.reserve(d->size());
    for (const auto& r : *d) {
      std::vector<Value> values;
      values.reserve(cols->size());
      // Each row gets exactly one value per column, so positions always match cols; a missing key
      // or a short array gives null.
      for (std::size_t i = 0; i < cols->size(); ++i) {
        if (r.is_object()) {
          auto it = r.find((*cols)[i].name);
          values.push_back(it == r.end() ? Value{} : json_to_value(*it, types[i]));
        } else if (r.is_array() && i < r.size()) {
          values.push_back(json_to_value(r[i], types[i]));
        } else {
          values.emplace_back();
        }
      }
      rs.rows.emplace_back(cols, std::move(values));
    }
  }
  rs.rows_affected = static_cast<int64_t>(rs.rows.size());
  return rs;
}

ChClient::ChClient(ChOptions options) : options_(std::move(options)) {
  static std::once_flag once;
  // Global initialisation must happen before the first easy handle is made, and once for all
  // clients.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  endpoint_ = options_.url;
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  endpoint_ += "/";
  if (!options_.database.empty()) {
    CURL* c = curl_easy_init();
    char* esc = curl_easy_escape(c, options_.database.c_str(), static_cast<int>(options_.database.size()));
    endpoint_ += "?database=";
    endpoint_ += esc;
    curl_free(esc);
    curl_easy_cleanup(c);
  }
}

// Only idle handles are freed here; one lent to a running post is not in the list, so calls must
// have returned before destruction.
ChClient::~ChClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

Status check_credentials(const ChOptions& options) {
  auto bad = [](std::string_view v) {
    // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
    return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  if (bad(options.user)) return fail("clickhouse: the user name holds a line break or a NUL byte");
  if (bad(options.password)) return fail("clickhouse: the password holds a line break or a NUL byte");
  return {};
}

namespace {
// The first ping that checks a new client reaches the server.
constexpr std::chrono::seconds kOpenCheckTimeout{30};
// A KILL QUERY sent after a call's context ended.
constexpr std::chrono::seconds kKillQueryTimeout{5};
}  // namespace

Result<std::unique_ptr<ChClient>> ChClient::open(ChOptions options) {
  if (auto st = check_credentials(options); !st) return fail_wrap(st.error(), "clickhouse open failed");
  std::unique_ptr<ChClient> c(new ChClient(std::move(options)));
  if (auto st = c->ping(Ctx().with_timeout(kOpenCheckTimeout)); !st)
    return fail_wrap(st.error(), "clickhouse open failed");
  return c;
}

// Takes the most recently returned handle. A new one is created outside the lock and may be null,
// which post checks.
void* ChClient::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

// At most 16 handles stay idle; a burst of more parallel calls frees the surplus as they finish.
void ChClient::release(void* h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < 16) idle_.push_back(h);
  else curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<ChClient::Reply> ChClient::post(const Ctx& ctx, const std::string& body) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  CURL* c = static_cast<CURL*>(acquire());
  if (c == nullptr) return fail("clickhouse request failed: no curl handle");
  // A reused handle still holds pointers to the previous call's locals (URL, headers, reply,
  // context). Reset drops these options but keeps the live connection.
  curl_easy_reset(c);
  Reply reply;
  curl_slist* headers = nullptr;
  const std::string user = "X-ClickHouse-User: " + options_.user;
  const std::string key = "X-ClickHouse-Key: " + options_.password;
  headers = curl_slist_append(headers, user.c_str());
  headers = curl_slist_append(headers, key.c_str());
  headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
  // Every statement carries its own query id, so a statement whose context ends can be killed on the
  // server as well (older servers keep running a query whose HTTP client went away).
  const std::string query_id = new_query_id();
  const std::string url = endpoint_ + (endpoint_.find('?') == std::string::npos ? "?" : "&") + "query_id=" + query_id;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl does not copy the body, so it must stay alive until perform returns; the explicit size
  // below lets it contain NUL bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (auto left = ctx.remaining()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    // Zero would mean no timeout to curl, so a remainder under one millisecond is raised to 1.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  release(c);
  if (rc != CURLE_OK) {
    // The timeout was cut to whole milliseconds (300.7 becomes 300), so curl can give up just
    // before ctx counts as done; that still has to read as an ended context.
    const bool ended = ctx.done() || (rc == CURLE_OPERATION_TIMEDOUT && ctx.deadline().has_value());
    if (ended) {
      kill_query(query_id);
      if (auto e = ctx.err()) return fail(*e);
      return fail(platform::Error::of(platform::DeadlineExceeded{}));
    }
    return fail(fmt::format("clickhouse request failed: {}", curl_easy_strerror(rc)));
  }
  if (reply.status != 200)
    return fail(fmt::format("clickhouse error (HTTP {}): {}", reply.status, first_line(reply.body)));
  return reply;
}

// Needs its own context, because post refuses one that has already ended. The outcome is ignored:
// the caller gets the error of its own statement.
void ChClient::kill_query(const std::string& query_id) {
  Ctx bounded = Ctx().with_timeout(kKillQueryTimeout);
  (void)post(bounded, fmt::format("KILL QUERY WHERE query_id = '{}' ASYNC", query_id));
}

Result<QueryResult> ChClient::query(const Ctx& ctx, std::string_view sql) {
  std::string body(sql);
  // A statement may end in a semicolon; the format clause must come before it.
  while (!body.empty() && (body.back() == ';' || body.back() == ' ' || body.back() == '\n' || body.back() == '\t'))
    body.pop_back();
  // The leading newline keeps the clause out of a trailing "--" comment. "SELECT 1; \n" is sent as
  // "SELECT 1\nFORMAT JSON".
  body += "\nFORMAT JSON";
  auto r = post(ctx, body);
  if (!r) return fail(r.error());
  return parse_json_result(r->body);
}

Status ChClient::exec(const Ctx& ctx, std::string_view sql) {
  auto r = post(ctx, std::string(sql));
  if (!r) return fail(r.error());
  return {};
}

Status ChClient::insert_json_rows(const Ctx& ctx, std::string_view table_sql, const std::vector<nlohmann::json>& rows) {
  if (rows.empty()) return {};
  std::string body = fmt::format("INSERT INTO {} FORMAT JSONEachRow\n", table_sql);
  for (const auto& r : rows) {
    // dump escapes line breaks inside strings, so each object stays on one line. Invalid UTF-8 is
    // replaced instead of making dump throw.
    body += r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body += '\n';
  }
  auto r = post(ctx, body);
  if (!r) return fail(r.error());
  return {};
}

// A 200 status is the whole check; the answer's body is not read.
Status ChClient::ping(const Ctx& ctx) {
  auto r = post(ctx, "SELECT 1");
  if (!r) return fail(r.error());
  return {};
}

}  // namespace tools::db::clickhouse
