/*
 * Turns method calls into WebDriver HTTP requests and their JSON answers into values or errors.
 * NewRemote opens a session, tells from the place of the session id which dialect the server
 * speaks and builds the Session with it; later commands choose their paths by that where the
 * dialects differ. Commands go through call, which marks the session as interrupted when no answer
 * comes, and unwrap, which sorts answers into a value, a missing element or another failure. Quit
 * sends its request itself. Destroying a Session does not end it on the server, so the owner has
 * to call Quit.
 */
#include "services/renderer/internal/webdriver/webdriver.hpp"

#include <fmt/format.h>

namespace services::renderer::webdriver {

using nlohmann::json;
using tools::platform::Error;
using tools::platform::fail;

namespace {

constexpr const char* kW3CElement = "element-6066-11e4-a52e-4f735466cecf";

// The first line of a driver's message (the rest repeats session and driver information).
std::string first_line(const std::string& m) {
  auto nl = m.find('\n');
  return nl == std::string::npos ? m : m.substr(0, nl);
}

// The answer's value, or the driver's error (legacy: status other than 0; W3C: value.error).
Result<json> unwrap(const tools::http_client::Response& r) {
  // Parsing without exceptions gives a discarded value for a body that is not JSON, such as an
  // HTML error page, and the next check turns that into an error.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail(fmt::format("unexpected answer {}: {}", r.status, r.body.substr(0, 200)));
  }
  json value = j.contains("value") ? j["value"] : json();
  bool legacy_error = j.contains("status") && j["status"].is_number() && j["status"].get<int>() != 0;
  bool w3c_error = value.is_object() && value.contains("error") && value["error"].is_string();
  if (legacy_error || w3c_error || r.status >= 400) {
    std::string message = value.is_object() ? value.value("message", "") : "";
    std::string kind = w3c_error ? value["error"].get<std::string>() : "";
    // Status 7 is the JSON wire protocol's "no such element"; the number is read again only once
    // legacy_error has shown that it is one.
    bool no_element = (legacy_error && j["status"].get<int>() == 7) || kind == "no such element";
    // The message wins, then the W3C error code, then the raw body: an empty message with the kind
    // "stale element reference" gives that kind as the text.
    std::string text = first_line(message.empty() ? (kind.empty() ? r.body : kind) : message);
    if (no_element) {
      NoSuchElement p;
      p.message = text;
      return fail(Error::of(p));
    }
    return fail(text);
  }
  return value;
}

}  // namespace

