#include "manager/plugins/clickhouse-source/db_connector.hpp"

#include <curl/curl.h>
#include <re2/re2.h>
#include <unicode/ucal.h>

#include <charconv>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/tools/redact/redact.hpp"

namespace clickhouse_source {

using cache_connector::common::ColumnType;
using db_plugins::Result;
using db_plugins::Status;
using tools::platform::fail;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case '0': out += '\0'; break;
      case 'a': out += '\a'; break;
      case 'v': out += '\v'; break;
      default: out += c;
    }
  }
  return out;
}

void split_tabs(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i)
    if (i == line.size() || line[i] == '\t') out.push_back(line.substr(start, i - start)), start = i + 1;
}

// Offsets from UTC of one time zone, from ICU's zone data. The offset found last is kept with the span
// between the zone's transitions around it, so the cells of a column cost one lookup per span.
class ZoneOffsets {
 public:
  explicit ZoneOffsets(const std::string& zone) {
    std::u16string id(zone.begin(), zone.end());  // zone names are ASCII
    UErrorCode e = U_ZERO_ERROR;
    cal_ = ucal_open(id.data(), static_cast<int32_t>(id.size()), "", UCAL_GREGORIAN, &e);
    if (U_FAILURE(e)) cal_ = nullptr;
  }
  ~ZoneOffsets() {
    if (cal_) ucal_close(cal_);
  }
  ZoneOffsets(const ZoneOffsets&) = delete;
  ZoneOffsets& operator=(const ZoneOffsets&) = delete;

  // Seconds east of UTC at the instant.
  int32_t at(int64_t utc_seconds) {
    if (!cal_) return 0;
    if (utc_seconds >= from_ && utc_seconds < until_) return offset_;
    UErrorCode e = U_ZERO_ERROR;
    const UDate ms = static_cast<UDate>(utc_seconds) * 1000.0;
    ucal_setMillis(cal_, ms, &e);
    const int32_t total = ucal_get(cal_, UCAL_ZONE_OFFSET, &e) + ucal_get(cal_, UCAL_DST_OFFSET, &e);
    if (U_FAILURE(e)) return 0;
    offset_ = total / 1000;
    UDate next = 0, prev = 0;
    from_ = std::numeric_limits<int64_t>::min();
    until_ = std::numeric_limits<int64_t>::max();
    if (ucal_getTimeZoneTransitionDate(cal_, UCAL_TZ_TRANSITION_NEXT, &next, &e) && U_SUCCESS(e))
      until_ = static_cast<int64_t>(next / 1000.0);
    e = U_ZERO_ERROR;
    ucal_setMillis(cal_, ms, &e);
    if (ucal_getTimeZoneTransitionDate(cal_, UCAL_TZ_TRANSITION_PREVIOUS_INCLUSIVE, &prev, &e) && U_SUCCESS(e))
      from_ = static_cast<int64_t>(prev / 1000.0);
    if (utc_seconds < from_ || utc_seconds >= until_) from_ = until_ = 0;  // keep nothing that would not hold
    return offset_;
  }

 private:
  UCalendar* cal_ = nullptr;
  int32_t offset_ = 0;
  int64_t from_ = 0, until_ = 0;
};

// The offsets of the zones seen on this thread (a load reads on one thread; a page on another).
ZoneOffsets& zone_offsets(const std::string& zone) {
  thread_local std::map<std::string, std::unique_ptr<ZoneOffsets>, std::less<>> zones;
  auto it = zones.find(zone);
  if (it == zones.end()) it = zones.emplace(zone, std::make_unique<ZoneOffsets>(zone)).first;
  return *it->second;
}

// The zone named in "DateTime('Zone')" or "DateTime64(3, 'Zone')"; empty when the type names none.
std::string_view declared_zone(std::string_view type) {
  const auto open = type.find('\'');
  if (open == std::string_view::npos) return {};
  const auto close = type.find('\'', open + 1);
  if (close == std::string_view::npos) return {};
  return type.substr(open + 1, close - open - 1);
}

