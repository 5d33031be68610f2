/*
 * Stores, moves, removes and serves files below a storage root and a temporary root. The writing
 * routes first ask who the caller is, then turn the paths sent by the client into clean relative
 * ones and test them against the caller's folder and the reserved folders before changing files.
 * The reading routes both end in serve, which tries a list of roots in order and picks the headers
 * from the root's flags and the file's extension. The constructor works out the reserved folders
 * once, and the request methods only read them.
 */
#include "manager/backend/api/http/client-api/storage/storage.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/fsutil/confine.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/zip/zip.hpp"

namespace manager::api::http::client_api::storage {

namespace fs = std::filesystem;
namespace se = ::tools::server_errors;
namespace fsu = ::tools::fsutil;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::Result;
using ::tools::platform::Status;

namespace {

Error bad_request(const std::string& message, const Error& cause) { return se::BadRequest(message, cause).error(); }

Error forbidden(const std::string& message, const std::string& cause) {
  return se::ServiceError(se::kForbidden, "Forbidden", message, 403).with_source(Error(cause)).error();
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // Text of nothing but whitespace ends here; substr would throw on npos.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// An empty folder adds no slash, so the result stays relative: "" and "5.png" give "5.png",
// "users/7" and "5.png" give "users/7/5.png".
std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::uint64_t nanos(const ::tools::platform::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

// The extension of the uploaded name: from its last "." after the last "/", dot included.
std::string extension(std::string_view filename) {
  // The folder part is cut off first so that a dot in it is not taken for an extension: "a.b/c"
  // gives "", "x/a.tar.gz" gives ".gz", and ".env" gives ".env".
  auto slash = filename.rfind('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Creates "<folder>/<stamp><ext>" exclusively under root, taking the next stamp while the name exists.
Result<std::pair<std::string, fsu::File>> create_stamped_file(const std::string& root, const std::string& folder,
                                                              std::uint64_t stamp, const std::string& ext,
                                                              mode_t mode) {
  for (int tries = 0; tries < 1000; ++tries, ++stamp) {
    const std::string name = join(folder, std::to_string(stamp) + ext);
    // O_EXCL lets the file system decide whether the name is free, so two uploads with the same
    // stamp cannot get the same file: with 100 taken, the second becomes 101.
    auto fd = fsu::OpenBeneath(root, name, O_WRONLY | O_CREAT | O_EXCL, mode, false);
    if (fd) return std::make_pair(name, fsu::File(*fd));
    // Relies on the errno left by OpenBeneath, so no other call may be put between the two. Any
    // error but an existing name ends the search at once.
    if (errno != EEXIST) return std::unexpected(fd.error());
  }
  return fail("no free name");
}

// The folder counterpart of create_stamped_file: mkdir fails on an existing name, which claims the
// folder in one step. It makes a single level, so the parent must exist. The returned name is
// relative to root, although the folder is made through the confined absolute path.
Result<std::string> create_stamped_folder(const std::string& root, const std::string& folder, std::uint64_t stamp) {
  auto base = fsu::Confine(root, folder);
  if (!base) return std::unexpected(base.error());
  for (int tries = 0; tries < 1000; ++tries, ++stamp) {
    const std::string name = join(folder, std::to_string(stamp));
    if (::mkdir((*base + "/" + std::to_string(stamp)).c_str(), 0775) == 0) return name;
    if (errno != EEXIST) return fail(std::strerror(errno));
  }
  return fail("no free name");
}

std::string random_suffix() {
  std::uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return std::to_string(r);
}

// Copies a file or a folder (links skipped) to a fresh name beside `to`, then renames it into place; what
// stood at `to` is replaced whole (a folder is never merged into). On failure only the fresh copy is removed
// and `to` stays as it was.
Status copy_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // symlink_status does not follow links, so a source that is itself a link fails the type check
  // below instead of having its target copied.
  auto st = fs::symlink_status(from, ec);
  if (ec) return fail(ec.message());
  if (!fs::is_regular_file(st) && !fs::is_directory(st)) return fail("not a file or folder");
  // The copy lies in the destination's own folder, so the final rename stays within one file
  // system even when the source is on another. For "a.png" the name is ".a.png.copy-" and a random
  // number. The parent folder must exist already; nothing here creates it.
  const fs::path staging = to.parent_path() / ("." + to.filename().string() + ".copy-" + random_suffix());
  if (fs::is_regular_file(st)) {
    fs::copy_file(from, staging, ec);
  } else {
    fs::create_directory(staging, ec);
    if (!ec) fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
  }
  if (!ec) {
    auto dst = fs::symlink_status(to, ec);
    // A destination that does not exist yet is the normal case and may set ec, which would
    // otherwise count as a failed copy below.
    ec.clear();
    if (fs::is_directory(dst)) {
      // A folder is put aside first (rename cannot replace a folder that has content), then removed.
      const fs::path aside = to.parent_path() / ("." + to.filename().string() + ".old-" + random_suffix());
      fs::rename(to, aside, ec);
      if (!ec) {
        fs::rename(staging, to, ec);
        std::error_code rec;
        if (ec) {
          // The new folder could not take the name, so the old one gets it back. The separate rec
          // keeps the first error in ec for the report.
          fs::rename(aside, to, rec);
        } else {
          fs::remove_all(aside, rec);
        }
      }
    } else {
      // Replaces an existing file in one step, so a reader finds either the old content or the
      // new. A link standing here is replaced itself, not its target.
      fs::rename(staging, to, ec);
    }
  }
  if (ec) {
    std::error_code rec;
    fs::remove_all(staging, rec);
    return fail(ec.message());
  }
  return {};
}

}  // namespace

Handler::Handler(std::shared_ptr<rs::Service> rest, Settings settings)
    : rest_(::tools::di::NotNil(std::move(rest))), s_(std::move(settings)) {
  ::tools::di::NotNil(s_.clock);
  // Folders directly under the storage root that Upload, Move and Delete refuse to touch, whoever
  // the caller is.
  reserved_ = {"themes", "public", "csv", "xls"};
  // The temporary area, when it lies inside the storage root.
  std::error_code ec;
  // weakly_canonical resolves the links in the part that exists and accepts a missing tail, so
  // both roots can be compared before their folders have been created.
  const fs::path root = fs::weakly_canonical(fs::absolute(s_.storage_root, ec), ec);
  const fs::path tmp = fs::weakly_canonical(fs::absolute(s_.tmp_root, ec), ec);
  const fs::path rel = tmp.lexically_relative(root);
  // With the storage root /data/storage, a temporary root /data/storage/tmp gives "tmp" and is
  // reserved, while /data/tmp gives "../tmp" and is left out. Equal roots give ".", which
  // reserved() treats as covering everything.
  if (!rel.empty() && *rel.begin() != "..") {
    reserved_.push_back(rel.string());
    tmp_inside_ = rel.string();
  }
}

std::string UserFolder(std::uint64_t user_id) { return "users/" + std::to_string(user_id); }

Caller Handler::caller(const ::tools::http::Context& c) const { return s_.caller ? s_.caller(c) : Caller{}; }

// Gives the cleaned folder, relative to a root, that the caller's files go to. For user 7, "icons"
// becomes "users/7/icons" and "users/7/icons" stays as it is. Other kinds of caller get their text
// cleaned and nothing more, so the callers of this method must have turned away nobody before.
Result<std::string> Handler::namespace_of(const Caller& who, const std::string& ns) const {
  if (who.kind != Caller::Kind::user) return fsu::CleanRelativeText(ns);
  // A user's namespace lies in the user's folder; one naming that folder already is taken as it is.
  const std::string own = UserFolder(who.user_id);
  auto clean = fsu::CleanRelativeText(ns);
  if (clean && fsu::IsUnder(*clean, own)) return clean;
  auto joined = fsu::CleanRelativeText(join(own, ns));
  if (!joined) return joined;
  // Tested again after joining, so that ".." parts in the namespace cannot lead into a neighbour's
  // folder such as "users/8".
  if (!fsu::IsUnder(*joined, own)) return fail("namespace leaves the user's folder");
  return joined;
}

// Expects a path that has already been cleaned. It judges ownership only; the manager's own
// folders are the business of reserved().
bool Handler::may_write(const Caller& who, const std::string& clean) const {
  switch (who.kind) {
    case Caller::Kind::service:
    case Caller::Kind::super_user: return true;
    case Caller::Kind::user: return fsu::IsUnder(clean, UserFolder(who.user_id));
    case Caller::Kind::nobody: return false;
  }
  // Reached when kind holds none of the values above; such a caller is refused.
  return false;
}

bool Handler::in_tmp(const std::string& clean) const {
  // An empty tmp_inside_ means the temporary area lies outside the storage root, so no path below
  // that root can be in it.
  return !tmp_inside_.empty() && fsu::IsUnder(clean, tmp_inside_);
}

// Leans towards refusal: text that cannot be cleaned counts as reserved, and so does the empty
// path, which is the root itself.
bool Handler::reserved(const std::string& relative) const {
  auto clean = fsu::CleanRelativeText(relative);
  if (!clean || clean->empty()) return true;
  for (const auto& r : reserved_) {
    if (r == "." || fsu::IsUnder(*clean, r)) return true;
  }
  return false;
}

void Handler::Upload(::tools::http::Context& c) const {
  const Caller who = caller(c);
  if (who.kind == Caller::Kind::nobody) {
    return rest_->ResponseError(c, forbidden("storage Handler Upload failed", "the caller may store no files"));
  }
  RequestBody req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::FormMultipart); !st) return rest_->ResponseError(c, st.error());
  // An upload without a namespace goes to the temporary root even when the client did not ask for
  // that. namespace_of still applies there, so a user's file lands under "users/<id>" in either
  // root.
  const bool to_tmp = req.temporary || req.ns.empty();
  const std::string& root = to_tmp ? s_.tmp_root : s_.storage_root;
  auto ns = namespace_of(who, req.ns);
  // The reserved names are relative to the storage root, so they are not applied to a temporary
  // upload.
  if (!ns || (!to_tmp && reserved(*ns))) {
    return rest_->ResponseError(c,
                                bad_request("storage Handler Upload namespace failed",
                                            ns ? Error("namespace is one of the manager's own folders") : ns.error()));
  }
  (void)fsu::MkdirBeneath(root, *ns, 0775);  // a failure shows when the file is created
  // Of the client's file name only the extension is kept; the rest of the stored name is a stamp
  // from the clock.
  const std::string ext = extension(req.file->filename);
  // Temporary files are readable by the server's own user alone. Stored ones get 0666 less the
  // process's umask.
  auto target = create_stamped_file(root, *ns, nanos(*s_.clock), ext, to_tmp ? 0600 : 0666);
  if (!target) {
    return rest_->ResponseError(c, bad_request("storage Handler Upload SaveUploadedFile failed", target.error()));
  }
  auto& [name, file] = *target;
  const std::string full = root + "/" + name;
  // A write error can first show up at close, so its result counts too. If save_to fails, close is
  // skipped here and e holds the reason; if only close fails, e is 0 and EIO is reported.
  if (int e = req.file->save_to(file.fd()); e != 0 || file.close() != 0) {
    std::error_code ec;
    fs::remove(full, ec);
    return rest_->ResponseError(
        c, bad_request("storage Handler Upload SaveUploadedFile failed", Error(std::strerror(e != 0 ? e : EIO))));
  }
  nlohmann::ordered_json out;
  if (req.unzip) {
    auto folder = create_stamped_folder(root, *ns, nanos(*s_.clock));
    // st carries the first failure through the steps, so the archive is opened only once its
    // folder exists, and one cleanup below serves them all.
    Status st = folder ? Status{} : fail(folder.error().wrap("storage - UnpackZipFile OpenFile failed"));
    if (st) {
      auto reader = ::tools::zip::Reader::FromFile(full);
      st = reader ? ::tools::zip::Unpack(*reader, root + "/" + *folder,
                                         {.open_file = "storage - UnpackZipFile OpenFile failed",
                                          .open = "storage - UnpackZipFile Open failed",
                                          .copy = "storage - UnpackZipFile Copy failed"},
                                         s_.unpack)
                  : fail(reader.error().wrap("storage - UnpackZipFile NewReader failed"));
    }
    if (!st) {
      // Neither the upload nor anything of the unpacking is kept.
      std::error_code ec;
      fs::remove(full, ec);
      // Only a folder that was really created has a name to remove; reading *folder after a
      // failure would be invalid.
      if (folder) fs::remove_all(root + "/" + *folder, ec);
      return rest_->ResponseError(c, bad_request("storage Handler Upload saveZip failed", st.error()));
    }
    // After unpacking, "row" names the new folder and "zip" the archive, which is kept beside it.
    // Without unpacking, "row" is the file. Both are relative to the root that was used, and the
    // answer does not say which root that was.
    out["row"] = *folder;
    out["zip"] = name;
  } else {
    out["row"] = name;
  }
  c.json_ordered(200, out);
}

void Handler::Move(::tools::http::Context& c) const {
  const Caller who = caller(c);
  if (who.kind == Caller::Kind::nobody) {
    return rest_->ResponseError(c, forbidden("storage Handler Move failed", "the caller may move no files"));
  }
  RequestBodyUpdate req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // Only the source root varies; the destination is always below the storage root.
  const std::string& from_root = req.from_tmp ? s_.tmp_root : s_.storage_root;
  auto refuse = [&](const Error& cause) {
    rest_->ResponseError(c, bad_request("storage Handler Move Copy failed", cause));
  };
  auto ns = namespace_of(who, req.ns);
  if (!ns) return refuse(ns.error());
  if (reserved(*ns)) return refuse(Error("namespace is one of the manager's own folders"));
  // Every source and destination is checked before the first one is touched.
  struct Step {
    std::string path, rel, new_path;
  };
  std::vector<Step> steps;
  for (const auto& path : *req.paths) {
    auto rel = fsu::CleanRelativeText(path);
    if (!rel) return refuse(rel.error());
    // Paths in the temporary root skip the reserved names, as in Upload, but an empty path is
    // refused for both roots, since it would move the root itself.
    if (rel->empty() || (!req.from_tmp && reserved(*rel)))
      return refuse(Error("path is one of the manager's own folders"));
    // Ownership holds in the temporary root too, matching where Upload puts a user's files: user 7
    // may move "users/7/5.png" but not "5.png".
    if (!may_write(who, *rel)) {
      return rest_->ResponseError(
          c, forbidden("storage Handler Move failed", "path \"" + path + "\" is not the caller's"));
    }
    // Only the last part of the source path survives: "users/7/a/5.png" moved to "users/7/icons"
    // becomes "users/7/icons/5.png".
    steps.push_back({path, *rel, join(*ns, fs::path(*rel).filename().string())});
  }
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& step : steps) {
    const fs::path source = from_root + "/" + step.rel;
    const fs::path dest = s_.storage_root + "/" + step.new_path;
    std::error_code ec;
    // Without this test a file moved onto itself would be copied over itself and then removed as
    // the source, losing it. equivalent also catches two different paths to one file; when it
    // fails, it gives false and the normal copy goes on.
    if (!req.from_tmp && (step.rel == step.new_path || fs::equivalent(source, dest, ec))) {
      // Already where it is asked to go: nothing is copied or removed.
      struct stat st {};
      // Equal names are matched without looking at the disk, so this makes sure the file exists
      // before the answer reports it as moved.
      if (::lstat(source.c_str(), &st) != 0) return refuse(Error(std::strerror(errno)));
      map[step.path] = step.new_path;
      continue;
    }
    // The source is removed only once the copy stands in its place. A failure ends the request
    // with an error, and the steps finished before it stay moved.
    if (auto st = copy_into_place(source, dest); !st) return refuse(st.error());
    fs::remove_all(source, ec);
    // Keyed by the path exactly as the client sent it, not the cleaned one, so the client can find
    // its own entries.
    map[step.path] = step.new_path;
  }
  c.json_ordered(200, {{"response", map}});
}

void Handler::Delete(::tools::http::Context& c) const {
  const Caller who = caller(c);
  if (who.kind == Caller::Kind::nobody) {
    return rest_->ResponseError(c, forbidden("storage Handler Delete failed", "the caller may remove no files"));
  }
  RequestDelete req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  if (!req.paths) return c.status(200);
  // A path the caller may not change refuses the whole request before anything is removed.
  for (const auto& raw : *req.paths) {
    auto rel = fsu::CleanRelativeText(trim(raw));
    // Only a valid path that belongs to someone else refuses the request. Invalid and reserved
    // paths pass here and are dealt with in the second loop.
    if (rel && !rel->empty() && !reserved(*rel) && !may_write(who, *rel)) {
      return rest_->ResponseError(
          c, forbidden("storage Handler Delete failed", "path \"" + raw + "\" is not the caller's"));
    }
  }
  for (const auto& raw : *req.paths) {
    const std::string path = trim(raw);
    auto rel = fsu::CleanRelativeText(path);
    // Ends the whole loop, not just this entry, and the answer is still 200: for "a.png",
    // "themes/x", "b.png" only "a.png" is removed.
    if (!rel || reserved(*rel)) break;  // outside the root, the root, or the manager's own folders
    const std::string full = s_.storage_root + "/" + *rel;
    struct stat st {};
    // lstat looks at the entry itself, so a link with a missing target still counts as present. A
    // path that turns out to be the root under another name stops the loop as well.
    if (::lstat(full.c_str(), &st) != 0 || fsu::SameFile(full, s_.storage_root)) break;
    if (s_.info) s_.info(fmt::format("Storage Delete removing: [{}]", full));
    std::error_code ec;
    // A link is removed without touching its target. A failure is only logged, and the remaining
    // paths are still tried.
    fs::remove_all(full, ec);
    if (ec && s_.error) s_.error(fmt::format("storage Handler Delete Remove failed: {}", ec.message()));
  }
  c.status(200);
}

namespace {

std::string lower_extension(const std::string& name) {
  std::string ext = extension(name);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// The type a stored file is served with: from its extension, out of types no browser runs as a page.
// Scripts only where the root allows them. Empty: anything else, sent as an attachment.
std::string_view stored_type(const std::string& name, bool scripts) {
  // clang-format off
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".avif", "image/avif"}, {".bmp", "image/bmp"}, {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".zip", "application/zip"},
  };
  // clang-format on
  const std::string ext = lower_extension(name);
  // The returned view points into the static table's literals, so it outlives the call.
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  if (scripts && (ext == ".js" || ext == ".mjs")) return "text/javascript; charset=utf-8";
  return {};
}

}  // namespace