std::string Base64Decode(std::string_view in) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  int val = 0, bits = -8;
  // bits is the number of waiting bits minus eight. With "TWFu" the values are 19, 22, 5 and 46:
  // after two of them val is 1238 and bits is 4, so 1238 >> 4 gives 77, 'M'; the next two give 'a'
  // and 'n'.
  for (unsigned char c : in) {
    int d = table[c];
    if (d < 0) continue;  // padding, line breaks
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

Session::Session(std::shared_ptr<const tools::http_client::Client> http, std::string base, std::string id, bool w3c,
                 pid_t browser_pid)
    : http_(std::move(http)), base_(std::move(base)), id_(std::move(id)), w3c_(w3c), browser_pid_(browser_pid) {}

Result<json> Session::call(const Ctx& ctx, const std::string& method, const std::string& path, const json& body) {
  std::string url = fmt::format("{}/session/{}{}", base_, id_, path);
  // A null body on a POST still goes out as an empty JSON object, since W3C servers reject a body
  // that is not an object.
  auto r = method == "GET" || method == "DELETE"
               ? http_->send(ctx, method, url, "", "")
               : http_->send(ctx, method, url, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!r) {
    // No answer (the deadline, a stop, a lost connection): the server may still be running the command.
    interrupted_ = true;
    return fail(r.error());
  }
  return unwrap(*r);
}

Status Session::SetWindowSize(const Ctx& ctx, int width, int height) {
  json b = {{"width", width}, {"height", height}};
  auto r = w3c_ ? call(ctx, "POST", "/window/rect", b) : call(ctx, "POST", "/window/current/size", b);
  if (!r) return fail(r.error());
  return {};
}

Result<std::optional<std::string>> Session::LoadError(const Ctx& ctx) {
  // The error page lives at the browser's own scheme; the page's address bar keeps the URL asked for.
  static const char* script =
      "if (String(location.href).indexOf('chrome-error:') !== 0) return null;"
      "var e = document.querySelector('.error-code');"
      "return (e && e.textContent.trim()) || 'the page could not be loaded';";
  json b = {{"script", script}, {"args", json::array()}};
  auto r = call(ctx, "POST", w3c_ ? "/execute/sync" : "/execute", b);
  if (!r) return fail(r.error());
  // The script's null, for an ordinary page, arrives as JSON null and becomes none.
  if (r->is_string()) return std::optional<std::string>(r->get<std::string>());
  return std::optional<std::string>();
}

Status Session::Get(const Ctx& ctx, const std::string& url) {
  auto r = call(ctx, "POST", "/url", {{"url", url}});
  if (!r) return fail(r.error());
  return {};
}

Result<std::optional<std::string>> Session::FindElement(const Ctx& ctx, const std::string& css_selector) {
  auto r = call(ctx, "POST", "/element", {{"using", "css selector"}, {"value", css_selector}});
  if (!r) {
    // A missing element is an ordinary result, so a caller can poll for it; other failures stay
    // errors.
    if (r.error().is<NoSuchElement>()) return std::optional<std::string>();
    return fail(r.error());
  }
  if (r->is_object()) {
    for (const char* key : {kW3CElement, "ELEMENT"}) {
      if (r->contains(key) && (*r)[key].is_string()) return std::optional<std::string>((*r)[key].get<std::string>());
    }
  }
  return fail("find element: answer without an element reference");
}

Result<bool> Session::IsEnabled(const Ctx& ctx, const std::string& element) {
  auto r = call(ctx, "GET", "/element/" + element + "/enabled");
  if (!r) return fail(r.error());
  // An answer that is not a boolean counts as not enabled.
  return r->is_boolean() && r->get<bool>();
}

Result<std::string> Session::Screenshot(const Ctx& ctx) {
  auto r = call(ctx, "GET", "/screenshot");
  if (!r) return fail(r.error());
  if (!r->is_string()) return fail("screenshot: answer is not a text");
  return Base64Decode(r->get_ref<const std::string&>());
}

Status Session::CloseWindow(const Ctx& ctx) {
  auto r = call(ctx, "DELETE", "/window");
  if (!r) return fail(r.error());
  return {};
}

Status Session::Quit(const Ctx& ctx) {
  // Sent without call, so a lost answer here leaves interrupted_ as it was.
  auto r = http_->send(ctx, "DELETE", fmt::format("{}/session/{}", base_, id_), "", "");
  if (!r) return fail(r.error());
  auto v = unwrap(*r);
  if (!v) return fail(v.error());
  return {};
}

Result<std::unique_ptr<Session>> NewRemote(const Ctx& ctx, std::shared_ptr<const tools::http_client::Client> http,
                                           const std::string& base, const json& capabilities) {
  json body = {{"desiredCapabilities", capabilities}, {"capabilities", {{"alwaysMatch", capabilities}}}};
  auto r = http->send(ctx, "POST", base + "/session", body.dump(), "application/json");
  if (!r) return fail(r.error());
  // Parsed a second time because unwrap hands back only the value, while a legacy sessionId sits
  // beside it. j is used after unwrap has succeeded, hence known to be an object.
  json j = json::parse(r->body, nullptr, false);
  auto v = unwrap(*r);
  if (!v) return fail(v.error());
  std::string id;
  bool w3c = false;
  pid_t pid = 0;
  if (v->is_object() && v->contains("capabilities") && (*v)["capabilities"].is_object()) {
    const json& caps = (*v)["capabilities"];
    if (caps.contains("goog:processID") && caps["goog:processID"].is_number_integer())
      pid = caps["goog:processID"].get<pid_t>();
  }
  // Legacy servers put the capabilities straight into the value; this place wins when both hold a
  // pid.
  if (v->is_object() && v->contains("goog:processID") && (*v)["goog:processID"].is_number_integer())
    pid = (*v)["goog:processID"].get<pid_t>();
  // W3C servers put the id inside the value, so a text at the top level marks the legacy dialect.
  if (j.contains("sessionId") && j["sessionId"].is_string()) {
    id = j["sessionId"];
  } else if (v->is_object() && v->contains("sessionId") && (*v)["sessionId"].is_string()) {
    id = (*v)["sessionId"];
    w3c = true;
  }
  if (id.empty()) return fail("new session: answer without a session id");
  return std::make_unique<Session>(std::move(http), base, id, w3c, pid);
}

}  // namespace services::renderer::webdriver
