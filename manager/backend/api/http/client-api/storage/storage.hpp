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
// - Upload names are "<namespace>/<unix nanoseconds><extension>", created exclusively: a name that exists
//   is never overwritten, the next stamp is taken. Unpack folders likewise.
// - A move copies each source into a fresh name beside its destination and renames it into place, so a
//   failed copy removes only what it wrote, never a file that was there before.
// - Read routes never follow a link below the storage root and never leave their folder (the request path
//   is cleaned as an absolute path); a folder is answered by its index.html or an empty listing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/http/form.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"

namespace manager::api::http::client_api::storage {

namespace rs = ::tools::rest_service;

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

struct Settings {
  std::string storage_root;
  std::string tmp_root;
  std::string assets_path;
  std::shared_ptr<::tools::platform::Clock> clock;
  std::function<void(const std::string&)> info;
  std::function<void(const std::string&)> error;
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
  void serve(::tools::http::Context& c, const std::vector<std::pair<std::string, bool>>& roots) const;
  std::shared_ptr<rs::Service> rest_;
  Settings s_;
  std::vector<std::string> reserved_;
};

}  // namespace manager::api::http::client_api::storage