void Handler::serve(::tools::http::Context& c, const std::vector<Root>& roots) const {
  // The request path cleaned as an absolute path: it never climbs above its folder.
  const std::string clean = ::tools::http::message::clean_path(c.param("filepath"));
  // The cleaned path starts with "/", so "/a/b.png" gives "a/b.png", and "/" gives the empty text
  // that stands for the root folder.
  std::string rel = clean.substr(1);
  Error last("no filesystem");
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const Root& root = roots[i];
    std::string full = rel.empty() ? root.path : root.path + "/" + rel;
    std::string served = full;
    if (!rel.empty()) {
      auto fd = root.no_links ? fsu::OpenBeneath(root.path, rel, O_RDONLY, 0, false)
                              : Result<int>(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
      // The two ways of opening fail differently: OpenBeneath returns an error, while open puts -1
      // into a Result that counts as good and leaves the reason in errno.
      if (!fd || *fd < 0) {
        last = Error(fmt::format("error {}: {}", i, fd ? std::strerror(errno) : fd.error().what()));
        continue;
      }
      // Owns the descriptor from here on, so each continue below closes it.
      fsu::File f(*fd);
      struct stat st {};
      if (::fstat(f.fd(), &st) != 0) continue;
      // Pipes, devices and sockets are passed over, and the next root gets its turn.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) served = full + "/index.html";
    } else if (!fs::is_directory(root.path)) {
      last = Error(fmt::format("error {}: not a folder", i));
      continue;
    } else {
      served = full + "/index.html";
    }
    if (served != full) {
      // A folder: its index.html, else an empty listing.
      struct stat ist {};
      // A folder found in one root ends the search: without a regular index.html there, the empty
      // listing is the answer and later roots are not asked. A link named index.html does not
      // count as one.
      if (::lstat(served.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode)) {
        if (!root.assets) {
          c.set_header("X-Content-Type-Options", "nosniff");
          c.set_header("Content-Security-Policy", kStoredFilePolicy);
        }
        c.data(200, "text/html; charset=utf-8", "<pre>\n</pre>\n");
        return;
      }
    }
    // Keeps browsers to the declared type instead of guessing one from the content.
    c.set_header("X-Content-Type-Options", "nosniff");
    if (!root.assets) {
      c.set_header("Content-Security-Policy", kStoredFilePolicy);
      const std::string_view type = stored_type(served, root.scripts);
      // An extension outside the table is offered as a download. This includes .html, so even a
      // folder's index.html is sent as an attachment unless the root holds assets.
      if (type.empty()) {
        c.set_header("Content-Type", "application/octet-stream");
        return c.file_attachment(served, fs::path(served).filename().string());
      }
      c.set_header("Content-Type", std::string(type));
    }
    return c.file(served);
  }
  // Reached when no root could answer. Only the last recorded error is logged, with the number of
  // its root, counted from 0.
  if (s_.error) {
    s_.error(fmt::format("storage Handler RouteStaticHandler fs.Open failed: {}",
                         last.wrap("storage multiDirFS Open - failed").what()));
  }
  c.data(404, "", "");
  c.response().headers.remove("Content-Type");
}

