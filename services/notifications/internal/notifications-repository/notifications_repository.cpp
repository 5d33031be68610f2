/*
 * Keeps user notifications in PostgreSQL: a row per notification, a reference per recipient with
 * its viewed flag, and the users who switched info off. Each query runs in a callback of
 * ExtractDB, which supplies the connection; what a read finds leaves through captured locals,
 * returned only if the status is good. Creation and deletion touch two tables in one statement, so
 * a notification and its references change together. Identifiers are unsigned here and cast to
 * signed 64-bit integers for the bigint columns.
 */
#include "services/notifications/internal/notifications-repository/notifications_repository.hpp"

#include <fmt/format.h>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/di/not_nil.hpp"

namespace services::notifications::internal::notifications_repository {

using tools::db::Conn;
using tools::db::Params;
using tools::platform::fail;

// Keeps the order and the duplicates of users; CreateNotification leaves it to SQL to drop the
// duplicates.
std::vector<std::uint64_t> UserNotification::UsersIDs() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(users.size());
  for (const auto& u : users) ids.push_back(u.user_id);
  return ids;
}

// ordered_json keeps keys in the order of insertion, so these assignments fix the order of the
// output. source_module is left out, although ListUserNotifications reads it.
nlohmann::ordered_json to_ordered_json(const ViewUserNotification& v) {
  nlohmann::ordered_json j;
  j["id"] = v.n.id;
  // The date comes as JSON text and is parsed so that it is embedded as a value and not quoted a
  // second time; a date that cannot be marshalled becomes null.
  j["create_date"] = nlohmann::ordered_json::parse(v.n.create_date.marshal_json().value_or("null"));
  j["event_type"] = v.n.event_type;
  j["event_level"] = v.n.event_level;
  // Empty data becomes null. The final false turns parse exceptions off, so text that is not JSON
  // does not throw here.
  j["event_data"] = v.n.event_data.empty() ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json::parse(v.n.event_data, nullptr, false);
  j["is_viewed"] = v.is_viewed;
  return j;
}

namespace {

// A bigint[] literal of the identifiers.
std::string array_text(const std::vector<std::uint64_t>& ids) {
  std::string s = "{";
  // The comma precedes every item but the first: 4 and 7 give "{4,7}", and no identifiers give
  // "{}", an empty array. Digits and commas need no quoting.
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "}";
}

// The storage paths a deletion returns: of deleted notifications with a storage_path, without an
// error, not of type report_ready.
constexpr const char* kPathsOfDeleted = R"sql(
SELECT event_data ->> 'storage_path' AS storage_path FROM del_n
WHERE event_data -> 'storage_path' IS NOT NULL AND event_data -> 'error' IS NULL
  AND event_type IS DISTINCT FROM 'report_ready')sql";

class Repo final : public Interface {
 public:
  explicit Repo(std::shared_ptr<tools::service_request::Extractor> db) : db_(tools::di::NotNil(std::move(db))) {}

