/*
 * Runs the plug-in operations over a DBConnector and turns a row cursor into the chunks of a load.
 * CheckConnection, GetColumns, GetRows and LoadData connect first; a load hands its closing
 * Disconnect to the runner, because the rows are still being read after LoadData has answered.
 * Query text passes through prepareSql before it reaches the connector. Background work runs as
 * tasks of the one runner, and each task holds the connector by shared_ptr, so it may outlive the
 * call that queued it. The remaining functions check or quote pieces of connection strings and
 * statements.
 */
#include "common/backend/db-plugins/sql_handlers.hpp"

#include <cctype>
#include <charconv>
#include <future>
#include <map>

#include <fmt/format.h>

#include "common/backend/source-plugins/fields.hpp"

namespace db_plugins {

namespace {

// Plain comparisons do not depend on the locale, and a negative char needs no cast as it would for
// std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string prepareSql(const std::vector<FieldValue>& query_fields) {
  std::string_view q;
  for (const auto& f : query_fields) {
    if (f.Name == "sql") {
      q = f.Value;
      break;
    }
  }
  // Trimming comes first so that a ";" followed by spaces is at the end and can be dropped. Space
  // in front of the ";" stays: " select 1 ; " becomes "select 1 ". q only views the field, hence
  // the copy on return.
  q = trim(q);
  while (!q.empty() && q.back() == ';') q.remove_suffix(1);
  return std::string(q);
}

SqlServiceHandlers::SqlServiceHandlers() : SqlServiceHandlers(Options{}) {}

// runner_ is built from opt_.push, so opt_ has to stay declared before runner_ in the class.
SqlServiceHandlers::SqlServiceHandlers(Options options)
    : opt_(std::move(options)), runner_({.name = "sql", .push = opt_.push}) {}

SqlServiceHandlers::~SqlServiceHandlers() { stop(); }

void SqlServiceHandlers::stop() { runner_.stop(); }

void SqlServiceHandlers::wait_idle() { runner_.wait_idle(); }

Status SqlServiceHandlers::CheckConnection(std::shared_ptr<DBConnector> c, service::MsTransportConnectRequest req) {
  // Shared with the task, which may finish after this call has returned. There is room for the
  // single outcome, so a late try_push does not wait for a reader.
  auto result = std::make_shared<tools::platform::BlockingQueue<Status>>(1);
  auto queued = runner_.tasks().submit([c, result, fields = std::move(req.ConnectFields)] {
    result->try_push(c->Connect(fields));
    c->Disconnect();
  });
  if (!queued) return tools::platform::fail(queued.error());
  // The wait starts when the task is queued, so time spent waiting for a free thread counts
  // towards the timeout.
  auto outcome = result->pop_for(opt_.connect_timeout, runner_.tasks().stop_token());
  if (!outcome) return tools::platform::fail(kConnectTimeoutError);
  result->close();
  return *outcome;
}

service::MsTransportGetDSNResponse SqlServiceHandlers::GetDSN(std::shared_ptr<DBConnector> c,
                                                              service::MsTransportGetDSNRequest req) {
  return {c->GetDSN(req.ConnectFields)};
}

Result<service::MsTransportGetColumnsResponse> SqlServiceHandlers::GetColumns(
    std::shared_ptr<DBConnector> c, service::MsTransportGetColumnsRequest req) {
  KV_CHECK(c->Connect(req.ConnectFields));
  auto cols = c->GetColumns(prepareSql(req.QueryFields));
  c->Disconnect();
  if (!cols) return tools::platform::fail(cols.error());
  service::MsTransportGetColumnsResponse r;
  r.Columns = std::move(*cols);
  return r;
}

Result<service::MsTransportGetRowsResponse> SqlServiceHandlers::GetRows(std::shared_ptr<DBConnector> c,
                                                                        service::MsTransportGetRowsRequest req) {
  KV_CHECK(c->Connect(req.ConnectFields));
  std::string query = prepareSql(req.QueryFields);
  // The count runs beside the page, as a task of the plug-in's executor; the call waits for it before it
  // disconnects.
  auto total = std::make_shared<std::promise<Result<int64_t>>>();
  auto counted = total->get_future();
  // c is used from two threads from here on, so a connector must allow GetTotal and GetRows at the
  // same time.
  auto queued = runner_.tasks().submit([c, total, query] { total->set_value(c->GetTotal(query)); });
  if (!queued) {
    c->Disconnect();
    return tools::platform::fail(queued.error());
  }
  auto rows = c->GetRows(query, req.OrderBy, req.SortOrder, req.Limit, req.Offset);
  Result<int64_t> count = tools::platform::fail("the count was dropped before it ran");
  try {
    count = counted.get();
  } catch (const std::future_error&) {  // the executor stopped without running the task
  }
  c->Disconnect();
  // When both fail, the page's error is the one reported.
  if (!rows) return tools::platform::fail(rows.error());
  if (!count) return tools::platform::fail(count.error());
  service::MsTransportGetRowsResponse r;
  r.Rows = std::move(*rows);
  r.Total = *count;
  return r;
}

Status SqlServiceHandlers::LoadData(std::shared_ptr<DBConnector> c, service::MsTransportLoadDataRequest req) {
  KV_CHECK(c->Connect(req.ConnectFields));
  std::string query = prepareSql(req.QueryFields);
  // Limit and the query fields are read before req is moved into the runner below.
  auto reader = c->NewDBReader(req.Limit, query);
  if (!reader) {
    c->Disconnect();
    return tools::platform::fail(reader.error());
  }
  // Once started, the runner calls Disconnect through the callback; if Start fails, this function
  // does it.
  auto st = runner_.Start(std::move(*reader), std::move(req), [c] { c->Disconnect(); });
  if (!st) c->Disconnect();
  return st;
}

void CursorReader::Read(ChunkQueue& chunks, ErrorQueue& errors, std::stop_token stop) {
  // The error chunk must be pushed before the queue is closed. It reports only rows already handed
  // on: with chunks of 10 and an error after 25 rows, ProgressCurrent is 20 and the 5 unsent rows
  // are dropped.
  auto finish = [&](std::optional<std::string> error) {
    if (error) {
      Log(*error);
      Chunk last;
      last.ProgressCurrent = progress_;
      last.Error = std::move(error);
      chunks.push(std::move(last), stop);
    }
    cursor_->Close();
    chunks.close();
  };
  std::vector<std::pair<std::string, std::string>> cols;
  // mapScan's map of a row, as encoded: the kept columns in name order, a later column of a name winning.
  std::vector<std::pair<std::string, std::size_t>> keys;
  std::vector<service::Value> row;
  bool have_cols = false;
  // Rows of the chunk being filled, encoded one after the other (the array header goes in front when the
  // chunk is handed on).
  service::msgpack::Writer body;
  std::size_t in_chunk = 0, last_size = 0;
  auto take_chunk = [&] {
    service::msgpack::Writer w;
    // A MessagePack array header takes at most 5 bytes: the type byte and a 32-bit length.
    w.buffer().reserve(body.buffer().size() + 5);
    w.array(static_cast<uint32_t>(in_chunk));
    w.raw(body.buffer());
    last_size = body.buffer().size();
    body.buffer().clear();
    // Room for a chunk an eighth larger than the last, so that chunks of similar size do not
    // regrow the buffer: after 8000 bytes, 9000 are reserved.
    body.buffer().reserve(last_size + last_size / 8);
    Chunk c;
    c.Encoded = w.take();
    c.EncodedRows = in_chunk;
    in_chunk = 0;
    return c;
  };
  const bool direct = cursor_->encodes();
  for (;;) {
    // The first fetch comes before Columns, since a cursor may know its columns only then. An
    // empty result still asks for them, so an error there also fails the load.
    auto more = direct ? cursor_->Advance() : cursor_->Next(row);
    if (!more) return finish(more.error().what());
    if (!have_cols) {
      auto c = cursor_->Columns();
      if (!c) return finish(c.error().what());
      cols = std::move(*c);
      // For columns id, blob, id with blob excluded, this ends as id -> 2. An excluded column
      // never replaces an earlier kept one of the same name.
      std::map<std::string, std::size_t, std::less<>> last;
      for (std::size_t i = 0; i < cols.size(); ++i)
        if (!(exclude_ && exclude_(cols[i].second))) last.insert_or_assign(cols[i].first, i);
      keys.assign(last.begin(), last.end());
      have_cols = true;
    }
    if (!*more) break;
    if (direct) {
      body.map(static_cast<uint32_t>(keys.size()));
      for (const auto& [name, i] : keys) {
        body.str(name);
        cursor_->Encode(i, body);
      }
    } else {
      std::size_t present = keys.size();
      // A row may hold fewer values than there are columns. The map header must state exactly the
      // pairs written below, so only keys with a value are counted.
      if (row.size() < cols.size()) {
        present = 0;
        for (const auto& [name, i] : keys) present += i < row.size();
      }
      body.map(static_cast<uint32_t>(present));
      for (const auto& [name, i] : keys) {
        if (i >= row.size()) continue;
        body.str(name);
        service::Value& v = row[i];
        // Each index occurs once in keys, so the value can be moved out. Nulls skip the
        // conversion.
        if (!v.is_null() && convert_) body.value(convert_(std::move(v), cols[i].second));
        else body.value(v);
      }
    }
    ++in_chunk;
    // Looked at after each row, so a load that can no longer be delivered ends early, without a
    // Complete chunk and without an error chunk.
    if (auto e = errors.try_pop()) {
      Log(e->what());
      cursor_->Close();
      chunks.close();
      return;
    }
    // A limit of 0 or less never matches, and the whole result goes out as one chunk.
    if (limit_ > 0 && static_cast<int64_t>(in_chunk) == limit_) {
      progress_ += limit_;
      Chunk c = take_chunk();
      c.ProgressCurrent = progress_;
      // A refused push means nobody takes further chunks, so reading on would be wasted.
      if (!chunks.push(std::move(c), stop)) {
        cursor_->Close();
        chunks.close();
        return;
      }
    }
  }
  // This last chunk is sent even when it has no rows, because it carries Complete: 20 rows with a
  // limit of 10 give chunks of 10, 10 and 0.
  progress_ += static_cast<int64_t>(in_chunk);
  Chunk c = take_chunk();
  c.ProgressCurrent = progress_;
  c.Complete = true;
  chunks.push(std::move(c), stop);
  cursor_->Close();
  chunks.close();
}

std::string Field(const std::vector<FieldValue>& fields, std::string_view key) {
  return std::string(trim(source_plugins::FieldValue(fields, key)));
}

Status CheckPort(std::string_view port) {
  if (port.empty()) return {};
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character that is not a digit, so "80/x" is caught by the end
  // check. The length bound refuses long zero padding: "00080" passes, "000080" does not.
  if (port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || port.front() == '-' || n < 1 ||
      n > 65535)
    return tools::platform::fail("the port must be a number from 1 to 65535");
  return {};
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a negative char would index outside hex. "/" is 0x2F and becomes "%2F"; a
  // multi-byte UTF-8 character is escaped byte by byte.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QuoteIdent(std::string_view name, char quote) {
  std::string out(1, quote);
  for (char ch : name) {
    out += ch;
    if (ch == quote) out += ch;
  }
  out += quote;
  return out;
}

Status SingleStatement(std::string_view s) {
  size_t i = 0;
  // Starts on the opening character and leaves i on the closing one, which the outer loop then
  // steps over. A doubled closing character counts as content, as in 'it''s'.
  auto skip_to = [&](char close) {
    for (++i; i < s.size(); ++i) {
      if (s[i] == close) {
        if (i + 1 < s.size() && s[i + 1] == close) {
          ++i;
          continue;
        }
        return true;
      }
    }
    return false;
  };
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool closed = true;
    if (c == '\'' || c == '"' || c == '`') {
      closed = skip_to(c);
    } else if (c == '[') {
      closed = skip_to(']');
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t nl = s.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      closed = end != std::string_view::npos;
      if (closed) i = end + 1;
    } else if (c == '$') {
      size_t end = s.find('$', i + 1);
      if (end != std::string_view::npos) {
        // The tag includes both dollar signs, "$$" or "$x$", and the body runs to the next
        // identical tag. With other characters between the signs, the "$" is read as ordinary
        // text.
        std::string_view tag = s.substr(i, end - i + 1);
        bool is_tag = true;
        for (char t : tag.substr(1, tag.size() - 2))
          if (!(std::isalnum(static_cast<unsigned char>(t)) || t == '_')) is_tag = false;
        if (is_tag) {
          size_t close = s.find(tag, end + 1);
          closed = close != std::string_view::npos;
          if (closed) i = close + tag.size() - 1;
        }
      }
    } else if (c == ';') {
      // A ";" at the very end fails too, so the text should have gone through prepareSql first.
      return tools::platform::fail("the query must be a single statement");
    }
    if (!closed) return {};  // an unclosed quote: the server refuses the text as one statement
  }
  return {};
}

double DecimalToFloat(const std::string& text) {
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars ignores the locale and takes no leading space or "+". Text without a number in
  // front, or with one out of range, gives 0; a number followed by other text gives that number.
  // Each case is logged.
  if (ec != std::errc() || p != text.data() + text.size()) {
    Log(fmt::format("cannot parse decimal {:?}", text));
    return ec == std::errc() ? d : 0;
  }
  return d;
}

}  // namespace db_plugins