void Handler::RouteStorageHandler(::tools::http::Context& c) const {
  // The temporary area is never served, even where it lies inside the storage root.
  const std::string clean = ::tools::http::message::clean_path(c.param("filepath"));
  // Judged on the same cleaned text that serve works out, so a path with ".." parts cannot look
  // different to the two.
  if (in_tmp(clean.substr(1))) {
    if (s_.error) s_.error("storage Handler RouteStaticHandler fs.Open failed: the temporary area is not served");
    c.data(404, "", "");
    c.response().headers.remove("Content-Type");
    return;
  }
  // Scripts are served only out of the component packages, which only the services write.
  const bool component = fsu::IsUnder(clean.substr(1), "component");
  serve(c, {{.path = s_.storage_root, .no_links = true, .assets = false, .scripts = component}});
}

void Handler::RouteStaticHandler(::tools::http::Context& c) const {
  // Theme files replaced by a new global theme are never served from a cache.
  c.request().headers.remove("If-Modified-Since");
  c.set_header("Cache-Control", "no-cache, private, max-age=0");
  // The order decides: a file in the global theme hides the asset of the same name, and what the
  // theme lacks comes from the assets folder, where links are followed.
  serve(c, {{.path = s_.storage_root + "/themes/global", .no_links = true, .assets = false, .scripts = true},
            {.path = s_.assets_path, .no_links = false, .assets = true, .scripts = true}});
}

}  // namespace manager::api::http::client_api::storage
