/*
 * Turns JSON render requests into a picture or a ZIP archive of pictures. Both routes read the
 * body through the same decoder; the single route renders and then converts the image itself,
 * while the batch route takes finished entries from the renderer, gives them safe names and packs
 * them in memory. Malformed input gets a bare 400, and later failures carry a JSON message.
 */
#include "services/renderer/internal/v1-handler/handler.hpp"

#include <zip.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/platform/duration.hpp"
#include "services/renderer/internal/logger/logger.hpp"

namespace services::renderer::v1_handler {

using nlohmann::json;
using renderer_service::RenderRequest;
using tools::platform::fail;

namespace {

// A missing or null member keeps its default, while a wrong type fails the whole request:
// {"width": null} passes, "wide" and 640.0 do not.
bool decode(const json& j, RenderRequest& r) {
  if (!j.is_object()) return false;
  auto text = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* k, std::optional<int64_t>& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  return text("key", r.key) && text("url", r.url) && text("type", r.type) && text("selector", r.selector) &&
         number("height", r.height) && number("width", r.width);
}

void message(tools::http::Context& c, int status, const std::string& m) { c.json(status, {{"message", m}}); }

}  // namespace

Handler::Handler(std::shared_ptr<renderer_service::Renderer> renderer,
                 std::shared_ptr<image_converter::Service> converter, std::shared_ptr<tools::logging::Logger> log,
                 std::size_t max_batch)
    : renderer_(std::move(renderer)), converter_(std::move(converter)), log_(std::move(log)), max_batch_(max_batch) {
  // Tests the members, since the parameters have been moved from and are null by now.
  if (!renderer_ || !converter_ || !log_) throw std::runtime_error("v1_handler NewHandler: is nil!");
}

void Handler::RenderFile(tools::http::Context& c) {
  RenderRequest r;
  // With exceptions turned off, a syntax error comes back as a discarded value.
  json j = json::parse(c.body(), nullptr, false);
  if (j.is_discarded() || !decode(j, r)) return c.status(400);
  auto t0 = std::chrono::steady_clock::now();
  if (r.selector.empty()) return message(c, 400, "no selector specified");
  // Stored before rendering, so that lines logged with this request's context can name the
  // selector and URL, failures included.
  c.set_value(std::make_shared<logger::LoggingRequestParams>(logger::LoggingRequestParams{r.selector, r.url}));
  auto png = renderer_->RenderSingle(c.ctx(), r);
  if (!png) return message(c, 400, png.error().what());
  // The requested type is first checked here, so an unsupported one such as gif is refused only
  // after the page has been rendered.
  auto img = converter_->ConvertImage(*png, "png", r.type);
  if (!img) return message(c, 400, img.error().what());
  log_->with_ctx(c.ctx()).infof("Total render time: {}",
                                tools::platform::format_duration(std::chrono::steady_clock::now() - t0));
  c.data(200, "application/octet-stream", std::move(*img));
}

void Handler::RenderZip(tools::http::Context& c) {
  json j = json::parse(c.body(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return c.status(400);
  // Checked before any entry is decoded or rendered, so an oversized batch costs no browser work.
  if (j.size() > max_batch_) {
    return message(c, 400, fmt::format("a batch holds at most {} entries: {} given", max_batch_, j.size()));
  }
  std::vector<RenderRequest> list;
  for (const auto& item : j) {
    RenderRequest r;
    // One undecodable entry refuses the whole batch, unlike an entry that fails to render.
    if (!decode(item, r)) return c.status(400);
    list.push_back(std::move(r));
  }
  auto res = renderer_->RenderMultiple(c.ctx(), std::move(list));
  // Failed entries are left out; a batch in which every entry failed is an empty archive.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& key : res.order) {
    auto it = res.entries.find(key);
    if (it == res.entries.end() || !it->second.error.empty()) continue;
    entries.emplace_back(EntryName(key, it->second.type), it->second.data);
  }
  auto zip = MakeZip(entries);
  if (!zip) {
    log_->with_ctx(c.ctx()).errorf("v1_handler Handler makeZip Close failed: {}", zip.error().what());
    return message(c, 500, "v1_handler Handler makeZip Close failed");
  }
  c.data(200, "application/octet-stream", std::move(*zip));
}

void Handler::Register(tools::http::RouterGroup& g) {
  g.POST("/render-file/", [this](tools::http::Context& c) { RenderFile(c); });
  g.POST("/render-zip/", [this](tools::http::Context& c) { RenderZip(c); });
}

std::string EntryName(const std::string& key, const std::string& type) {
  std::string base;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall under the
  // control-character test.
  for (unsigned char ch : key) {
    if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\') {
      base.push_back('_');
    } else {
      base.push_back(static_cast<char>(ch));
    }
  }
  // Slashes are already underscores here: "../../etc/x" became ".._.._etc_x" and ends as
  // "____etc_x". Each pass shortens the name by one character, so the loop ends.
  for (std::size_t p; (p = base.find("..")) != std::string::npos;) base.replace(p, 2, "_");
  if (base.empty()) base = "_";
  return base + "." + type;
}

tools::platform::Result<std::string> MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) return fail(zip_error_strerror(&err));
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!z) {
    zip_source_free(src);
    return fail(zip_error_strerror(&err));
  }
  // Closing or discarding the archive releases one reference to the source; this extra one keeps
  // the buffer readable afterwards, and each later exit must free it.
  zip_source_keep(src);
  for (const auto& [name, data] : entries) {
    // The data is not copied: libzip reads it during zip_close, so the entries must stay alive and
    // unchanged until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    // Different keys can give one name ("a/b" and "a_b"); overwriting lets the later entry replace
    // the earlier instead of failing.
    zip_int64_t idx = s ? zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      // The archive owns the entry's source only once the add has succeeded.
      if (s) zip_source_free(s);
      std::string m = zip_strerror(z);
      zip_discard(z);
      zip_source_free(src);
      return fail(m);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(z) != 0) {
    // A failed close leaves the archive open, so it still has to be discarded; the message is
    // copied first because its text belongs to the archive.
    std::string m = zip_strerror(z);
    zip_discard(z);
    zip_source_free(src);
    return fail(m);
  }
  std::string out;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    if (size > 0) {
      out.resize(static_cast<std::size_t>(size));
      zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
    }
    zip_source_close(src);
  }
  zip_source_free(src);
  if (out.empty()) {
    // libzip writes nothing for an archive without entries: the end-of-central-directory record alone.
    out.assign("PK\x05\x06", 4);
    // The remaining counts, sizes and offsets are zero, making 4 + 18 = 22 bytes.
    out.append(18, '\0');
  }
  return out;
}

}  // namespace services::renderer::v1_handler
