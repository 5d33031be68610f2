#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"

#include <vector>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::repository::datasource_repo {

namespace pf = ::tools::platform;

namespace {

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<db::Extractor> extractor) : extractor_(::tools::di::NotNil(std::move(extractor))) {}

  Status IterateFields(const db::DB& handle, const FieldCallback& cb) override {
    if (handle.empty())
      return pf::fail(pf::Error("sql: database is closed").wrap("datasource_repo repo IterateFields DB failed"));
    // Reading everything first releases the result before the first callback, so an update of a row
    // never waits on the still-open reading statement.
    auto rs = handle.query("select * from datasource_field for update");
    if (!rs) return std::unexpected(rs.error().wrap("datasource_repo repo IterateFields Query failed"));
    std::vector<models::DatasourceField> fields;
    fields.reserve(rs->size());
    for (const auto& row : rs->rows) {
      auto f = models::DatasourceField::scan(row);
      if (!f) return std::unexpected(f.error().wrap("datasource_repo repo IterateFields ScanRows failed"));
      fields.push_back(std::move(*f));
    }
    rs->rows.clear();
    for (const auto& f : fields) {
      if (auto s = cb(f); !s)
        return std::unexpected(s.error().wrap("datasource_repo repo IterateFields callback failed"));
    }
    return {};
  }

  Status UpdateFieldValue(const db::DB& handle, std::uint64_t field_id, const std::string& value) override {
    auto r = handle.exec("UPDATE datasource_field SET value = ? WHERE id = ?", {value, field_id});
    if (!r) return std::unexpected(r.error().wrap("datasource_repo repo UpdateFieldValue Update failed"));
    return {};
  }

  Result<models::Datasource> GetByID(const Ctx& ctx, std::uint64_t id) override {
    auto rs = extractor_->ExtractDB(ctx).query(
        "SELECT id, create_date, update_date, COALESCE(name, '') AS name, COALESCE(comment, '') AS comment,"
        " COALESCE(plugin_name, '') AS plugin_name, owner_id FROM datasource WHERE id = ?",
        {static_cast<std::int64_t>(id)});
    if (!rs) return std::unexpected(rs.error().wrap("datasource_repo repo GetByID First failed"));
    if (rs->rows.empty()) {
      return pf::fail_with(::tools::server_errors::NotFound("datasource_repo repo GetByID First failed: record not found"));
    }
    const auto& row = rs->rows.front();
    models::Datasource d;
    auto rid = row.get<std::int64_t>("id");
    auto name = row.get<std::string>("name");
    auto comment = row.get<std::string>("comment");
    auto plugin = row.get<std::string>("plugin_name");
    auto owner = row.get_opt<std::int64_t>("owner_id");
    if (!rid || !name || !comment || !plugin || !owner) return pf::fail("datasource_repo repo GetByID First failed: bad row");
    d.Base.Id = static_cast<std::uint64_t>(*rid);
    d.Name = *name;
    d.Comment = *comment;
    d.PluginName = *plugin;
    if (*owner) d.OwnerId = static_cast<std::uint64_t>(**owner);
    return d;
  }

  Result<std::vector<models::DatasourceField>> GetFields(const Ctx& ctx, std::uint64_t datasource_id) override {
    auto rs = extractor_->ExtractDB(ctx).query("SELECT * FROM datasource_field WHERE datasource_id = ? ORDER BY id",
                                               {static_cast<std::int64_t>(datasource_id)});
    if (!rs) return std::unexpected(rs.error().wrap("datasource_repo repo GetFields Find failed"));
    std::vector<models::DatasourceField> out;
    for (const auto& row : rs->rows) {
      auto f = models::DatasourceField::scan(row);
      if (!f) return std::unexpected(f.error().wrap("datasource_repo repo GetFields Find failed"));
      out.push_back(std::move(*f));
    }
    return out;
  }

  Result<std::uint64_t> Create(const Ctx& ctx, const models::Datasource& ds) override {
    ::tools::db::Value owner;
    if (ds.OwnerId) owner = ::tools::db::Value(static_cast<std::int64_t>(*ds.OwnerId));
    auto row = extractor_->ExtractDB(ctx).query_row(
        "INSERT INTO datasource (create_date, update_date, name, comment, plugin_name, owner_id)"
        " VALUES (now(), now(), ?, ?, ?, ?) RETURNING id",
        {ds.Name, ds.Comment, ds.PluginName, owner});
    if (!row) return std::unexpected(row.error().wrap("datasource_repo repo Create Create failed"));
    auto id = row->get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error().wrap("datasource_repo repo Create Create failed"));
    return static_cast<std::uint64_t>(*id);
  }

  Status CreateFields(const Ctx& ctx, std::uint64_t datasource_id,
                      const std::vector<models::DatasourceField>& fields) override {
    auto db = extractor_->ExtractDB(ctx);
    for (const auto& f : fields) {
      auto r = db.exec("INSERT INTO datasource_field (datasource_id, name, value) VALUES (?, ?, ?)",
                       {static_cast<std::int64_t>(datasource_id), f.Name, f.EncryptedValue});
      if (!r) return std::unexpected(r.error().wrap("datasource_repo repo CreateFields Create failed"));
    }
    return {};
  }

 private:
  std::shared_ptr<db::Extractor> extractor_;
};

}  // namespace

std::shared_ptr<Repository> NewDatasourceRepo(std::shared_ptr<db::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::datasource_repo
