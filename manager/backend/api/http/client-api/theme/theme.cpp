/*
 * Turns HTTP requests about themes into calls on the theme use case, and its results into JSON or
 * a zip download. A handler binds its input through rest_ if it takes any, calls uc_ with a user
 * context, then writes the answer. The first step that fails hands its error to ResponseError and
 * returns, so no success answer follows it and later steps may dereference their results. The
 * handlers are const and keep request data in locals; they share only rest_ and uc_. Small helpers
 * translate between request, use-case and JSON shapes.
 */
#include "manager/backend/api/http/client-api/theme/theme.hpp"

#include <cctype>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/http/request.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/internal/models/visit_json.hpp"
#include "manager/backend/api/http/helpers/request_user_context.hpp"

namespace manager::api::http::client_api::theme {

using ::manager::api::http::helpers::RequestUserContext;

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace ul = ::tools::logging::user_logger;
namespace uc = ::tools::user_context;
namespace tu = ::manager::internal::use_cases::theme_use_case;
namespace helpers = ::manager::internal::helpers;

namespace {

// The answers are built key by key: a nested initialiser list makes every pair an array of its own first.
nlohmann::ordered_json stored_file(const std::string& name, const std::string& path) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.emplace("name", name);
  j.emplace("file_path", path);
  return j;
}

// An absent file becomes JSON null, so the key that holds it still appears in the answer.
nlohmann::ordered_json file_json(const std::optional<tu::StorageFile>& f) {
  if (!f) return nullptr;
  return stored_file(f->Name, f->Path);
}

// Get and GetCurrent both answer with this shape, so a change here reaches both routes.
// ordered_json keeps insertion order, which makes the order of the emplace calls the order of keys
// the client sees.
nlohmann::ordered_json response_model(const tu::Theme& t) {
  // Starting from an explicit array makes a theme without fonts answer [] instead of null.
  nlohmann::ordered_json fonts = nlohmann::ordered_json::array();
  for (const auto& f : t.Fonts) fonts.push_back(stored_file(f.FontFile.Name, f.FontFile.Path));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.emplace("id", t.Base.Id);
  j.emplace("name", t.Name);
  j.emplace("description", t.Description);
  j.emplace("system_name", t.SystemName);
  j.emplace("css", t.CSS);
  j.emplace("css_path", t.CSSFile.Path);
  j.emplace("javascript", t.Javascript);
  j.emplace("javascript_path", t.JavascriptFile.Path);
  j.emplace("icon", file_json(t.Icon));
  j.emplace("logo", file_json(t.Logo));
  j.emplace("fonts", std::move(fonts));
  return j;
}

// Create and Update share this mapping. It leaves Base, CSSFile and JavascriptFile at their
// defaults, since the request supplies only the CSS and script text; an icon or logo missing from
// the request stays empty.
tu::Theme from_request(const RequestSave& r) {
  tu::Theme t;
  t.Name = r.Name;
  t.Description = r.Description;
  t.SystemName = r.SystemName;
  t.CSS = r.Css;
  t.Javascript = r.Javascript;
  if (r.Icon) t.Icon = tu::StorageFile{r.Icon->Name, r.Icon->FilePath};
  if (r.Logo) t.Logo = tu::StorageFile{r.Logo->Name, r.Logo->FilePath};
  for (const auto& f : r.Fonts) t.Fonts.push_back({0, {f.Name, f.FilePath}});
  return t;
}

}  // namespace

// Both pointers pass through NotNil, as the handlers dereference them without a check of their
// own.
Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<tu::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(use_case))) {}

void Handler::List(Context& c) const {
  RequestList req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  ::manager::internal::repository::theme_repo::QueryListViewParams q;
  q.Search = req.Search;
  q.Offset = req.Offset;
  q.Limit = req.Limit;
  q.OrderBy = req.OrderBy;
  q.OrderDirection = req.OrderDirection;
  auto page = uc_->ListView(RequestUserContext(c), q);
  if (!page) return rest_->ResponseError(c, page.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : page->rows) {
    // The whole row is converted once so that id and the two dates take the form the model's own
    // JSON conversion gives them; the other values come straight from the row.
    const nlohmann::ordered_json j = r;
    rows.push_back({{"id", j["id"]},
                    {"create_date", j["create_date"]},
                    {"update_date", j["update_date"]},
                    {"name", r.Name},
                    {"description", r.Description},
                    {"author", r.Author},
                    {"selected_as_global", r.Selected}});
  }
  c.json_ordered(200, {{"total", page->total}, {"rows", std::move(rows)}});
}

void Handler::Get(Context& c) const {
  RequestGet uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto t = uc_->Get(RequestUserContext(c), uri.ID);
  if (!t) return rest_->ResponseError(c, t.error());
  c.json_ordered(200, response_model(*t));
}

void Handler::Create(Context& c) const {
  RequestSave req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto id = uc_->Create(RequestUserContext(c), from_request(req));
  if (!id) return rest_->ResponseError(c, id.error());
  c.json_ordered(200, {{"id", *id}});
}

// The id comes from the URI and the new content from the JSON body. The URI is bound first, so a
// bad id is answered before the body is parsed.
void Handler::Update(Context& c) const {
  RequestGet uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestSave req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->Update(RequestUserContext(c), uri.ID, from_request(req)); !st) {
    return rest_->ResponseError(c, st.error());
  }
  c.status(200);
}

