#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/message/multipart_writer.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::cloud_storage {

using tools::platform::Error;
using tools::platform::fail;

URLRestorer::URLRestorer(Factory factory, std::shared_ptr<tools::logging::Logger> log, std::chrono::milliseconds pause)
    : factory_(std::move(factory)), log_(tools::di::NotNil(std::move(log))), pause_(pause) {}

Result<std::string> URLRestorer::GetURL(const Ctx& ctx) {
  {
    std::shared_lock lk(url_m_);
    if (!url_.empty()) return url_;
  }
  if (auto st = RestoreURL(ctx); !st) return std::unexpected(st.error());
  std::shared_lock lk(url_m_);
  return url_;
}

Status URLRestorer::RestoreURL(const Ctx& ctx) {
  std::unique_lock lk(restore_m_);
  if (restoring_) {
    auto gen = generation_;
    restore_cv_.wait(lk, [&] { return !restoring_ || generation_ != gen || ctx.done(); });
    if (ctx.done()) return fail(ctx.err()->wrap("url_restorer URLRestorer RestoreURL BackoffRetry failed"));
    std::shared_lock ulk(url_m_);
    if (url_.empty()) return fail("url_restorer URLRestorer RestoreURL failed");
    return {};
  }
  restoring_ = true;
  lk.unlock();
  Status result;
  while (true) {
    auto url = factory_(ctx);
    if (url && !url->empty()) {
      std::unique_lock ulk(url_m_);
      url_ = *url;
      break;
    }
    log_->warnf("error during restoring url: {}", url ? std::string("empty url") : url.error().what());
    if (!ctx.sleep_for(pause_)) {
      result = fail(ctx.err()
                        .value_or(Error("context canceled"))
                        .wrap("url_restorer URLRestorer RestoreURL BackoffRetry failed"));
      break;
    }
  }
  lk.lock();
  restoring_ = false;
  ++generation_;
  restore_cv_.notify_all();
  return result;
}

namespace {

std::string join_route(const std::string& base, const std::string& route) {
  // The base URL's own path is kept; "api/v1/" and the route follow it.
  std::string b = base;
  auto scheme = b.find("://");
  auto path_at = scheme == std::string::npos ? b.find('/') : b.find('/', scheme + 3);
  std::string origin = path_at == std::string::npos ? b : b.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "/" : b.substr(path_at);
  if (path.back() != '/') path += '/';
  return origin + path + "api/v1/" + route;
}

// "static/" and the path's segments escaped one by one; a path that would leave static/ is refused.
Result<std::string> static_route(const std::string& path) {
  std::string route = "static";
  std::size_t from = 0;
  bool any = false;
  while (from <= path.size()) {
    std::size_t to = std::min(path.find('/', from), path.size());
    std::string_view seg(path.data() + from, to - from);
    from = to + 1;
    if (seg.empty()) continue;
    if (seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos)
      return fail("cloud_storage client GetStaticFile: the path must stay under static/: " + path);
    route += "/" + tools::http::message::path_escape(seg);
    any = true;
  }
  if (!any) return fail("cloud_storage client GetStaticFile: empty path");
  return route;
}

// A stream copied to a temporary file, removed with this value.
struct spooled {
  std::string path;
  spooled() = default;
  spooled(spooled&& o) noexcept : path(std::exchange(o.path, {})) {}
  spooled& operator=(spooled&&) = delete;
  ~spooled() {
    if (!path.empty()) std::remove(path.c_str());
  }
  static Result<spooled> copy(std::istream& in) {
    std::string name = (std::filesystem::temp_directory_path() / "kv-upload-XXXXXX").string();
    int fd = ::mkstemp(name.data());
    if (fd < 0) return fail("the temporary file could not be made");
    ::close(fd);
    spooled s;
    s.path = name;
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 16);
    while (in && out) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      out.write(block.data(), in.gcount());
    }
    out.flush();
    if (in.bad() || !out) return fail("the file could not be read");
    return s;
  }
};

class Client final : public Interface {
 public:
  Client(tools::remote::gateway_client::InterfacePtr gateway, Options o)
      : gateway_(tools::di::NotNil(std::move(gateway))),
        opts_(std::move(o)),
        log_(tools::di::NotNil(opts_.log)),
        restorer_([g = gateway_](const Ctx& ctx) { return g->GetManagerURL(ctx); }, log_, opts_.lookup_pause) {
    tools::http_client::ClientSettings s;
    s.connect_timeout = opts_.connect_timeout;
    s.timeout = opts_.request_timeout;
    http_ = std::make_unique<tools::http_client::Client>(s);
  }