// A POST whose answer body is read line by line as it arrives (curl's multi interface drives the transfer
// only while lines are asked for, so a slow reader holds back the server).
class Stream {
 public:
  Stream(const tools::db::clickhouse::ChOptions& o, std::string body, std::string dsn)
      : body_(std::move(body)), dsn_(std::move(dsn)) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    std::string url = o.url + "/";
    if (!o.database.empty()) {
      char* esc = curl_easy_escape(easy_, o.database.c_str(), static_cast<int>(o.database.size()));
      url += "?database=";
      url += esc;
      curl_free(esc);
    }
    headers_ = curl_slist_append(headers_, ("X-ClickHouse-User: " + o.user).c_str());
    headers_ = curl_slist_append(headers_, ("X-ClickHouse-Key: " + o.password).c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Stream::on_data);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
    curl_multi_add_handle(multi_, easy_);
  }
  ~Stream() {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  // The next line (without its "\n"); false at the end of the body; an error for a failed transfer or an
  // answer other than 200 (its body is the server's message).
  Result<bool> line(std::string& out) {
    for (;;) {
      if (status_ == 0 && !done_) {
        pump();
        continue;
      }
      if (status_ != 200 && status_ != 0) {
        while (!done_) pump();
        if (!error_.empty()) return fail(error_);
        return fail(tools::redact::text_of(std::string(trim(buf_.substr(pos_))), dsn_));
      }
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        out.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > 1 << 20) buf_.erase(0, pos_), pos_ = 0;
        return true;
      }
      if (done_) {
        if (!error_.empty()) return fail(error_);
        if (pos_ < buf_.size()) return fail(tools::redact::text_of(std::string(trim(buf_.substr(pos_))), dsn_));
        return false;
      }
      pump();
    }
  }

 private:
  static size_t on_data(char* p, size_t size, size_t n, void* self) {
    auto* s = static_cast<Stream*>(self);
    s->buf_.append(p, size * n);
    if (s->status_ == 0) curl_easy_getinfo(s->easy_, CURLINFO_RESPONSE_CODE, &s->status_);
    return size * n;
  }
  void pump() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    if (status_ == 0) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code != 0 && !buf_.empty()) status_ = code;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
        if (m->data.result != CURLE_OK)
          error_ = tools::redact::text_of(fmt::format("clickhouse: {}", curl_easy_strerror(m->data.result)), dsn_);
        if (status_ == 0 && error_.empty()) error_ = "clickhouse: no answer";
      }
    }
    if (!done_ && running) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (!running) done_ = done_ || true;
  }

  std::string body_, dsn_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
  long status_ = 0;
  bool done_ = false;
  std::string error_;
};

// The result of a statement: column names and types from the two header lines, then rows.
class Result2 {
 public:
  // zone: the server's time zone, for date-times of columns that declare none.
  Result2(const tools::db::clickhouse::ChOptions& o, const std::string& sql, const std::string& dsn,
          std::string zone = {})
      : s_(o, sql + "\nFORMAT TabSeparatedWithNamesAndTypes", dsn), zone_(std::move(zone)) {}
  Status open() {
    std::string l;
    auto a = s_.line(l);
    if (!a) return fail(a.error());
    if (!*a) return fail("clickhouse: empty answer");
    split_tabs(l, cells_);
    for (auto c : cells_) names_.push_back(unescape(c));
    a = s_.line(l);
    if (!a) return fail(a.error());
    if (!*a) return fail("clickhouse: answer without types");
    split_tabs(l, cells_);
    for (auto c : cells_) types_.push_back(unescape(c));
    if (types_.size() != names_.size()) return fail("clickhouse: malformed answer");
    return {};
  }
  Result<bool> next(std::vector<service::Value>& row) {
    auto a = s_.line(line_);
    if (!a) return fail(a.error());
    if (!*a) return false;
    split_tabs(line_, cells_);
    if (cells_.size() != names_.size()) return fail(fmt::format("clickhouse: {}", trim(line_)));
    row.resize(names_.size());
    for (size_t i = 0; i < cells_.size(); ++i) row[i] = DecodeCell(cells_[i], types_[i], zone_);
    return true;
  }
  std::vector<std::string> names_, types_;

 private:
  Stream s_;
  std::string zone_;
  std::string line_;
  std::vector<std::string_view> cells_;
};

class Cursor : public db_plugins::RowCursor {
 public:
  explicit Cursor(std::unique_ptr<Result2> r) : r_(std::move(r)) {}
  Result<std::vector<std::pair<std::string, std::string>>> Columns() override {
    std::vector<std::pair<std::string, std::string>> c;
    for (size_t i = 0; i < r_->names_.size(); ++i) c.emplace_back(r_->names_[i], r_->types_[i]);
    return c;
  }
  Result<bool> Next(std::vector<service::Value>& row) override { return r_->next(row); }
  void Close() override { r_.reset(); }

