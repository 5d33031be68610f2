/*
 * Reads user rows from the mirror table through the extractor, which supplies the database for the
 * context of each call. One method gets a single name, the other a set of full rows, and both hand
 * database errors back as they came.
 */
#include "dashboard/backend/internal/repository/users-repo/users_repo.hpp"

#include "common/backend/db-connector/row_mapping.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::repository::users_repo {

namespace {

class repo final : public UsersRepo {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> db) : db_(::tools::di::NotNil(std::move(db))) {}

  ::tools::platform::Result<std::string> GetUsername(const ::tools::user_context::UserContext& ctx,
                                                     std::uint64_t user_id) const override {
    auto rs = db_->ExtractDB(ctx).query(ctx, "SELECT username FROM app_users_read_only WHERE id = ? LIMIT 1",
                                        {static_cast<std::int64_t>(user_id)});
    if (!rs) return std::unexpected(rs.error());
    // No row and a NULL username both end as empty text, so a caller cannot tell them apart.
    if (rs->rows.empty()) return std::string();
    auto name = rs->rows.front().get_opt<std::string>("username");
    if (!name) return std::unexpected(name.error());
    return name->value_or("");
  }

  ::tools::platform::Result<std::vector<models::User>> GetUsers(const ::tools::user_context::UserContext& ctx,
                                                                const std::vector<std::uint64_t>& ids) const override {
    std::vector<models::User> out;
    // Returns before the extractor is asked, so an empty list needs no database.
    if (ids.empty()) return out;
    // Builds a PostgreSQL array literal, {2, 1, 9} becoming "{2,1,9}". The whole list is one bound
    // parameter, so the statement text stays the same for any number of ids.
    std::string arr = "{";
    for (size_t i = 0; i < ids.size(); ++i) arr += (i ? "," : "") + std::to_string(ids[i]);
    arr += "}";
    // The result follows the table, not the list: rows come sorted by id, an id asked twice
    // matches its row once, and an unknown id is simply absent.
    auto rs = KV_TRY(db_->ExtractDB(ctx).query(
        ctx,
        "SELECT id, username, first_name, middle_name, last_name, email FROM app_users_read_only "
        "WHERE id = ANY(?::bigint[]) ORDER BY id",
        {arr}));
    out.reserve(rs.rows.size());
    // One row that cannot be mapped fails the whole call; no partial list is returned.
    for (const auto& row : rs.rows) out.push_back(KV_TRY(::db_connector::scan_row<models::User>(row)));
    return out;
  }

 private:
  std::shared_ptr<::db_connector::tx::Extractor> db_;
};

}  // namespace

std::shared_ptr<UsersRepo> NewUsersRepo(std::shared_ptr<::db_connector::tx::Extractor> db) {
  return std::make_shared<repo>(std::move(db));
}

}  // namespace dashboard::internal::repository::users_repo