  Status Delete(const Ctx& ctx, const RequestDelete& request) override {
    std::string body;
    try {
      body = nlohmann::json{{"paths", request.paths}}.dump();
    } catch (const std::exception& ex) {
      return fail(Error(ex.what()).wrap("cloud_storage client Marshal failed"));
    }
    auto r = make_request(ctx, "DELETE", "storage", "", body);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail(fmt::format("cloud_storage client Delete: {}: {}", r->status_line(), r->body));
    return {};
  }

  Result<ResponseUploadStatic> UploadStatic(const Ctx& ctx, const RequestUploadStatic& request) override {
    std::optional<spooled> spool;
    std::string path = request.Path;
    if (path.empty()) {
      if (!request.File) return fail(Error("no file").wrap("cloud_storage client UploadStatic Copy failed"));
      auto s = spooled::copy(*request.File);
      if (!s) return fail(s.error().wrap("cloud_storage client UploadStatic Copy failed"));
      spool.emplace(std::move(*s));
      path = spool->path;
    }
    // The form around the file: its part's head before, the fields and the closing delimiter after.
    tools::http::message::MultipartWriter head_form;
    head_form.file("file", request.Filename, "");
    std::string head = head_form.finish();
    const std::string boundary_end = "\r\n";
    // finish() closed the form: keep the part's head only (the text before its empty data).
    head = head.substr(0, head.find("\r\n\r\n") + 4);
    const std::string boundary = head.substr(2, head.find("\r\n") - 2);
    tools::http::message::MultipartWriter tail_form(boundary);
    tail_form.field("namespace", request.Namespace);
    tail_form.field("unzip", request.Unzip ? "true" : "false");
    auto body = std::make_shared<tools::http_client::BodyFile>();
    body->head = std::move(head);
    body->path = path;
    body->tail = boundary_end + tail_form.finish();
    auto r = make_request(ctx, "POST", "storage", tail_form.content_type(), "", body);
    if (!r) return fail(r.error().wrap("cloud_storage client UploadStatic makeRequest failed"));
    if (r->status != 200) {
      std::string text = fmt::format("{} {}: {}", opts_.upload_error, r->status_line(), r->body);
      // A file the manager refuses (a package entry leaving its folder, a file above its limit) is the
      // caller's fault: its answer goes with the error, for a caller that passes it on.
      if (r->status == 400 || r->status == 413) {
        return std::unexpected(
            Error(std::move(text), std::make_shared<const tools::server_errors::RemoteError>(r->status, r->body)));
      }
      return fail(std::move(text));
    }
    ResponseUploadStatic out;
    try {
      tools::json::from_json(nlohmann::json::parse(r->body), out);
    } catch (const std::exception& ex) {
      return fail(Error(ex.what()).wrap("cloud_storage client UploadStatic Unmarshal failed"));
    }
    return out;
  }

  Result<std::unique_ptr<std::istream>> GetStaticFile(const Ctx& ctx, const std::string& path) override {
    auto route = static_route(path);
    if (!route) return std::unexpected(route.error());
    auto r = make_request(ctx, "GET", *route, "", "");
    if (!r) return fail(r.error().wrap("cloud_storage client GetStaticFile makeRequest failed"));
    if (r->status != 200) {
      return fail(fmt::format("cloud_storage client GetStaticFile response error {}: {}", r->status_line(), r->body));
    }
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(r->body)));
  }

 private:
  Result<tools::http_client::Response> make_request(const Ctx& ctx, const std::string& method, const std::string& route,
                                                    const std::string& content_type, const std::string& body,
                                                    std::shared_ptr<const tools::http_client::BodyFile> file = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto base = restorer_.GetURL(ctx);
      if (!base) return fail(base.error().wrap("bad gateway"));
      tools::http_client::Request req;
      req.method = method;
      req.url = join_route(*base, route);
      req.body = body;
      req.body_file = file;
      req.headers.set("Module-Name", opts_.module_name);
      req.headers.set("Module-Token", opts_.module_secret);
      if (!content_type.empty()) req.headers.set("Content-Type", content_type);
      auto r = http_->Do(ctx, req);
      if (r) return r;
      if (ctx.done()) return fail(r.error().wrap("bad gateway"));
      log_->warn("manager changed url or down");
      if (auto st = restorer_.RestoreURL(ctx); !st) {
        return fail(st.error().wrap("cloud_storage client makeRequest RestoreURL failed"));
      }
    }
    return fail("bad gateway");
  }

  tools::remote::gateway_client::InterfacePtr gateway_;
  Options opts_;
  std::shared_ptr<tools::logging::Logger> log_;
  URLRestorer restorer_;
  std::unique_ptr<tools::http_client::Client> http_;
};

}  // namespace

std::shared_ptr<Interface> NewStorageClient(tools::remote::gateway_client::InterfacePtr gateway, Options options) {
  return std::make_shared<Client>(std::move(gateway), std::move(options));
}

}  // namespace tools::remote::cloud_storage
