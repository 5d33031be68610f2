#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"

#include <vector>

#include "common/backend/tools/di/not_nil.hpp"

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

 private:
  std::shared_ptr<db::Extractor> extractor_;
};

}  // namespace

std::shared_ptr<Repository> NewDatasourceRepo(std::shared_ptr<db::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::datasource_repo
