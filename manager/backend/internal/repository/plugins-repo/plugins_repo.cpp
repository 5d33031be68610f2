#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::repository::plugins_repo {

using ::tools::platform::fail_wrap;

namespace {

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<db::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  Result<std::vector<PluginRef>> GetPlugins(const Ctx& ctx) override {
    constexpr const char* kContext = "plugins_repo pluginRepo GetPlugins Find failed";
    auto rs = ex_->ExtractDB(ctx).query(
        "SELECT COALESCE(version, '') AS version, name, COALESCE(types, '') AS types,"
        " COALESCE(names, '') AS names, COALESCE(status, false) AS status FROM plugin_ref ORDER BY name");
    if (!rs) return fail_wrap(rs.error(), kContext);
    std::vector<PluginRef> out;
    for (const auto& row : rs->rows) {
      PluginRef p;
      auto v = row.get<std::string>("version");
      auto n = row.get<std::string>("name");
      auto t = row.get<std::string>("types");
      auto ns = row.get<std::string>("names");
      auto s = row.get<bool>("status");
      if (!v || !n || !t || !ns || !s) return ::tools::platform::fail(std::string(kContext) + ": bad row");
      p.version = *v;
      p.name = *n;
      p.types = *t;
      p.names = *ns;
      p.status = *s;
      out.push_back(std::move(p));
    }
    return out;
  }

  Status UpdateStatus(const Ctx& ctx, const std::string& name, bool status) override {
    auto r = ex_->ExtractDB(ctx).exec("UPDATE plugin_ref SET status = ? WHERE name = ?", {status, name});
    if (!r) return fail_wrap(r.error(), "plugins_repo pluginRepo UpdateStatus Update failed");
    return {};
  }

 private:
  std::shared_ptr<db::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewPluginRepo(std::shared_ptr<db::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::plugins_repo
