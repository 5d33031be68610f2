#pragma once
// The storage routes: uploads into the storage root or the temporary area (optionally unpacked), moves
// from the temporary area to a lasting place, deletes, and the two read routes (/storage: the storage
// root; /static: the global theme folder, then the front end's assets, never cached).
//
// Rules:
// - A namespace and every path of a request are joined to their root and cleaned; one that leaves the root
//   is refused (tools/fsutil/confine.hpp), and so is the root itself.
// - The manager's own areas of the storage root are not writable through these routes: namespaces and
//   paths under "themes", "public", "csv", "xls" and the temporary area (when it lies inside the storage
//   root) are refused by Upload, Move and Delete like a path leaving the root. Only the manager's own
//   components (themes, exports) write there.
// - Who writes where (Upload, Move, Delete): a service (the module token) and a super user write every
//   path that is not one of the manager's own areas; a signed-in user writes only below the folder
//   "users/<user id>" of each root, which the user's namespaces are joined to (an upload with the namespace
//   "img" by user 7 lands in "users/7/img", and the user moves out of the temporary area only what lies in
//   its "users/7"); anybody else (a share-link visitor) writes nothing. A refused
//   path is answered 403 "forbidden" before anything is written or removed. The services' folders
//   ("component", "svg", "exported_data", ...) and files stored before owners were kept lie outside every
//   user folder, so only the services and super users change them.
// - Upload names are "<namespace>/<unix nanoseconds><extension>", created exclusively: a name that exists
//   is never overwritten, the next stamp is taken. Unpack folders likewise. Uploads into the temporary area
//   are made 0600. An unpacking is bounded (tools::zip::Limits); a refused or failed one leaves neither its
//   folder nor the upload behind.
// - A move copies each source into a fresh name beside its destination and renames it into place, so a
//   failed copy removes only what it wrote, never a file that was there before. A destination that exists
//   is replaced whole, never merged into; a move whose destination is its source changes nothing.
// - Read routes never follow a link below the storage root and never leave their folder (the request path
//   is cleaned as an absolute path); a folder is answered by its index.html or an empty listing. The
//   temporary area is not served. Stored files (and the global theme's) get their type from their name's
//   extension out of a short list of image, font, style, archive and (in "component" and the global theme
//   only) script types, with "X-Content-Type-Options: nosniff" and a Content-Security-Policy that runs
//   nothing; any other file is "application/octet-stream" with "Content-Disposition: attachment". Only the
//   front end's own assets are served as they are.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/http/form.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/zip/zip.hpp"

namespace manager::api::http::client_api::storage {

namespace rs = ::tools::rest_service;
using ::tools::platform::Result;

struct RequestBody {
  std::optional<::tools::http::FormFile> file;
  bool temporary = false;
  std::string ns;
  bool unzip = false;
  static auto fields() {
    return std::make_tuple(rs::field("File", &RequestBody::file, {.form = "file", .binding = "required"}),
                           rs::field("Temporary", &RequestBody::temporary, {.form = "temporary"}),
                           rs::field("Namespace", &RequestBody::ns, {.form = "namespace"}),
                           rs::field("Unzip", &RequestBody::unzip, {.form = "unzip"}));
  }
};

struct RequestBodyUpdate {
  std::optional<std::vector<std::string>> paths;
  bool from_tmp = false;
  std::string ns;
  static auto fields() {
    return std::make_tuple(
        rs::field("Paths", &RequestBodyUpdate::paths, {.json = "paths", .binding = "required"}),
        rs::field("FromTmp", &RequestBodyUpdate::from_tmp, {.json = "from_tmp"}),
        rs::field("Namespace", &RequestBodyUpdate::ns, {.json = "namespace", .binding = "required"}));
  }
};

struct RequestDelete {
  std::optional<std::vector<std::string>> paths;
  static auto fields() { return std::make_tuple(rs::field("Paths", &RequestDelete::paths, {.json = "paths"})); }
};

// Who calls a write route, as the authorization step left it on the request.
struct Caller {
  enum class Kind { nobody, user, super_user, service };
  Kind kind = Kind::nobody;
  std::uint64_t user_id = 0;
};

// The folder of a user's own files under either root.
std::string UserFolder(std::uint64_t user_id);

// The Content-Security-Policy of every served file but the front end's assets.
inline constexpr const char* kStoredFilePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox";

struct Settings {
  std::string storage_root;
  std::string tmp_root;
  std::string assets_path;
  std::shared_ptr<::tools::platform::Clock> clock;
  std::function<void(const std::string&)> info;
  std::function<void(const std::string&)> error;
  // Who calls; without it every caller is nobody.
  std::function<Caller(const ::tools::http::Context&)> caller;
  // Bounds of an upload's unpacking.
  ::tools::zip::Limits unpack;
};

class Handler {
 public:
  // Stops with "is nil!" without the REST service or the clock.
  Handler(std::shared_ptr<rs::Service> rest, Settings settings);

  void Upload(::tools::http::Context& c) const;
  void Move(::tools::http::Context& c) const;
  void Delete(::tools::http::Context& c) const;
  // GET and HEAD /storage/*filepath
  void RouteStorageHandler(::tools::http::Context& c) const;
  // GET and HEAD /static/*filepath
  void RouteStaticHandler(::tools::http::Context& c) const;

  // Whether a path relative to the storage root lies in one of the manager's own areas (or is the root).
  bool reserved(const std::string& relative) const;

 private:
  struct Root {
    std::string path;
    bool no_links = true;
    bool assets = false;   // the front end's own files: served as they are
    bool scripts = false;  // scripts of this root may be served as scripts
  };
  void serve(::tools::http::Context& c, const std::vector<Root>& roots) const;
  Caller caller(const ::tools::http::Context& c) const;
  // The cleaned path of a caller's namespace under a root: a user's joined to the user's folder.
  Result<std::string> namespace_of(const Caller& who, const std::string& ns) const;
  // Whether the caller may change the cleaned path (of either root).
  bool may_write(const Caller& who, const std::string& clean) const;
  bool in_tmp(const std::string& clean) const;
  std::shared_ptr<rs::Service> rest_;
  Settings s_;
  std::vector<std::string> reserved_;
  std::string tmp_inside_;  // the temporary area relative to the storage root, when it lies inside
};

}  // namespace manager::api::http::client_api::storage