void Handler::Delete(Context& c) const {
  RequestDelete req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->Delete(RequestUserContext(c), req.Ids); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::UploadFile(Context& c) const {
  RequestUpload req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::FormMultipart); !st) return rest_->ResponseError(c, st.error());
  // The use case receives a callback instead of the content: it supplies a descriptor and save_to
  // writes the uploaded file there. The lambda captures req by reference, so it must not be called
  // after this handler returns.
  auto r = uc_->UploadFile(RequestUserContext(c), [&](int fd) { return req.File->save_to(fd); });
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, {{"relative_path", r->RelativePath}});
}

// Builds its user context straight from the request's ctx, unlike the other handlers, which use
// RequestUserContext.
void Handler::GetCurrent(Context& c) const {
  auto t = uc_->GetCurrentSelectedTheme(uc::UserContext::New(c.ctx()));
  if (!t) return rest_->ResponseError(c, t.error());
  // Success has two levels: the call may work and still find no selected theme. That case is a
  // plain 200 with no JSON, not an error.
  if (!*t) return c.status(200);
  c.json_ordered(200, response_model(**t));
}

void Handler::SelectAsGlobal(Context& c) const {
  RequestGet uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->SelectAsGlobal(RequestUserContext(c), uri.ID); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::ResetGlobal(Context& c) const {
  if (auto st = uc_->ResetSelectedGlobal(RequestUserContext(c)); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

// Gives the name twice: quoted for simple clients, and percent-encoded as UTF-8 in filename*. For
// example, the name a"é.zip yields a\"é.zip in the first and a%22%C3%A9.zip in the second.
std::string AttachmentDisposition(std::string_view name) {
  std::string quoted, encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte must be unsigned: as a negative char, a byte from 0x80 up would be invalid for
  // isalnum and would give a wrong index into kHex.
  for (unsigned char ch : name) {
    // Control bytes are dropped from both forms, so a line break in a name cannot end the header
    // early.
    if (ch < 0x20 || ch == 0x7f) continue;
    if (ch == '"' || ch == '\\') quoted.push_back('\\');
    quoted.push_back(static_cast<char>(ch));
    // These characters may stand bare in filename*. The apostrophe and the percent sign are left
    // out because they delimit the charset and start an escape.
    if (std::isalnum(ch) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos) {
      encoded.push_back(static_cast<char>(ch));
    } else {
      encoded += '%';
      // High half first: 0xC3 gives 12 and 3, hence %C3.
      encoded += kHex[ch >> 4];
      encoded += kHex[ch & 15];
    }
  }
  return "attachment; filename=\"" + quoted + "\"; filename*=UTF-8''" + encoded;
}

void Handler::Import(Context& c) const {
  RequestUpload req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::FormMultipart); !st) return rest_->ResponseError(c, st.error());
  const std::string& fname = req.File->filename;
  const auto slash = fname.rfind('/');
  const auto dot = fname.rfind('.');
  // The last dot must belong to the last path part and start exactly ".zip". So "theme.zip"
  // passes, while "theme", "dir.d/theme" and "theme.ZIP" get the 400 error.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || fname.substr(dot) != ".zip") {
    return rest_->ResponseError(
        c, se::ServiceError("incorrect file", "incorrect file", "Error downloading the file. Download a .zip file", 400)
               .error());
  }
  // The archive is read where it lies: in the spilled request body, or in memory for a small one.
  auto archive = req.File->source
                     ? ::tools::zip::Reader::FromFileRange(req.File->source->fd(), req.File->offset, req.File->length,
                                                           ::tools::zip::Reader::Names::repeated)
                     : ::tools::zip::Reader::FromMemory(req.File->data, ::tools::zip::Reader::Names::repeated);
  if (!archive) {
    return rest_->ResponseError(c, archive.error().wrap("theme_use_case useCase Import NewReader failed"));
  }
  // The archive is built on what req holds, such as the descriptor of its source, so req has to
  // stay in scope until this call is done.
  auto t = uc_->Import(RequestUserContext(c), *archive);
  if (!t) return rest_->ResponseError(c, t.error());
  nlohmann::ordered_json fonts = nlohmann::ordered_json::array();
  for (const auto& f : t->Fonts) fonts.push_back({{"name", f.FontFile.Name}, {"file_path", f.FontFile.Path}});
  // Carries only the imported content, without an id or name.
  c.json_ordered(200, {{"css", t->CSS},
                       {"javascript", t->Javascript},
                       {"icon", file_json(t->Icon)},
                       {"logo", file_json(t->Logo)},
                       {"fonts", std::move(fonts)}});
}

void Handler::Export(Context& c) const {
  RequestGet uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Export(RequestUserContext(c), uri.ID);
  if (!r) return rest_->ResponseError(c, r.error());
  // The name gets its extension here, and the header is set before data() writes the answer and
  // takes over the archive bytes.
  c.set_header("Content-Disposition", AttachmentDisposition(r->Filename + ".zip"));
  c.data(200, "application/zip", std::move(r->Archive));
}

}  // namespace manager::api::http::client_api::theme