  // One statement, so atomic: the notification row, then its references (a user listed twice once: the
  // notification is new, so the distinct list is all the duplicate check needed; for an info
  // notification none for the users who switched info off).
  Status CreateNotification(const Ctx& ctx, UserNotification& n) override {
    return db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      // A zero date is sent as NULL, which COALESCE replaces with now(), so the database's clock
      // dates the notification.
      tools::db::Value when = nullptr;
      if (!n.create_date.is_zero()) {
        auto v = n.create_date.to_db();
        if (!v) return fail(v.error());
        when = *v;
      }
      // event_level is bound twice, for the column and for the filter in which 0 means info. With
      // users 5, 5 and 8, and 8 in users_with_off_info, level 0 writes one reference, for 5, and
      // level 1 writes two. The last SELECT reads only n, so a row comes back even if no reference
      // was written; PostgreSQL runs r to its end although nothing reads it. Empty event_data is
      // stored as a JSON null, not as an SQL NULL.
      auto row = c.query_row(
          ctx,
          "WITH n AS (INSERT INTO user_notification (create_date, source_module, event_type, event_data, event_level) "
          "VALUES (COALESCE(?::timestamptz, now()), ?, ?, ?::jsonb, ?) RETURNING id, create_date), "
          "r AS (INSERT INTO user_notification_users_ref (user_notification_id, user_id, is_viewed) "
          "SELECT n.id, d.u, false FROM n, (SELECT DISTINCT u FROM unnest(?::bigint[]) AS t(u)) d "
          "WHERE ?::bigint <> 0 OR NOT EXISTS (SELECT 1 FROM users_with_off_info o WHERE o.user_id = d.u)) "
          "SELECT id, create_date FROM n",
          {when, n.source_module, n.event_type, n.event_data.empty() ? std::string("null") : n.event_data,
           static_cast<std::int64_t>(n.event_level), array_text(n.UsersIDs()),
           static_cast<std::int64_t>(n.event_level)});
      if (!row) return fail(row.error());
      // The caller's object takes over the new id and the stored date, which it cannot know when
      // now() was used. Every entry of n.users gets the id, even a user for whom no reference was
      // written.
      n.id = static_cast<std::uint64_t>(row->get<std::int64_t>("id").value_or(0));
      if (const auto* t = row->find("create_date")) (void)n.create_date.from_db(*t);
      for (auto& u : n.users) u.user_notification_id = n.id;
      return {};
    });
  }

  // An unknown id is not an error: it gives an empty list, as does a notification without
  // references.
  Result<std::vector<std::uint64_t>> GetNotificationUsers(const Ctx& ctx, std::uint64_t id) override {
    std::vector<std::uint64_t> out;
    auto st = db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      auto rs = c.query(ctx, "SELECT user_id FROM user_notification_users_ref WHERE user_notification_id = ?",
                        {static_cast<std::int64_t>(id)});
      if (!rs) return fail(rs.error());
      for (const auto& r : rs->rows)
        out.push_back(static_cast<std::uint64_t>(r.get<std::int64_t>("user_id").value_or(0)));
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // A reference whose is_viewed is null is not counted, because in SQL NULL = false is not true.
  Result<std::int64_t> GetNumOfNotViewed(const Ctx& ctx, std::uint64_t user_id) override {
    std::int64_t n = 0;
    auto st = db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      auto r = c.query_row(
          ctx, "SELECT count(*) AS n FROM user_notification_users_ref WHERE user_id = ? AND is_viewed = false",
          {static_cast<std::int64_t>(user_id)});
      if (!r) return fail(r.error());
      n = r->get<std::int64_t>("n").value_or(0);
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return n;
  }

  // Calling it again changes nothing; ON CONFLICT relies on the UNIQUE constraint of user_id. Only
  // later info notifications are held back, as CreateNotification consults the table while
  // references already written stay.
  Status IgnoreInfo(const Ctx& ctx, std::uint64_t user_id) override {
    return exec(ctx, "INSERT INTO users_with_off_info (user_id) VALUES (?) ON CONFLICT (user_id) DO NOTHING",
                {static_cast<std::int64_t>(user_id)});
  }
  // Succeeds for a user who is not listed too, since exec() does not look at the number of rows
  // changed.
  Status StopIgnoreInfo(const Ctx& ctx, std::uint64_t user_id) override {
    return exec(ctx, "DELETE FROM users_with_off_info WHERE user_id = ?", {static_cast<std::int64_t>(user_id)});
  }
  Result<bool> IsUserIgnoresInfo(const Ctx& ctx, std::uint64_t user_id) override {
    bool yes = false;
    auto st = db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      auto r = c.query_row(ctx, "SELECT count(*) AS n FROM users_with_off_info WHERE user_id = ?",
                           {static_cast<std::int64_t>(user_id)});
      if (!r) return fail(r.error());
      yes = r->get<std::int64_t>("n").value_or(0) > 0;
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return yes;
  }

  // The second value counts all matches of the filter, not the rows of the page: with 12 matches,
  // limit 5 and offset 10, the list holds 2 entries and the count is 12.
  Result<std::pair<std::vector<ViewUserNotification>, std::int64_t>> ListUserNotifications(
      const Ctx& ctx, std::uint64_t user_id, const ListParams& p) override {
    std::pair<std::vector<ViewUserNotification>, std::int64_t> out;
    auto q = db_connector::Query("view_user_notification").where("user_id = ?", {static_cast<std::int64_t>(user_id)});
    // Matches the condition of GetNumOfNotViewed, so a null is_viewed is left out here as well,
    // yet is listed as not viewed when include_viewed is set.
    if (!p.include_viewed) q = q.where("is_viewed = false");
    auto st = db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      auto counting = q.to_count_sql(c.dialect());
      auto total = c.query_row(ctx, counting.text, counting.params);
      if (!total) return fail(total.error());
      out.second = total->get<std::int64_t>("count").value_or(0);
      // Sorting by id after the date settles the order of notifications with equal dates; without
      // it they could repeat or go missing between pages. The cast lets event_data be read as a
      // string.
      auto page = q.select(
                       "id, create_date, event_type, event_level, event_data::text AS event_data, is_viewed, "
                       "source_module")
                      .order("create_date DESC")
                      .order("id DESC")
                      .limit(static_cast<std::int64_t>(p.limit))
                      .offset(static_cast<std::int64_t>(p.offset))
                      .to_sql(c.dialect());
      auto rs = c.query(ctx, page.text, page.params);
      if (!rs) return fail(rs.error());
      for (const auto& r : rs->rows) {
        ViewUserNotification v;
        v.n.id = static_cast<std::uint64_t>(r.get<std::int64_t>("id").value_or(0));
        if (const auto* t = r.find("create_date"); t && !t->is_null()) (void)v.n.create_date.from_db(*t);
        // get_opt yields a result that holds an optional. The first value_or turns a failed read
        // into nullopt, the second turns that or an SQL NULL into the default, so a null
        // event_level reads as 0.
        v.n.event_type = r.get_opt<std::string>("event_type").value_or(std::nullopt).value_or("");
        v.n.event_level =
            static_cast<std::uint8_t>(r.get_opt<std::int64_t>("event_level").value_or(std::nullopt).value_or(0));
        v.n.event_data = r.get_opt<std::string>("event_data").value_or(std::nullopt).value_or("");
        v.n.source_module = r.get_opt<std::string>("source_module").value_or(std::nullopt).value_or("");
        v.is_viewed = r.get_opt<bool>("is_viewed").value_or(std::nullopt).value_or(false);
        out.first.push_back(std::move(v));
      }
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  Status MarkViewed(const Ctx& ctx, std::uint64_t user_id, const std::vector<std::uint64_t>& ids) override {
    // No ids means all of the user's notifications, so a caller whose selection came out empty
    // must not call this to mark nothing.
    if (ids.empty()) {
      return exec(ctx, "UPDATE user_notification_users_ref SET is_viewed = true WHERE user_id = ?",
                  {static_cast<std::int64_t>(user_id)});
    }
    // The user_id condition stays beside the list, so an id that belongs only to other users
    // changes nothing.
    return exec(ctx,
                "UPDATE user_notification_users_ref SET is_viewed = true WHERE user_id = ? "
                "AND user_notification_id = ANY(?::bigint[])",
                {static_cast<std::int64_t>(user_id), array_text(ids)});
  }

  Result<std::vector<std::string>> DeleteUserNotification(const Ctx& ctx, std::uint64_t id,
                                                          std::uint64_t user_id) override {
    // Removes the user's reference, then the notification if nobody else holds it. If users 5 and
    // 8 hold notification 3, deleting it for 5 returns no path; deleting it for 8 afterwards
    // removes the row as well and returns its storage_path, if kPathsOfDeleted admits it. A pair
    // that does not exist gives an empty list.
    return paths(
        ctx,
        std::string("WITH del_ref AS (DELETE FROM user_notification_users_ref "
                    "WHERE user_notification_id = ? AND user_id = ? RETURNING user_notification_id, user_id), ") +
            kDeleteOrphans + kPathsOfDeleted,
        {static_cast<std::int64_t>(id), static_cast<std::int64_t>(user_id)});
  }

  Result<std::vector<std::string>> DeleteAllUserNotifications(const Ctx& ctx, std::uint64_t user_id) override {
    // Only del_ref differs from the deletion of a single notification. It must still return both
    // columns, as del_n joins on the notification's id and compares user_id to find other holders.
    return paths(ctx,
                 std::string("WITH del_ref AS (DELETE FROM user_notification_users_ref WHERE user_id = ? "
                             "RETURNING user_notification_id, user_id), ") +
                     kDeleteOrphans + kPathsOfDeleted,
                 {static_cast<std::int64_t>(user_id)});
  }

 private:
  // The notifications of the deleted references that no other user's reference holds (the statement
  // sees the references as they were when it began, so only other users' references count).
  static constexpr const char* kDeleteOrphans = R"sql(del_n AS (
  DELETE FROM user_notification n USING del_ref d
  WHERE n.id = d.user_notification_id
    AND NOT EXISTS (SELECT 1 FROM user_notification_users_ref r
                    WHERE r.user_notification_id = n.id AND r.user_id <> d.user_id)
  RETURNING n.event_data, n.event_type))sql";

  // For statements without a result: only a failure is reported, and changing no rows counts as
  // success.
  Status exec(const Ctx& ctx, const std::string& sql, const Params& args) {
    return db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      auto r = c.exec(ctx, sql, args);
      if (!r) return fail(r.error());
      return {};
    });
  }

  Result<std::vector<std::string>> paths(const Ctx& ctx, const std::string& sql, const Params& args) {
    std::vector<std::string> out;
    auto st = db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      auto rs = c.query(ctx, sql, args);
      if (!rs) return fail(rs.error());
      for (const auto& r : rs->rows) {
        // A null can still arrive: for {"storage_path": null} the -> operator gives a JSON null,
        // which passes IS NOT NULL, while ->> gives an SQL NULL. p checks the read and *p the
        // value, so such a row is skipped; an empty string is kept.
        if (auto p = r.get_opt<std::string>("storage_path"); p && *p) out.push_back(**p);
      }
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // The only member: each query asks it for a connection, so nothing is carried from one call to
  // the next here.
  std::shared_ptr<tools::service_request::Extractor> db_;
};

}  // namespace

// Repo is local to this source file, so callers get it only through here and see just the
// Interface.
std::shared_ptr<Interface> NewRepo(std::shared_ptr<tools::service_request::Extractor> db) {
  return std::make_shared<Repo>(std::move(db));
}

}  // namespace services::notifications::internal::notifications_repository