 private:
  std::unique_ptr<Result2> r_;
};

}  // namespace

std::string BuildDSN(const std::vector<db_plugins::FieldValue>& f) {
  using db_plugins::Field;
  using db_plugins::QueryEscape;
  std::string user = QueryEscape(Field(f, "login"));
  std::string pass = QueryEscape(Field(f, "password"));
  if (!pass.empty()) user += ":" + pass;
  const std::string raw_params = Field(f, "dsn-parameters");
  std::string_view params = trim(raw_params);
  while (!params.empty() && params.front() == '?') params.remove_prefix(1);
  std::string p = params.empty() ? "" : "?" + std::string(params);
  if (trim(raw_params).empty()) p.clear();
  return fmt::format("clickhouse://{}@{}:{}/{}{}", user, Field(f, "host"), QueryEscape(Field(f, "port")),
                     QueryEscape(Field(f, "database")), p);
}

ColumnType DetectBaseType(const std::string& type_name) {
  static const RE2 nullable("Nullable\\((.*)\\)");
  static const RE2 wrapped("(.*)\\(.*\\)");
  static const std::map<std::string, ColumnType, std::less<>> base = {
      {"Int8", ColumnType::Number},       {"Int16", ColumnType::Number},        {"Int32", ColumnType::Number},
      {"Int64", ColumnType::Number},      {"UInt8", ColumnType::Number},        {"UInt16", ColumnType::Number},
      {"UInt32", ColumnType::Number},     {"UInt64", ColumnType::Number},       {"Float32", ColumnType::Number},
      {"Float64", ColumnType::Number},    {"Decimal", ColumnType::Number},      {"Date", ColumnType::DateTime},
      {"DateTime", ColumnType::DateTime}, {"DateTime64", ColumnType::DateTime},
  };
  std::string t = type_name, g;
  if (RE2::PartialMatch(t, nullable, &g)) t = g;
  if (RE2::PartialMatch(t, wrapped, &g)) t = g;
  auto it = base.find(t);
  return it == base.end() ? ColumnType::Text : it->second;
}

bool Excluded(const std::string& t) {
  return t.find("Array") != std::string::npos || t.find("Tuple") != std::string::npos;
}

service::Value Convert(service::Value v, const std::string& type) {
  if (v.is_null()) return v;
  if (type.find("Decimal") != std::string::npos) {
    if (auto s = v.get_if<std::string>()) return service::Value(db_plugins::DecimalToFloat(*s));
    return v;
  }
  if (type.find("FixedString") != std::string::npos) {
    if (auto s = v.get_if<std::string>()) {
      std::string t = *s;
      while (!t.empty() && t.back() == '\0') t.pop_back();
      return service::Value(std::move(t));
    }
    return v;
  }
  return v;  // IP addresses already arrive in their text form
}

service::Value DecodeCell(std::string_view cell, const std::string& type_name, std::string_view server_zone) {
  if (cell == "\\N") return service::Value();
  std::string_view t = tools::db::clickhouse::base_type_name(type_name);
  auto starts = [&](std::string_view p) { return t.starts_with(p); };
  if (starts("Int")) {
    int64_t v = 0;
    std::from_chars(cell.data(), cell.data() + cell.size(), v);
    return service::Value(v);
  }
  if (starts("UInt")) {
    uint64_t v = 0;
    std::from_chars(cell.data(), cell.data() + cell.size(), v);
    return service::Value(v);
  }
  if (starts("Float")) {
    double v = 0;
    std::from_chars(cell.data(), cell.data() + cell.size(), v);
    return service::Value(v);
  }
  if (t == "Date" || starts("DateTime")) {
    auto num = [&](size_t pos, size_t n) {
      int v = 0;
      for (size_t i = pos; i < pos + n && i < cell.size(); ++i) v = v * 10 + (cell[i] - '0');
      return v;
    };
    if (cell.size() < 10) return service::Value(unescape(cell));
    int64_t secs = db_plugins::DaysFromCivil(num(0, 4), num(5, 2), num(8, 2)) * 86400;
    service::TimeInstant ti;
    if (t == "Date") {  // a calendar day, no zone
      ti.seconds = secs;
      ti.zone = "UTC";
      return service::Value(std::move(ti));
    }
    if (cell.size() >= 19) secs += num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
    if (cell.size() > 20 && cell[19] == '.') {
      uint32_t ns = 0;
      size_t digits = 0;
      for (size_t i = 20; i < cell.size() && digits < 9 && cell[i] >= '0' && cell[i] <= '9'; ++i, ++digits)
        ns = ns * 10 + static_cast<uint32_t>(cell[i] - '0');
      for (; digits < 9; ++digits) ns *= 10;
      ti.nanos = ns;
    }
    // The text is the wall-clock time of the column's zone, or of the server's for a column without one.
    std::string_view zone = declared_zone(t);
    if (zone.empty()) zone = server_zone.empty() ? std::string_view("UTC") : server_zone;
    ZoneOffsets& offsets = zone_offsets(std::string(zone));
    int32_t off = offsets.at(secs);
    if (int32_t again = offsets.at(secs - off); again != off) off = again;
    ti.seconds = secs - off;
    ti.offset = off;
    ti.zone = std::string(zone);
    return service::Value(std::move(ti));
  }
  return service::Value(unescape(cell));
}

