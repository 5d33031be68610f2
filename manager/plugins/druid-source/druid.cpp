#include "manager/plugins/druid-source/druid.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/tools/encoding/base64.hpp"

namespace druid_source {

namespace {

using tools::platform::fail;
namespace json = boost::json;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

tools::http_client::Headers auth_headers(const ConnectionData& conn, bool with_body) {
  tools::http_client::Headers h;
  h.set("Accept", "application/json");
  if (with_body) h.set("Content-Type", "application/json");
  // Basic authentication is always sent, also with an empty account.
  h.set("Authorization", "Basic " + tools::encoding::Base64Encode(conn.Login + ":" + conn.Password));
  return h;
}

tools::http_client::ClientSettings client_settings() {
  tools::http_client::ClientSettings s;
  s.timeout = std::chrono::milliseconds(0);  // queries are bounded by their idle time, the status check by its own
  s.connect_timeout = std::chrono::seconds(30);
  s.redirects = tools::http_client::RedirectPolicy::none;
  return s;
}

}  // namespace

std::string BrokerAddress(std::string host, const std::string& port) {
  if (!host.starts_with("http")) host = "http://" + host;
  if (host.ends_with('/')) host.pop_back();
  return host + ":" + port;
}

std::string SqlQuery(const std::vector<service::FieldValue>& query_fields) {
  std::string q = source_plugins::FieldValue(query_fields, "sql");
  std::size_t b = 0, e = q.size();
  while (b < e && space(q[b])) ++b;
  while (e > b && space(q[e - 1])) --e;
  while (e > b && q[e - 1] == ';') --e;
  return q.substr(b, e - b);
}

std::string QueryBody(const std::string& query, bool header) {
  json::object o;  // keeps the members in the order written
  o["query"] = query;
  o["resultFormat"] = "object";
  o["header"] = header;
  o["typesHeader"] = header;
  o["sqlTypesHeader"] = header;
  return json::serialize(o);
}

std::string ColumnsQuery(const std::string& query) { return fmt::format("select * from ({}) t where 1 = 0", query); }

cache_connector::common::ColumnType BaseTypeOfSqlType(std::string_view sql_type) {
  using cache_connector::common::ColumnType;
  static const std::vector<std::string_view> numbers = {
      "FLOAT8", "FLOAT4", "FLOAT",  "DOUBLE", "DECIMAL",  "REAL",    "INTEGER",   "LONG",   "NUMERIC",    "INT8",
      "INT4",   "INT2",   "BIGINT", "INT",    "SMALLINT", "TINYINT", "BIGSERIAL", "SERIAL", "SMALLSERIAL"};
  const std::string u = upper(sql_type);
  if (std::find(numbers.begin(), numbers.end(), u) != numbers.end()) return ColumnType::Number;
  if (u == "DATE" || u == "TIMESTAMP" || u == "TIMESTAMPTZ") return ColumnType::DateTime;
  if (u == "BOOL" || u == "BOOLEAN") return ColumnType::Boolean;
  return ColumnType::Text;
}

Result<std::vector<service::ColumnInfo>> FormColumns(std::string_view answer) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(answer.data(), answer.size()), ec);
  if (ec) return fail("json: " + ec.message());
  const auto* list = v.if_array();
  if (!list) return fail("json: the answer is not a list");
  if (list->empty()) return fail(kColumnsNotFound);
  const auto* header = list->front().if_object();
  if (!header) return fail(kNotAnObject);
  std::vector<service::ColumnInfo> out;
  out.reserve(header->size());
  for (const auto& [name, entry] : *header) {
    service::ColumnInfo c;
    c.Name = std::string(name);
    c.Path = std::to_string(out.size());
    if (const auto* o = entry.if_object()) {
      if (auto it = o->find("sqlType"); it != o->end() && it->value().is_string())
        c.Type = std::string(it->value().get_string());
    }
    c.BaseType = BaseTypeOfSqlType(c.Type);
    out.push_back(std::move(c));
  }
  return out;
}

ColumnsMap GetColumnsMap(const std::vector<service::ColumnInfo>& columns) {
  ColumnsMap m;
  for (const auto& c : columns) m.insert_or_assign(c.Name, ColumnData{c.Path, c.Type, upper(c.Type) == "TIMESTAMP"});
  return m;
}

