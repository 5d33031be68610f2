/*
 * Reads and writes theme packages and loads the owners of themes. Reading walks the archive once,
 * picks the three known entries by name and pulls each through a bounded reader that shares one
 * running byte count across the archive. Content the caller can be told about (no JSON entry, too
 * many bytes) ends in a 400 service error; broken archives and broken JSON end in plain errors.
 * Writing needs no service object and is a free function.
 */
#include "dashboard/backend/internal/services/theme-service/theme_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/json/visit_any_case.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/zip/zip.hpp"

namespace dashboard::internal::services::theme_service {

using ::tools::json::from_json;
using ::tools::json::to_json;

namespace {

namespace se = ::tools::server_errors;
using ::tools::platform::Error;
using ::tools::platform::fail;

// Gives the bare Error, so the caller wraps it in std::unexpected itself.
Error json_not_found() { return se::ServiceError(se::kBadRequest, "Bad request", "json file not found", 400).error(); }

class themeService final : public Interface {
 public:
  themeService(::tools::remote::manager_client::ManagerHTTPClientPtr manager,
               std::shared_ptr<const ::tools::logging::Logger> log, PackageBounds bounds)
      : manager_(::tools::di::NotNil(std::move(manager))), log_(::tools::di::NotNil(std::move(log))), bounds_(bounds) {}

  Status LoadOwners(const UserContext& ctx, Owners& owners, const std::vector<models::Theme>& themes) override {
    // Unique ids in order of first appearance: owners 7, null, 7, 9 give {7, 9}. The linear search
    // makes this quadratic in the number of distinct owners.
    std::vector<std::uint64_t> ids;
    for (const auto& t : themes)
      if (t.owner_id && std::find(ids.begin(), ids.end(), *t.owner_id) == ids.end()) ids.push_back(*t.owner_id);
    if (ids.empty()) return {};
    auto users = manager_->LoadUsers(ctx, ids);
    // Returns before owners is touched, so a failed call leaves the caller's map as it was.
    if (!users) return std::unexpected(users.error().wrap("theme_service LoadOwners LoadUsers failed"));
    for (auto& u : *users) owners[u.id] = std::move(u);
    return {};
  }

  Result<ResponseBody> ValidateZipFile(const UserContext&, std::string_view archive) override {
    // Repeated names have to be admitted here, since the loop below gives them a meaning of its
    // own.
    auto zr = ::tools::zip::Reader::FromMemory(archive, ::tools::zip::Reader::Names::repeated);
    if (!zr) return std::unexpected(zr.error().wrap("theme_service ValidateZipFile zip.NewReader failed"));
    ResponseBody out;
    bool seen_json = false;
    // Inflated bytes kept so far over the whole archive; read_entry checks against it and advances
    // it.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < zr->size(); ++i) {
      auto e = zr->entry(i);
      if (!e) return std::unexpected(e.error().wrap("theme_service ValidateZipFile readFile failed"));
      const bool is_json = e->name == kJsonEntry, is_css = e->name == kCssEntry, is_js = e->name == kJsEntry;
      if (!is_json && !is_css && !is_js) continue;
      // Read by index, not by name, because a name may occur more than once.
      auto bytes = read_entry(*zr, i, e->name, total);
      if (!bytes) return std::unexpected(bytes.error());
      if (is_json) {
        try {
          auto j = nlohmann::json::parse(*bytes);
          // A JSON null passes this check as an object does. An array such as ["a"] fails with
          // "cannot unmarshal array into MainBody".
          if (!j.is_object() && !j.is_null()) {
            return fail(std::string("theme_service ValidateZipFile json.Unmarshal failed: cannot unmarshal ") +
                        j.type_name() + " into MainBody");
          }
          ::tools::json::read_any_case(j, out.Main);
        } catch (const std::exception& ex) {
          // Catches both the parser's exceptions and those thrown while members are read into
          // out.Main, so neither leaves the method as an exception.
          return fail(std::string("theme_service ValidateZipFile json.Unmarshal failed: ") + ex.what());
        }
        seen_json = true;
      } else if (is_css) {
        out.Css = std::move(*bytes);
      } else {
        out.Js = std::move(*bytes);
      }
    }
    // Can only be decided after the loop, as the JSON entry may come last.
    if (!seen_json) return std::unexpected(json_not_found());
    return out;
  }

 private:
  // readFile: the whole entry, within the entry bound and what is left of the total bound.
  Result<std::string> read_entry(const ::tools::zip::Reader& zr, std::size_t index, const std::string& name,
                                 std::uint64_t& total) const {
    std::string bytes;
    // Tells a stop asked for by the callback apart from a failure of the archive itself.
    bool over = false;
    auto st = zr.read(index, [&](std::string_view piece) {
      // Tested before the piece is appended, so bytes never grows past the bound. Reaching a bound
      // exactly is allowed: with a bound of 10 and 8 bytes held, a piece of 2 passes and a piece
      // of 3 stops the reading.
      if (bytes.size() + piece.size() > bounds_.entry_bytes || total + piece.size() > bounds_.total_bytes) {
        over = true;
        return false;
      }
      bytes.append(piece);
      total += piece.size();
      return true;
    });
    // Comes before the look at st, so an exceeded bound gives the 400 whatever status read reports
    // after the callback returned false.
    if (over) {
      log_->warnf("theme_service ValidateZipFile readFile: entry {} beyond {} bytes (all entries {} bytes)", name,
                  bounds_.entry_bytes, bounds_.total_bytes);
      return std::unexpected(se::ServiceError(se::kBadRequest, "Bad request", "bad request", 400).error());
    }
    if (!st) return std::unexpected(st.error().wrap("theme_service ValidateZipFile readFile failed"));
    return bytes;
  }

  ::tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::shared_ptr<const ::tools::logging::Logger> log_;
  // Fixed at construction and applied afresh to each archive.
  PackageBounds bounds_;
};

}  // namespace

std::shared_ptr<Interface> NewThemeService(::tools::remote::manager_client::ManagerHTTPClientPtr manager,
                                           std::shared_ptr<const ::tools::logging::Logger> log, PackageBounds bounds) {
  return std::make_shared<themeService>(std::move(manager), std::move(log), bounds);
}

Result<std::string> WritePackage(const ResponseBody& package) {
  std::string json;
  try {
    // ordered_json keeps members in the order they are added, where plain nlohmann::json would
    // sort them by key. dump throws on text that is not valid UTF-8, hence the try.
    nlohmann::ordered_json j = package.Main;
    json = j.dump();
  } catch (const std::exception& ex) {
    return fail(std::string("theme Handler Download json.Marshal failed: ") + ex.what());
  }
  auto w = ::tools::zip::Writer::ToMemory();
  if (!w) return std::unexpected(w.error().wrap("theme Handler Download zip.NewWriter failed"));
  KV_CHECK_WRAP(w->add_bytes(std::string(kJsonEntry), std::move(json)), "theme Handler Download Create failed");
  // An empty text gets no entry; the reader starts from empty texts, so the package still reads
  // back the same.
  if (!package.Css.empty())
    KV_CHECK_WRAP(w->add_bytes(std::string(kCssEntry), package.Css), "theme Handler Download Create failed");
  if (!package.Js.empty())
    KV_CHECK_WRAP(w->add_bytes(std::string(kJsEntry), package.Js), "theme Handler Download Create failed");
  return KV_TRY_WRAP(w->close(), "theme Handler Download Close failed");
}

}  // namespace dashboard::internal::services::theme_service
