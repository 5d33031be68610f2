/*
 * Wraps an HTTP transport so that an answered exchange is turned into one line for the logger,
 * while the answer itself goes back untouched. The wrapper forwards the request first, then fills
 * a record from request and response, redacting the URL and the optional body on the way, and only
 * then calls the formatter. A custom formatter therefore receives the already redacted values.
 * Redaction of query values and of JSON members shares one test on the name.
 */
#include "common/backend/tools/remote/request-logger/request_logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/logging/redact.hpp"
#include "common/backend/tools/platform/duration.hpp"

namespace tools::remote::request_logger {

using platform::format_duration;

// Extends the logging library's list of names, ignoring case: "session" matches anywhere in the
// name, so "X-Session-Id" counts, while the other two must match whole.
bool IsSecretKey(std::string_view key) {
  if (tools::logging::is_secret_name(key)) return true;
  std::string k(key);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return k.find("session") != std::string::npos || k == "secret_key" || k == "jwt";
}

std::string RedactURL(std::string_view url) {
  auto q = url.find('?');
  std::string out = tools::logging::mask_url_credentials(url.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view rest = url.substr(q + 1);
  std::string_view frag;
  // The fragment is set aside first, or it would be taken for part of the last value and vanish
  // with it when that is redacted.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h);
    rest = rest.substr(0, h);
  }
  out += '?';
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    // The name is decoded only for the test, so "%74oken" is recognised as "token"; the output
    // keeps the raw spelling. A name that can't be decoded is tested as it stands.
    auto key = tools::http::message::percent_decode(raw_key, true);
    if (eq != std::string_view::npos && IsSecretKey(key ? *key : std::string(raw_key))) {
      out.append(raw_key);
      out += '=';
      out += tools::logging::kRedacted;
    } else {
      out.append(pair);
    }
    // Checked after the pair is written, so a trailing '&' yields one last empty pair and is
    // preserved.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  out.append(frag);
  return out;
}

namespace {

// Replaces scalar values under secret names in place, at any depth, and reports whether anything
// changed. Nulls stay null.
bool redact_json(nlohmann::ordered_json& v) {
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsSecretKey(it.key()) && !it.value().is_null() && !it.value().is_object() && !it.value().is_array()) {
        it.value() = tools::logging::kRedacted;
        changed = true;
      } else {
        // The recursive call stands left of the ||, here and in the array branch; the other way
        // round, the first change would short-circuit the search of later elements.
        changed = redact_json(it.value()) || changed;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) changed = redact_json(e) || changed;
  }
  return changed;
}

// The host and port of a URL ("http://u@h:1/p" -> "h:1").
std::string host_of(std::string_view url) {
  auto s = url.find("://");
  std::string_view a = s == std::string_view::npos ? url : url.substr(s + 3);
  // The path is cut off before the '@' search, so an '@' in the path or query isn't mistaken for
  // the end of the user part.
  a = a.substr(0, a.find_first_of("/?#"));
  if (auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  return std::string(a);
}

}  // namespace

// Returns the original text, spacing included, unless a member was replaced; only then is the JSON
// written out anew, compactly and with its key order kept.
std::string RedactBody(std::string_view body) {
  if (body.empty()) return {};
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (body[first] != '{' && body[first] != '[')) return std::string(body);
  // With exceptions switched off, a parse failure comes back as a discarded value, tested on the
  // next line.
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !redact_json(j)) return std::string(body);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The doubled braces print literal ones around the fields. An empty field still keeps its
// separators, so an empty RemoteAddr shows as two spaces.
std::string DefaultFormat(const LogParams& p) {
  return fmt::format("{{{} {} {} {} {} {} {} {}}}", p.Host, p.RemoteAddr, p.URL, p.ContentType, p.Method, p.Status,
                     p.Response, format_duration(p.Duration));
}

std::string ClientRequestFormatter(const LogParams& p) {
  return fmt::format(
      " client request | Duration={} | Status={} | RemoteAddr={} | Method={} | URL={} | ResponseBody={} ",
      format_duration(p.Duration), p.Status, p.RemoteAddr, p.Method, p.URL, p.Response);
}

std::shared_ptr<RoundTripper> NewTransport(http_client::TransportPtr base, Config config) {
  if (!config.Logger) {
    return std::make_shared<RoundTripper>(
        [base](const platform::Ctx& ctx, const http_client::Request& r) { return base->RoundTrip(ctx, r); });
  }
  // Base and config are captured by value, so the transport stays usable after the caller's own
  // copies are gone.
  return std::make_shared<RoundTripper>(
      [base, config](const platform::Ctx& ctx,
                     const http_client::Request& r) -> platform::Result<http_client::Response> {
        auto start = std::chrono::steady_clock::now();
        auto resp = base->RoundTrip(ctx, r);
        if (!resp) return resp;  // nothing is logged
        // Taken before the record is built, so redaction and formatting don't count towards the
        // duration.
        auto measured = std::chrono::steady_clock::now() - start;
        LogParams p;
        p.Host = host_of(r.url);
        p.URL = RedactURL(r.url);
        p.ContentType = std::string(r.headers.get("Content-Type"));
        p.Method = r.method;
        p.Status = resp->status_line();
        // The transport reads the whole body before it returns, so the body is already in memory and the
        // caller reads it unchanged.
        if (config.WithResponse) p.Response = RedactBody(resp->body);
        // The transport's own timing wins when it is positive; otherwise the time measured around
        // the call is used.
        p.Duration = resp->duration.count() > 0 ? resp->duration
                                                : std::chrono::duration_cast<std::chrono::nanoseconds>(measured);
        std::string line = config.Formatter ? config.Formatter(p) : DefaultFormat(p);
        try {
          config.Logger->InfoStr(ctx, line);
        } catch (...) {
          // A failing log sink never fails the exchange.
        }
        return resp;
      });
}

}  // namespace tools::remote::request_logger
