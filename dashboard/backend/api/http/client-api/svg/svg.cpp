/*
 * Serves the picture routes by binding the request, calling the use case with the request's user
 * context, and writing either the first error or the result. The area values travel as raw text in
 * both directions. On input a small scanner cuts them out of the body after Bind has accepted it;
 * on output they are spliced into JSON built as a string. A parse and dump in between could change
 * spacing, key order or number spelling.
 */
#include "dashboard/backend/api/http/client-api/svg/svg.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/api/http/middleware/user_logger.hpp"

namespace dashboard::api::http::client_api::svg {

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace uc = ::tools::user_context;
namespace su = internal::use_cases::svg_use_case;

namespace {

// The four blanks JSON allows; isspace would accept more and depend on the locale.
bool is_ws(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// The end of the string starting at i (its opening quote).
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    // Steps over the escaped character, so the quote in "a\"b" does not end the string.
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// The end of the value starting at i.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Counts both bracket kinds together without pairing them, which is enough for text already
    // known to be JSON. In {"a":[1]} the depth goes 1, 2, 1, 0 and the end is just past the last
    // brace. Strings are jumped whole, so a brace inside one does not count.
    int depth = 0;
    while (i < t.size()) {
      char ch = t[i];
      if (ch == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (ch == '{' || ch == '[') ++depth;
      if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

}  // namespace

// Looks at top-level members only, since nested values are skipped as a unit. A repeated key
// leaves its last value; text that is no object gives nothing.
std::optional<std::string> RawMember(std::string_view t, std::string_view key) {
  std::optional<std::string> found;
  std::size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && is_ws(t[i])) ++i;
  };
  ws();
  if (i >= t.size() || t[i] != '{') return found;
  ++i;
  while (true) {
    ws();
    if (i >= t.size() || t[i] != '"') return found;
    std::size_t key_end = skip_string(t, i);
    auto name = nlohmann::json::parse(t.substr(i, key_end - i), nullptr, false);
    i = key_end;
    ws();
    if (i >= t.size() || t[i] != ':') return found;
    ++i;
    ws();
    std::size_t start = i;
    i = skip_value(t, i);
    // The slice leaves out the blanks around the value: for key a in {"a": 1 , "b": 2} it runs
    // from 6 to 7 and holds "1".
    if (name.is_string() && name.get_ref<const std::string&>() == key) found = std::string(t.substr(start, i - start));
    ws();
    if (i >= t.size() || t[i] != ',') return found;
    ++i;
  }
}

// Dumps the members before and after area_values as two objects and joins them around the raw
// text. ordered_json keeps the members in the order written here.
std::string SvgJson(const internal::models::Svg& s) {
  nlohmann::ordered_json head{
      {"id", s.id}, {"create_date", s.create_date}, {"update_date", s.update_date}, {"name", s.name}};
  nlohmann::ordered_json tail{{"svg_path", s.svg_path}, {"owner_id", nullptr}};
  if (s.owner_id) tail["owner_id"] = *s.owner_id;
  // Removes the closing brace of the head; below, substr(1) removes the opening brace of the tail,
  // so the pieces form one object.
  std::string out = head.dump();
  out.pop_back();
  out += ",\"area_values\":";
  out += s.area_values.marshal_json();
  out += ",";
  out += tail.dump().substr(1);
  return out;
}

Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<su::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(use_case))) {}

void Handler::List(Context& c) const {
  RequestList q;
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  internal::repository::db::SvgListParams p;
  p.OrderBy = q.OrderBy;
  p.OrderDirection = q.OrderDirection;
  p.Search = q.Search;
  p.Limit = q.Limit;
  p.Offset = q.Offset;
  auto page = uc_->List(middleware::RequestUserContext(c), p);
  if (!page) return rest_->ResponseError(c, page.error());
  std::string out = "{\"rows\":[";
  for (std::size_t i = 0; i < page->SVGs.size(); ++i) {
    if (i) out += ',';
    out += SvgJson(page->SVGs[i]);
  }
  // Starts as an object so that a page without owners gives {} and not null. Ids become string
  // keys, as JSON requires.
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  for (const auto& [id, u] : page->Owners) users[std::to_string(id)] = u;
  out += "],\"total\":" + std::to_string(page->Total) + ",\"users\":" + users.dump() + "}";
  c.json_text(200, std::move(out));
}

void Handler::Get(Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto s = uc_->Get(middleware::RequestUserContext(c), uri.ID);
  if (!s) return rest_->ResponseError(c, s.error());
  c.json_text(200, "{\"svg\":" + SvgJson(*s) + "}");
}

::tools::platform::Result<su::RequestSVG> Handler::bind(Context& c) const {
  RequestSVG b;
  // Has to come before the scan below, which does not validate the text it walks through.
  KV_CHECK(rest_->Bind(c, b, rs::BindKind::JSON));
  su::RequestSVG r{.Name = b.Name, .SvgPath = b.SvgPath, .AreaValues = {}};
  // The value exactly as sent: the front end reads back what it stored.
  if (auto raw = RawMember(c.body(), "area_values")) r.AreaValues = ::tools::types::RawJSON(std::move(*raw));
  return r;
}

void Handler::Create(Context& c) const {
  auto r = bind(c);
  if (!r) return rest_->ResponseError(c, r.error());
  auto s = uc_->Create(middleware::RequestUserContext(c), *r);
  if (!s) return rest_->ResponseError(c, s.error());
  c.json_text(200, "{\"svg\":" + SvgJson(*s) + "}");
}

void Handler::Upload(Context& c) const {
  RequestBody b;
  if (auto st = rest_->Bind(c, b, rs::BindKind::FormMultipart); !st) return rest_->ResponseError(c, st.error());
  const std::string& filename = b.Object->filename;
  // The match is case-sensitive: "a.SVG" is refused, while a bare ".svg" passes.
  if (filename.size() < 4 || !filename.ends_with(".svg")) {
    return rest_->ResponseError(
        c, se::ServiceError(se::kBadRequest, "Bad request", "filename should ends with \".svg\"", 400).error());
  }
  const auto& part = *b.Object;
  // The use case gets a function that writes the part to a descriptor, not the bytes. It refers to
  // the bound request, so it is valid only until this handler returns.
  auto name = uc_->Upload(middleware::RequestUserContext(c), {.Write = [&part](int fd) { return part.save_to(fd); }});
  if (!name) return rest_->ResponseError(c, name.error());
  c.json_ordered(200, {{"path", *name}});
}

void Handler::Update(Context& c) const {
  RequestURI uri;
  // The id is checked before the body is bound, so a bad id is the error reported when both are
  // wrong.
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = bind(c);
  if (!r) return rest_->ResponseError(c, r.error());
  auto s = uc_->Update(middleware::RequestUserContext(c), uri.ID, *r);
  if (!s) return rest_->ResponseError(c, s.error());
  c.json_text(200, "{\"svg\":" + SvgJson(*s) + "}");
}

void Handler::Delete(Context& c) const {
  RequestDelete q;
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->Delete(middleware::RequestUserContext(c), q.Ids); !st) return rest_->ResponseError(c, st.error());
  // Success carries a status and no body.
  c.status(200);
}

}  // namespace dashboard::api::http::client_api::svg
