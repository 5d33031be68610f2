/*
 * Carries one request through its chain of handlers and records their answer in the Response.
 * next() and abort() steer the chain through a shared index, while body(), json_body() and form()
 * read the request lazily and may move a spilled body from its file into memory. The answer
 * methods only fill in status, headers and either a body or a file with its byte ranges; nothing
 * is sent from here. Streams and WebSocket upgrades are likewise recorded as state for the
 * connection to pick up after or during the chain.
 */
#include "common/backend/tools/http/context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

#include "common/backend/tools/http/message/json_depth.hpp"
#include "common/backend/tools/http/mime.hpp"
#include "common/backend/tools/http/stream_internal.hpp"

namespace tools::http {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {
// Half of the maximum lies beyond the size of a real chain, yet leaves room for the increments
// that the next() loops still make after an abort, so the index neither overflows nor drops below
// the mark.
constexpr std::ptrdiff_t kAbortIndex = std::numeric_limits<std::ptrdiff_t>::max() / 2;
}

std::string BodyTooLarge::text() const { return "http: request body too large"; }

Context::Context(Request& req, Response& res, platform::Ctx ctx) : req_(req), res_(res), ctx_(std::move(ctx)) {}

// Const for callers, yet it changes the request through the req_ reference. Releasing body_file
// once the text is in memory makes a later form() take its in-memory branch.
const std::string& Context::body() const {
  if (req_.body_file && req_.body.empty()) {
    auto all = req_.body_file->read_all();
    if (all) {
      req_.body = std::move(*all);
      req_.body_file.reset();
    }
  }
  return req_.body;
}

Result<nlohmann::json> Context::json_body() const {
  const std::string& text = body();
  if (text.empty()) return fail("EOF");
  // The depth is checked on the raw text, before the parser builds any value from it.
  if (message::json_too_deep(text))
    return fail(fmt::format("json: nesting deeper than {} levels", message::kMaxJsonDepth));
  // With exceptions turned off, bad input yields a discarded value instead of a throw, but that
  // value carries no error message.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Run the parser again for its message (only on the error path).
    try {
      auto again = nlohmann::json::parse(text);
      (void)again;
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  return j;
}

// The parsed form is kept in form_, so the returned pointer stays valid as long as this context. A
// parse error leaves form_ null, and the next call parses again. Calling body() first pulls a
// spilled multipart body into memory, which the file branch below avoids.
Result<const Form*> Context::form() {
  if (!form_) {
    std::string ct = req_.content_type();
    if (ct == "application/x-www-form-urlencoded") {
      form_ = std::make_unique<Form>(parse_urlencoded(body()));
    } else if (ct == "multipart/form-data" && req_.body_file && req_.body.empty()) {
      // A spilled body stays in its file: file parts are copied out of it when saved.
      auto f = parse_multipart_file(req_.headers.get("Content-Type"), req_.body_file);
      if (!f) return fail(f.error());
      form_ = std::make_unique<Form>(std::move(*f));
    } else if (ct == "multipart/form-data") {
      auto f = parse_multipart(req_.headers.get("Content-Type"), body());
      if (!f) return fail(f.error());
      form_ = std::make_unique<Form>(std::move(*f));
    } else {
      form_ = std::make_unique<Form>();
    }
  }
  return form_.get();
}

std::string_view Context::post_form(std::string_view key) {
  auto f = form();
  if (!f) return {};
  return (*f)->value(key);
}

// The index is shared by nested calls. With three handlers where the first calls next(), the inner
// loop runs 1 and 2 and stops at 3; back in the outer loop the index becomes 4, so no handler runs
// twice.
void Context::next() {
  ++index_;
  while (chain_ != nullptr && index_ >= 0 && index_ < static_cast<std::ptrdiff_t>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::abort() { index_ = kAbortIndex; }
bool Context::is_aborted() const { return index_ >= kAbortIndex; }

void Context::abort_with_status(int code) {
  status(code);
  // Counts as an answer without a body, so Engine::run does not add its own 404 text.
  res_.written = true;
  abort();
}

void Context::abort_with_json(int code, const nlohmann::json& body) {
  json(code, body);
  abort();
}

void Context::abort_with_json_ordered(int code, const nlohmann::ordered_json& body) {
  json_ordered(code, body);
  abort();
}

void Context::set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }

// The pointer leads into keys_: a later set() with the same key overwrites the value it points to.
// Null means the key was never set.
const std::any* Context::get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

std::string Context::errors_text() const {
  std::string out;
  for (std::size_t i = 0; i < errors_.size(); ++i) out += fmt::format("Error #{:02d}: {}\n", i + 1, errors_[i].what());
  return out;
}

void Context::status(int code) { res_.status = code; }

void Context::json(int code, const nlohmann::json& body) {
  // With the replace handler, invalid UTF-8 in a string is written as the replacement character;
  // the default handler would throw in the middle of answering.
  json_text(code, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Context::json_ordered(int code, const nlohmann::ordered_json& body) {
  json_text(code, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Context::json_text(int code, std::string body) { data(code, kContentTypeJSON, std::move(body)); }

void Context::text(int code, std::string body) { data(code, kContentTypeText, std::move(body)); }

// The JSON and text methods all end here. Dropping file and file_pieces lets this answer replace
// one prepared earlier by file().
void Context::data(int code, std::string content_type, std::string bytes) {
  res_.status = code;
  res_.headers.set("Content-Type", std::move(content_type));
  res_.body = std::move(bytes);
  res_.file.reset();
  res_.file_pieces.clear();
  res_.written = true;
}

namespace {

struct ByteRange {
  std::uintmax_t start = 0, length = 0;
};

// "bytes=0-9, 20-, -5" against a file of `size` bytes. nullopt: not satisfiable (416); an empty list: the
// header is to be ignored (the whole file goes out). Ranges starting past the end are dropped, as long as
// one is left.
std::optional<std::vector<ByteRange>> parse_ranges(std::string_view h, std::uintmax_t size) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto number = [](std::string_view v, std::uintmax_t& out) {
    // 19 digits are at most 9999999999999999999, which fits in 64 unsigned bits, so the
    // multiplication below cannot overflow.
    if (v.empty() || v.size() > 19) return false;
    out = 0;
    for (char ch : v) {
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + static_cast<std::uintmax_t>(ch - '0');
    }
    return true;
  };
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  std::vector<ByteRange> out;
  bool overlaps = false;
  while (!h.empty()) {
    auto comma = h.find(',');
    std::string_view part = trim(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view{} : h.substr(comma + 1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {  // the last n bytes
      std::uintmax_t n = 0;
      if (!number(b, n) || n == 0) return std::nullopt;
      // "-500" on a file of 100 bytes is cut to n = 100 and gives the whole file; "-5" gives start
      // 95 and length 5.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      std::uintmax_t first = 0;
      if (!number(a, first)) return std::nullopt;
      if (first >= size) continue;  // past the end: dropped
      // An open range such as "20-" keeps this default and runs to the last byte.
      std::uintmax_t last = size - 1;
      if (!b.empty()) {
        if (!number(b, last) || last < first) return std::nullopt;
        // Ends are inclusive, so "90-200" on 100 bytes becomes 90 to 99 with length 10.
        if (last >= size) last = size - 1;
      }
      r.start = first;
      r.length = last - first + 1;
    }
    // Set as soon as one range is kept. If it is still false after the loop, nothing in the header
    // could be used and the caller answers 416.
    overlaps = true;
    out.push_back(r);
  }
  if (!overlaps) return std::nullopt;
  return out;
}

// HTTP dates hold whole seconds. With the fraction kept, a file changed at 12:00:00.5 would count
// as newer than its own Last-Modified of 12:00:00, and If-Modified-Since would not give 304.
std::chrono::system_clock::time_point seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

std::string random_boundary() {
  unsigned char rnd[15];
  std::random_device rd;
  for (auto& b : rnd) b = static_cast<unsigned char>(rd());
  std::string s;
  for (unsigned char b : rnd) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

// Checks the file, then the date preconditions, then the content type, then the ranges; each early
// return leaves a complete answer. The file's bytes are not loaded into the response, which gets
// the path, the size and the pieces to send.
void Context::file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {  // the system would open a shorter name
    text(404, "404 page not found");
    return;
  }
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) {
    text(404, "404 page not found");
    return;
  }
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    text(404, "404 page not found");
    return;
  }
  std::optional<std::chrono::system_clock::time_point> modified;
  auto mtime = std::filesystem::last_write_time(path, ec);
  // A file without a readable time is still served, but without Last-Modified, and the date
  // conditions below are then skipped.
  if (!ec) {
    modified = seconds_of(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime)));
    res_.headers.set("Last-Modified", http_date(*modified));
  }
  const bool get_or_head = req_.method == "GET" || req_.method == "HEAD";
  // Preconditions, in the order of RFC 9110 (no entity tags are made, so only the dates apply).
  if (auto h = header("If-Unmodified-Since"); !h.empty() && modified) {
    // A date that does not parse is ignored, as if the header were absent.
    if (auto t = parse_http_date(h); t && *modified > *t) {
      data(412, "", "");
      // data() has just set an empty Content-Type; an answer without a body should carry none.
      res_.headers.remove("Content-Type");
      return;
    }
  }
  if (auto h = header("If-Modified-Since"); !h.empty() && modified && get_or_head) {
    if (auto t = parse_http_date(h); t && *modified <= *t) {
      data(304, "", "");
      res_.headers.remove("Content-Type");
      return;
    }
  }
  // A type set by an earlier step wins over the one derived from the extension.
  if (!res_.headers.has("Content-Type")) {
    std::string_view by_ext = mime_type(path);
    if (by_ext != "application/octet-stream") {
      res_.headers.set("Content-Type", std::string(by_ext));
    } else {
      // The generic type is taken as "unknown", so the first 512 bytes decide instead. If the file
      // cannot be opened, n stays 0 and the sniffer gets an empty view.
      char head[512];
      std::size_t n = 0;
      if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
      }
      res_.headers.set("Content-Type", std::string(sniff_type(std::string_view(head, n))));
    }
  }
  res_.headers.set("Accept-Ranges", "bytes");
  // Clears what an earlier answer left behind; the range code below appends to file_pieces and
  // relies on it being empty.
  res_.body.clear();
  res_.file_pieces.clear();
  res_.file_tail.clear();
  res_.status = 200;
  // Ranges, unless an If-Range date names another version of the file.
  std::string_view range = get_or_head ? header("Range") : std::string_view{};
  if (auto ir = header("If-Range"); !range.empty() && !ir.empty()) {
    // Only an exact match of the date keeps the range. Any other value, including one that is not
    // a date, sends the whole file, so a client never joins pieces of two versions.
    auto t = parse_http_date(ir);
    if (!t || !modified || *t != *modified) range = {};
  }
  // An empty file has no byte to select, so its Range header is ignored and the answer stays 200.
  if (!range.empty() && size > 0) {
    auto ranges = parse_ranges(range, size);
    if (!ranges) {
      // Tells the client the real size, so that it can ask again with a range that fits.
      res_.headers.set("Content-Range", fmt::format("bytes */{}", size));
      text(416, "invalid range: failed to overlap");
      return;
    }
    std::uintmax_t total = 0;
    for (const auto& r : *ranges) total += r.length;
    if (ranges->size() == 1) {
      const auto& r = ranges->front();
      res_.status = 206;
      // The header names the last byte, not the length: start 95 and length 5 of 100 bytes read
      // "bytes 95-99/100".
      res_.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
      res_.file_pieces.push_back({"", r.start, r.length});
    } else if (ranges->size() > 1 && total <= size) {
      // More ranges than the file's size in all: a client asking for overlapping pieces gets the whole file.
      const std::string boundary = random_boundary();
      // Taken before Content-Type is replaced by the multipart type, because each part repeats the
      // type of the file itself.
      const std::string type = res_.headers.get("Content-Type").empty() ? std::string("application/octet-stream")
                                                                        : std::string(res_.headers.get("Content-Type"));
      bool first = true;
      for (const auto& r : *ranges) {
        // Each piece carries the text that goes before its bytes. The line break that ends the
        // previous part belongs to the next delimiter, so the first piece has none.
        res_.file_pieces.push_back(
            {fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n",
                         boundary, r.start, r.start + r.length - 1, size, type),
             r.start, r.length});
        first = false;
      }
      res_.file_tail = fmt::format("\r\n--{}--\r\n", boundary);
      res_.status = 206;
      res_.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
  }
  res_.file = path;
  res_.file_size = size;
  res_.written = true;
}

void Context::file_attachment(const std::filesystem::path& path, std::string_view name) {
  std::string safe;
  for (char c : name) {
    // A quote or backslash would change where the quoted file name ends, and a line break would
    // end the header itself.
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') continue;
    safe.push_back(c);
  }
  res_.headers.set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", safe));
  file(path);
}

void Context::redirect(int code, std::string location) {
  res_.status = code;
  res_.headers.set("Location", std::move(location));
  res_.body.clear();
  res_.file.reset();
  res_.file_pieces.clear();
  res_.written = true;
}

namespace {
// 16 bytes in base64: 22 characters of the alphabet and "==".
bool valid_websocket_key(std::string_view k) {
  if (k.size() != 24 || !k.ends_with("==")) return false;
  for (char ch : k.substr(0, 22)) {
    bool ok =
        (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

// Hands out the stream once. The taken flag is read and set under one lock, because the state is
// shared with the connection and other threads may use it.
ResponseStream Context::stream() {
  if (!stream_) stream_ = std::make_shared<detail::StreamState>(stream_window_);
  {
    std::lock_guard l(stream_->m);
    if (stream_->taken) return {};
    stream_->taken = true;
  }
  // Marks the answer as given, so that Engine::run does not put a 404 text on top of it.
  res_.written = true;
  return ResponseStream(stream_);
}

// A state object alone does not mean the answer was taken over, since the connection may have
// supplied it beforehand; only taken tells.
bool Context::streamed() const {
  if (!stream_) return false;
  std::lock_guard l(stream_->m);
  return stream_->taken;
}

bool Context::is_websocket_request() const {
  auto has_token = [](std::string_view v, std::string_view token) {
    std::size_t i = 0;
    // Connection is a comma-separated list, so "keep-alive, Upgrade" must match as well. At the
    // last item j equals the size, and i = j + 1 then ends the loop.
    while (i <= v.size()) {
      std::size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view t = v.substr(i, j - i);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (message::iequals(t, token)) return true;
      i = j + 1;
    }
    return false;
  };
  return req_.method == "GET" && has_token(req_.headers.get("Connection"), "upgrade") &&
         message::iequals(req_.headers.get("Upgrade"), "websocket") && !req_.headers.get("Sec-WebSocket-Key").empty();
}

// Only stores the handler and sets status 101; the handler is not called here. Both refusals
// caused by the request write a 400, whereas a missing handler returns an error and leaves the
// response untouched.
Status Context::upgrade_websocket(WebSocketHandler handler) {
  if (!is_websocket_request()) {
    text(400, "Bad Request");
    return fail("websocket: the client is not using the websocket protocol");
  }
  if (!handler) return fail("websocket: no handler");
  if (!valid_websocket_key(req_.headers.get("Sec-WebSocket-Key"))) {
    text(400, "Bad Request");
    return fail(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
        "length");
  }
  ws_handler_ = std::move(handler);
  ws_async_ = false;
  res_.status = 101;
  res_.written = true;
  return {};
}

Status Context::upgrade_websocket_async(WebSocketHandler handler) {
  auto st = upgrade_websocket(std::move(handler));
  // Must come after the call, since upgrade_websocket sets the flag to false when it succeeds.
  if (st) ws_async_ = true;
  return st;
}

}  // namespace tools::http
