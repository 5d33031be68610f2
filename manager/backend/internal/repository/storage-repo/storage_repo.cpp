/*
 * Keeps export records in the storage table, on whatever database handle the extractor gives for
 * the caller's context. Create inserts an almost empty row and fills the caller's record with the
 * id the database chose. Save then overwrites that row by this id, so it relies on a record that
 * has been through Create.
 */
#include "manager/backend/internal/repository/storage-repo/storage_repo.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::repository::storage_repo {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

class Repo final : public Repository {
 public:
  explicit Repo(std::shared_ptr<::db_connector::tx::Extractor> ex) : ex_(::tools::di::NotNil(std::move(ex))) {}

  Status Create(const Ctx& ctx, models::Storage& s) override {
    const auto now = ::tools::types::UTCTime::now();
    auto t = now.time_point();
    if (!t) return fail_wrap(t.error(), "storage_repo repo Create Create failed");
    auto r = ex_->ExtractDB(ctx).query(
        ctx, "INSERT INTO storage (create_date, path, types, names, status) VALUES (?, '', '', '', 0) RETURNING id",
        {::tools::db::Value(*t)});
    if (!r) return fail_wrap(r.error(), "storage_repo repo Create Create failed");
    if (r->rows.empty()) return fail("storage_repo repo Create Create failed: no id returned");
    auto id = r->rows.front()[0].as_uint64();
    if (!id) return fail_wrap(id.error(), "storage_repo repo Create Create failed");
    // The reset waits until the id is known, so a failed insert leaves the caller's record as it
    // was. On success old paths or names in it are dropped, matching the empty row.
    s = models::Storage{};
    s.Id = *id;
    s.CreateDate = now;
    return {};
  }

  Status Save(const Ctx& ctx, const models::Storage& s) override {
    auto t = s.CreateDate.time_point();
    if (!t) return fail_wrap(t.error(), "storage_repo repo Save Save failed");
    auto n = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE storage SET create_date = ?, path = ?, types = ?, names = ?, status = ? WHERE id = ?",
        {::tools::db::Value(*t), s.Path, s.Types, s.Names, s.Status, s.Id});
    if (!n) return fail_wrap(n.error(), "storage_repo repo Save Save failed");
    // An UPDATE that matches no id is still a success here.
    return {};
  }

 private:
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<Repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::storage_repo