Status Connector::Connect(const std::vector<db_plugins::FieldValue>& fields) {
  KV_CHECK(db_plugins::CheckPort(db_plugins::Field(fields, "port")));
  dsn_ = BuildDSN(fields);
  auto o = cache_connector::connections::ClickHouseOptions(dsn_);
  if (!o) return fail(tools::redact::text_of(o.error().what(), dsn_));
  KV_CHECK(tools::db::clickhouse::check_credentials(*o));
  opt_ = *o;
  // The exchange that proves the connection also reads the server's time zone.
  Result2 r(opt_, "SELECT timezone()", dsn_);
  KV_CHECK(r.open());
  std::vector<service::Value> row;
  auto got = r.next(row);
  if (!got) return fail(got.error());
  if (*got && !row.empty())
    if (auto z = row[0].get_if<std::string>()) zone_ = *z;
  return {};
}

Result<std::vector<service::ColumnInfo>> Connector::GetColumns(const std::string& query) {
  Result2 r(opt_, fmt::format("select * from ({}) t  where 1 = 0", query), dsn_);
  KV_CHECK(r.open());
  std::vector<service::ColumnInfo> cols;
  for (size_t i = 0; i < r.names_.size(); ++i) {
    if (Excluded(r.types_[i])) continue;
    cols.push_back({r.names_[i], r.names_[i], r.types_[i], DetectBaseType(r.types_[i])});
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
  if (limit >= 0) sql += fmt::format(" LIMIT {}", limit);
  if (offset > 0) sql += fmt::format(" OFFSET {}", offset);
  Result2 r(opt_, sql, dsn_, zone_);
  KV_CHECK(r.open());
  std::vector<service::DataItem> rows;
  std::vector<service::Value> row;
  for (;;) {
    auto more = r.next(row);
    if (!more) return fail(more.error());
    if (!*more) break;
    service::DataItem item;
    for (size_t i = 0; i < row.size(); ++i) item.insert_or_assign(r.names_[i], std::move(row[i]));
    rows.push_back(std::move(item));
  }
  return rows;
}

Result<int64_t> Connector::GetTotal(const std::string& query) {
  Result2 r(opt_, fmt::format("select count(*) from ({}) t", query), dsn_);
  KV_CHECK(r.open());
  std::vector<service::Value> row;
  auto more = r.next(row);
  if (!more) return fail(more.error());
  if (!*more || row.empty()) return fail("clickhouse: count returned no row");
  if (auto u = row[0].get_if<uint64_t>()) return static_cast<int64_t>(*u);
  if (auto i = row[0].get_if<int64_t>()) return *i;
  return fail("clickhouse: count is not a number");
}

Result<std::unique_ptr<db_plugins::DBReader>> Connector::NewDBReader(int64_t limit, const std::string& query) {
  auto r = std::make_unique<Result2>(opt_, fmt::format("select * from ({}) t ", query), dsn_, zone_);
  if (auto st = r->open(); !st) {
    db_plugins::Log(st.error().what());
    return fail(st.error());
  }
  return std::unique_ptr<db_plugins::DBReader>(
      std::make_unique<db_plugins::CursorReader>(std::make_unique<Cursor>(std::move(r)), limit, Excluded, Convert));
}

}  // namespace clickhouse_source
