/*
 * Keeps share links in PostgreSQL, with the link itself in shared and its datasets in
 * shared_datasets. Methods take their handle from the extractor by context, so calls given the
 * same transaction context work together; creating a link without duplicates needs LockKey, Get
 * and Create in that order inside one transaction. Single look-ups end in first and lists in
 * scan_all, while writes that touch both tables run on one connection through with_conn. Links are
 * read without their dataset ids, which ListLinkDatasets fetches separately. Database errors are
 * wrapped with text naming the operation.
 */
#include "manager/backend/internal/repository/shared-repo/shared_repo.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::shared_repo {

namespace models = ::manager::internal::models;
using ::tools::db::Params;
using ::tools::platform::fail_wrap;

namespace {

// The columns every read of a link selects. A new column has to be added here to be read and to
// the SET list of Update to be saved.
constexpr const char* kColumns =
    "id, create_date, update_date, owner_id, module_name, space, source_id, hash, type, password_hash, "
    "time_limit_type, time_limit_number, shared_until, user_access_info";

// Builds the marks of an IN list, so ids are bound as parameters and not written into the
// statement: 3 gives "?, ?, ?". For 0 the text is empty, and "IN ()" is a syntax error in
// PostgreSQL, so callers must rule out an empty list first.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// One row that cannot be mapped fails the whole call; a shortened list is not returned.
Result<std::vector<models::Shared>> scan_all(const ::tools::db::QueryResult& rs) {
  std::vector<models::Shared> out;
  out.reserve(rs.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(::db_connector::scan_row<models::Shared>(row)));
  return out;
}

class Repo final : public Repository {
 public:
  explicit Repo(std::shared_ptr<::db_connector::tx::Extractor> ex) : ex_(::tools::di::NotNil(std::move(ex))) {}

