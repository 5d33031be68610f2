/*
 * Turns the configured address into an API base and sends authorized GET requests under it,
 * answering parsed JSON or an error text. Base::parse runs first; the calls of Api then build
 * their URLs from that base and the segments of PathOf, and take the `fields` value from
 * CollectFields. Apart from the connection check, the calls go through one private function that
 * holds the rules on status, content type and JSON shape.
 */
#include "manager/plugins/youtrack-source/api.hpp"

#include "common/backend/tools/http/message/url.hpp"

namespace youtrack_source {

namespace {

using tools::platform::fail;

constexpr const char* kBadRequest = "Bad request";

std::string declined(const tools::http_client::Response& r) {
  return std::string(kBadRequest) + ", youtrack response declined, status: " + r.status_line();
}

}  // namespace

Result<Base> Base::parse(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return fail("parse \"" + std::string(address) + "\": missing scheme or host");
  // The search starts behind "://", so the slashes of the scheme do not end the host.
  const auto path_at = address.find_first_of("/?#", scheme_end + 3);
  Base b;
  b.origin = std::string(address.substr(0, path_at));
  std::string_view rest = path_at == std::string_view::npos ? std::string_view{} : address.substr(path_at);
  // Query and fragment are cut before "/api" is added; otherwise the suffix would land inside
  // them.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (b.origin.size() == scheme_end + 3) return fail("parse \"" + std::string(address) + "\": missing host");
  b.path = tools::http::message::clean_path(std::string(rest) + "/api");
  while (b.path.size() > 1 && b.path.back() == '/') b.path.pop_back();
  return b;
}

// Empty segments are left out. PathOf relies on this: {"agiles", ""} becomes ".../agiles", the
// list, with no slash at the end.
std::string Base::url(const std::vector<std::string>& segments) const {
  std::string out = origin + (path == "/" ? "" : path);
  for (const auto& s : segments)
    if (!s.empty()) out += "/" + source_plugins::PathSegment(s);
  return out;
}

bool KnownLanguage(std::string_view language) { return language == "ru" || language == "en"; }

// A redirect counts as declined, since only 200 to 299 pass. The shape is checked here too, so
// callers can rely on an array or an object as asked for.
Result<nlohmann::json> Api::get(const std::string& url, const std::string& fields, const std::string& token,
                                bool want_list) const {
  const std::string full =
      fields.empty() ? url : url + "?" + tools::http::message::encode_query({{"fields", {fields}}});
  auto r = web_.get(full, {{"Authorization", "Bearer " + token}});
  if (!r) return fail(std::string(kBadRequest) + ", " + source_plugins::RequestErrorText(r.error(), full));
  if (r->status < 200 || r->status > 299) return fail(declined(*r));
  if (!source_plugins::IsJson(*r)) return fail(declined(*r) + ", the answer is not JSON");
  // Parsing is told not to throw; bad input comes back as a discarded value, which has to be
  // tested before use.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return fail(std::string(kBadRequest) + ", decode answer: not valid JSON");
  if (want_list && !j.is_array()) return fail(std::string(kBadRequest) + ", decode answer: not a list");
  if (!want_list && !j.is_object()) return fail(std::string(kBadRequest) + ", decode answer: not an object");
  return j;
}

Result<nlohmann::json> Api::list(Rec r, const Base& base, const std::string& token, std::string_view id) const {
  return get(base.url(PathOf(r, id)), CollectFields(r), token, true);
}

Result<nlohmann::json> Api::one(Rec r, const Base& base, const std::string& token, std::string_view id) const {
  return get(base.url(PathOf(r, id)), CollectFields(r), token, false);
}

// A failed request is an error, but an answer without a usable locale or language gives an empty
// string.
Result<std::string> Api::language(const Base& base, const std::string& token) const {
  auto j = get(base.url({"admin", "globalSettings", "localeSettings"}), "locale(language,name,locale)", token, false);
  if (!j) return fail(j.error());
  auto locale = j->find("locale");
  if (locale == j->end() || !locale->is_object()) return std::string();
  auto language = locale->find("language");
  return language != locale->end() && language->is_string() ? language->get<std::string>() : std::string();
}

// Has its own request because its error texts differ from those of get and it sends no `fields`
// value.
Status Api::check(const Base& base, const std::string& token) const {
  const std::string url = base.url({"admin", "globalSettings"});
  auto r = web_.get(url, {{"Authorization", "Bearer " + token}});
  if (!r) return fail(source_plugins::RequestError(r.error(), url));
  if (r->status < 200 || r->status > 299) return fail(std::string(kBadRequest) + ", " + r->status_line());
  if (!source_plugins::IsJson(*r))
    return fail(std::string(kBadRequest) + ", " + r->status_line() + ", the answer is not JSON");
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("decode answer: not a JSON object");
  // One non-empty string under either key is enough; an object with neither, such as {}, fails.
  for (const char* key : {"id", "$type"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return {};
  }
  return fail(kBadRequest);
}

}  // namespace youtrack_source