DruidClient::DruidClient(Options options) : opt_(options), http_(client_settings()) {}

Result<ConnectionData> DruidClient::GetConnection(const Ctx& ctx,
                                                  const std::vector<service::FieldValue>& connect_fields) const {
  ConnectionData conn;
  conn.Host = source_plugins::FieldValue(connect_fields, "host");
  conn.Port = source_plugins::FieldValue(connect_fields, "port");
  conn.Login = source_plugins::FieldValue(connect_fields, "login");
  conn.Password = source_plugins::FieldValue(connect_fields, "password");
  conn.URL = BrokerAddress(conn.Host, conn.Port);
  auto pause = opt_.status_pause_min;
  tools::platform::Error last("druid status request failed");
  for (int attempt = 0; attempt <= kStatusRetries; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, opt_.status_pause_max);
    }
    tools::http_client::Request req;
    req.url = conn.URL + "/status";
    req.headers = auth_headers(conn, false);
    req.max_body_bytes = 1 << 20;
    auto r = http_.Do(ctx.with_timeout(kStatusTimeout), std::move(req));
    if (!r) {
      last = r.error();
      if (ctx.done()) break;
      continue;
    }
    if (r->status != 200) {
      last = tools::platform::Error("StatusCode: " + std::to_string(r->status));
      // Only an answer that may change with time is asked again (the broker starting, overloaded).
      if (r->status == 429 || (r->status >= 500 && r->status != 501)) continue;
      break;
    }
    json::error_code ec;
    auto v = json::parse(r->body, ec);
    if (ec) {
      last = tools::platform::Error("json: " + ec.message());
      break;
    }
    std::string version;
    if (const auto* o = v.if_object())
      if (auto it = o->find("version"); it != o->end() && it->value().is_string())
        version = std::string(it->value().get_string());
    std::printf("druid version: %s\n", version.c_str());
    std::fflush(stdout);
    conn.URL += "/" + conn.Path;
    return conn;
  }
  source_plugins::Log(last.what());
  return fail(std::move(last));
}

Status DruidClient::Post(const Ctx& ctx, const ConnectionData& conn, std::string body,
                         const std::function<Status(std::string_view)>& on_block) const {
  tools::http_client::Request req;
  req.method = "POST";
  req.url = conn.URL;
  req.headers = auth_headers(conn, true);
  req.body = std::move(body);
  // A failure of our own (the status, the answer's form) is the result as it stands, not as the transfer's.
  std::optional<tools::platform::Error> own;
  tools::http_client::BodyStream stream;
  stream.idle = opt_.idle;
  stream.on_head = [&own](const tools::http_client::Response& head) -> Status {
    if (head.status == 200) return {};
    own = tools::platform::Error("StatusCode: " + std::to_string(head.status));
    return fail(*own);
  };
  stream.on_block = [&own, &on_block](std::string_view block) -> Status {
    auto st = on_block(block);
    if (!st) own = st.error();
    return st;
  };
  auto r = http_.stream(ctx, std::move(req), std::move(stream));
  if (own) return fail(std::move(*own));
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<service::ColumnInfo>> DruidClient::Columns(const Ctx& ctx, const ConnectionData& conn,
                                                              const std::string& query) const {
  std::string answer;
  KV_CHECK(Post(ctx, conn, QueryBody(ColumnsQuery(query), true), [&](std::string_view block) -> Status {
    if (answer.size() + block.size() > kMaxHeaderAnswer) return fail("the columns answer is too large");
    answer.append(block);
    return {};
  }));
  return FormColumns(answer);
}

void DruidReader::Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) {
  source_plugins::ChunkCutter cut(chunks, errors, stop, limit_);
  RowParser rows(columns_, [&](service::DataItem&& row) { return cut.add(std::move(row)); });
  auto posted = client_.Post(Ctx().with_stop_token(stop), conn_, std::move(body_),
                             [&](std::string_view block) { return rows.write(block); });
  if (rows.stopped()) return;  // the pusher ended the load
  if (!posted) return cut.fail(posted.error().what());
  if (auto st = rows.finish(); !st) return cut.fail(st.error().what());
  cut.finish();
}

}  // namespace druid_source