  // A link whose owner_id is NULL is not found by key, since NULL equals nothing in SQL.
  // ListOfSource and GetByHash can still reach it.
  Result<Found> Get(const Ctx& ctx, const Key& k) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT {} FROM shared WHERE owner_id = ? AND space = ? AND source_id = ? AND module_name = ? "
                    "ORDER BY id LIMIT 1",
                    kColumns),
        {k.owner_id, k.space, k.source_id, k.module_name});
    return first(rs, "shared_repo repo Get First failed");
  }

  Result<std::vector<models::Shared>> List(const Ctx& ctx, const Key& k) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT {} FROM shared WHERE owner_id = ? AND space = ? AND source_id = ? AND module_name = ? "
                    "ORDER BY id",
                    kColumns),
        {k.owner_id, k.space, k.source_id, k.module_name});
    if (!rs) return fail_wrap(rs.error(), "shared_repo repo List Find failed");
    auto out = scan_all(*rs);
    if (!out) return fail_wrap(out.error(), "shared_repo repo List Find failed");
    return out;
  }

  Result<std::vector<models::Shared>> ListOfSource(const Ctx& ctx, const std::string& module_name, std::int64_t space,
                                                   std::uint64_t source_id) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("SELECT {} FROM shared WHERE space = ? AND source_id = ? AND module_name = ? ORDER BY id",
                    kColumns),
        {space, source_id, module_name});
    if (!rs) return fail_wrap(rs.error(), "shared_repo repo ListOfSource Find failed");
    auto out = scan_all(*rs);
    if (!out) return fail_wrap(out.error(), "shared_repo repo ListOfSource Find failed");
    return out;
  }

  // Should several links share a hash, the one with the lowest id is answered.
  Result<Found> GetByHash(const Ctx& ctx, const std::string& hash) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT {} FROM shared WHERE hash = ? ORDER BY id LIMIT 1", kColumns), {hash});
    return first(rs, "shared_repo repo GetHash First failed");
  }

  // Works on a copy, so the caller's object stays as it was when a step fails; on success the new
  // id and both dates are copied back through Base.
  Status Create(const Ctx& ctx, models::Shared& s) override {
    const auto now = ::tools::types::UTCTime::now();
    models::Shared row = s;
    row.Base.CreateDate = now;
    row.Base.UpdateDate = now;
    auto st = ex_->ExtractDB(ctx).with_conn(ctx, [&](::tools::db::Conn& conn) -> Status {
      // The id must be known before the dataset rows go in, as each of them refers to it.
      row.Base.Id = KV_TRY(::db_connector::insert_row(ctx, conn, "shared", row));
      return add_datasets(ctx, conn, row);
    });
    if (!st) return fail_wrap(st.error(), "shared_repo repo Create Create failed");
    s.Base = row.Base;
    return {};
  }

  // Writes create_date as well, so the object should come from a read or from Create. Dataset rows
  // are added and not taken away: with d1 and d2 linked, an update listing only d1 leaves both. To
  // replace the set, call ClearAssociation first.
  Status Update(const Ctx& ctx, models::Shared& s) override {
    const auto now = ::tools::types::UTCTime::now();
    models::Shared row = s;
    row.Base.UpdateDate = now;
    auto st = ex_->ExtractDB(ctx).with_conn(ctx, [&](::tools::db::Conn& conn) -> Status {
      // Values are bound by position: the 13 columns in the order of the SET list, then the id. A
      // date that cannot be converted returns its error before the statement is sent.
      auto n = conn.exec(
          ctx,
          "UPDATE shared SET create_date = ?, update_date = ?, owner_id = ?, module_name = ?, space = ?, "
          "source_id = ?, hash = ?, type = ?, password_hash = ?, time_limit_type = ?, time_limit_number = ?, "
          "shared_until = ?, user_access_info = ? WHERE id = ?",
          {KV_TRY(row.Base.CreateDate.to_db()), KV_TRY(row.Base.UpdateDate.to_db()), ::tools::db::Value(row.OwnerId),
           row.ModuleName, row.Space, row.SourceId, row.Hash, row.Type.Value, row.PasswordHash, row.TimeLimitType,
           row.TimeLimitNumber, row.SharedUntil ? KV_TRY(row.SharedUntil->to_db()) : ::tools::db::Value(),
           models::Shared::AccessColumn{row.UserAccessInfo}.to_db(), row.Base.Id});
      if (!n) return std::unexpected(n.error());
      return add_datasets(ctx, conn, row);
    });
    if (!st) return fail_wrap(st.error(), "shared_repo repo Update Save failed");
    // Set only after success, so a failed update leaves the caller's object unchanged.
    s.Base.UpdateDate = now;
    return {};
  }

  // Also serves to drop unknown and repeated ids: asking for 5, 9, 5 when only 5 exists gives 5
  // once.
  Result<std::vector<std::uint64_t>> GetDatasetsById(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return std::vector<std::uint64_t>{};
    Params p(ids.begin(), ids.end());
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT id FROM dataset WHERE id IN ({}) ORDER BY id", placeholders(ids.size())), p);
    if (!rs) return fail_wrap(rs.error(), "shared_repo repo GetDatasetsById Find failed");
    std::vector<std::uint64_t> out;
    for (const auto& row : rs->rows) {
      auto id = row.get<std::uint64_t>("id");
      if (!id) return fail_wrap(id.error(), "shared_repo repo GetDatasetsById Find failed");
      out.push_back(*id);
    }
    return out;
  }

  Result<std::vector<std::uint64_t>> ListLinkDatasets(const Ctx& ctx, std::uint64_t shared_id) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, "SELECT dataset_id FROM shared_datasets WHERE shared_id = ? ORDER BY dataset_id", {shared_id});
    if (!rs) return fail_wrap(rs.error(), "shared_repo repo ListLinkDatasets Find failed");
    std::vector<std::uint64_t> out;
    for (const auto& row : rs->rows) {
      auto id = row.get<std::uint64_t>("dataset_id");
      if (!id) return fail_wrap(id.error(), "shared_repo repo ListLinkDatasets Find failed");
      out.push_back(*id);
    }
    return out;
  }

  // Goes by the id alone; the other fields of the link are not looked at.
  Status Delete(const Ctx& ctx, const models::Shared& s) override {
    auto st = delete_ids(ctx, {s.Base.Id});
    if (!st) return fail_wrap(st.error(), "shared_repo repo Delete Delete failed");
    return {};
  }

  Status DeleteMany(const Ctx& ctx, const std::vector<models::Shared>& list) override {
    std::vector<std::uint64_t> ids;
    for (const auto& s : list) ids.push_back(s.Base.Id);
    // Nothing to delete counts as success, and delete_ids could not build a valid statement from
    // an empty list.
    if (ids.empty()) return {};
    auto st = delete_ids(ctx, ids);
    if (!st) return fail_wrap(st.error(), "shared_repo repo DeleteMany Delete failed");
    return {};
  }

  // The link row itself stays, ready for an Update that adds a new set.
  Status ClearAssociation(const Ctx& ctx, const models::Shared& s) override {
    auto n = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM shared_datasets WHERE shared_id = ?", {s.Base.Id});
    if (!n) return fail_wrap(n.error(), "shared_repo repo ClearAssociation Delete failed");
    return {};
  }

  // Must run inside a transaction: PostgreSQL frees this kind of lock when the transaction ends,
  // which for a lone statement is at once.
  Status LockKey(const Ctx& ctx, const Key& k) override {
    // The lock takes a number, so the key is made into text and hashed to 64 bits. Owner 7, module
    // "dashboard", space 1 and source 42 give "shared 7 dashboard 1 42". Every creator has to
    // build the same text to meet on the same lock; two keys that happen to share a hash merely
    // wait for each other.
    const std::string name = fmt::format("shared {} {} {} {}", k.owner_id, k.module_name, k.space, k.source_id);
    auto r = ex_->ExtractDB(ctx).query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", {name});
    if (!r) return fail_wrap(r.error(), "shared_repo repo LockKey Lock failed");
    return {};
  }

 private:
  // Turns a query result into one of three answers: a wrapped error, success with found = false
  // for no row, or the first row with found = true. Callers therefore have to check both the
  // result and found.
  static Result<Found> first(const Result<::tools::db::QueryResult>& rs, const char* context) {
    if (!rs) return fail_wrap(rs.error(), context);
    if (rs->empty()) return Found{};
    auto s = ::db_connector::scan_row<models::Shared>(rs->rows[0]);
    if (!s) return fail_wrap(s.error(), context);
    return Found{std::move(*s), true};
  }

  // ON CONFLICT DO NOTHING lets Update pass datasets that are already linked. The first failing
  // insert ends the loop with its error.
  static Status add_datasets(const ::tools::platform::Ctx& ctx, ::tools::db::Conn& conn, const models::Shared& s) {
    for (auto id : s.DatasetIds) {
      auto n =
          conn.exec(ctx, "INSERT INTO shared_datasets (shared_id, dataset_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                    {s.Base.Id, id});
      if (!n) return std::unexpected(n.error());
    }
    return {};
  }

  // The dataset rows first, then the links, on one connection.
  Status delete_ids(const Ctx& ctx, const std::vector<std::uint64_t>& ids) {
    // Needs at least one id. The same marks and parameters serve both statements. Ids that match
    // no row are not reported, as only errors are checked and not the number of rows removed.
    Params p(ids.begin(), ids.end());
    const std::string in = placeholders(ids.size());
    return ex_->ExtractDB(ctx).with_conn(ctx, [&](::tools::db::Conn& conn) -> Status {
      if (auto n = conn.exec(ctx, fmt::format("DELETE FROM shared_datasets WHERE shared_id IN ({})", in), p); !n) {
        return std::unexpected(n.error());
      }
      if (auto n = conn.exec(ctx, fmt::format("DELETE FROM shared WHERE id IN ({})", in), p); !n) {
        return std::unexpected(n.error());
      }
      return {};
    });
  }

  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<Repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::shared_repo
