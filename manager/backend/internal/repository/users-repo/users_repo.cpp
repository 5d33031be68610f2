#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::repository::users_repo {

Result<std::vector<EntityInfo>> QueryEntityInfo(const db::DB& handle, std::string_view sql, std::uint64_t id,
                                                const char* context) {
  auto rs = handle.query(sql, {static_cast<std::int64_t>(id)});
  if (!rs) return ::tools::platform::fail_wrap(rs.error(), context);
  std::vector<EntityInfo> out;
  out.reserve(rs->size());
  for (const auto& row : rs->rows) {
    auto rid = row.get<std::int64_t>("id");
    auto name = row.get_opt<std::string>("name");
    if (!rid) return ::tools::platform::fail_wrap(rid.error(), context);
    if (!name) return ::tools::platform::fail_wrap(name.error(), context);
    out.push_back({static_cast<std::uint64_t>(*rid), name->value_or("")});
  }
  return out;
}

namespace {

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<db::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  Result<std::vector<EntityInfo>> GetByRoleId(const Ctx& ctx, std::uint64_t role_id) override {
    return QueryEntityInfo(ex_->ExtractDB(ctx), "SELECT id, username AS name FROM app_users WHERE role_id = ?", role_id,
                           "users_repo userRepo GetByRoleId Scan failed");
  }
  Result<std::vector<EntityInfo>> GetByGroupId(const Ctx& ctx, std::uint64_t group_id) override {
    return QueryEntityInfo(ex_->ExtractDB(ctx),
                           "SELECT app_users.id, app_users.username AS name FROM app_users"
                           " JOIN group_users ON group_users.users_id = app_users.id WHERE group_users.group_id = ?",
                           group_id, "users_repo userRepo GetByGroupId Scan failed");
  }

 private:
  std::shared_ptr<db::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewUsersRepo(std::shared_ptr<db::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::users_repo
