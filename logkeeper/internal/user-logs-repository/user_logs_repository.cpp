/*
 * Stores audit records with their parameters and reads them back as a filtered, ordered page. The
 * list runs a count, a page select and one query for the parameters of the page's rows, all inside
 * one ExtractDB callback that fills the ListResult. Search text, filters, limits and dates go in
 * as query arguments, while the language column and the order clause enter the statement text
 * after being reduced to fixed choices. When the list fails, refused_value tries the date and time
 * zone inputs one by one to find which the database rejected.
 */
#include "logkeeper/internal/user-logs-repository/user_logs_repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace logkeeper::internal::user_logs_repository {

using tools::db::Conn;
using tools::db::Params;
using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;

// Each key goes unqualified into ORDER BY as plain text, so a new one must be a column or alias of
// the page select; action_translation, for example, exists there only as an alias.
const std::vector<std::string>& allowed_order_keys() {
  static const std::vector<std::string> keys = {"create_date", "module_name", "action_translation",
                                                "user_id",     "remote",      "initiator"};
  return keys;
}

namespace {

// "%" and "_" taken literally, then wrapped in "%".
std::string like_pattern(const std::string& text) {
  // The backslash added here is the character the search conditions name in ESCAPE. For example,
  // 50%_a becomes %50\%\_a% and matches only text that holds 50%_a.
  std::string p = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_') p += '\\';
    p += ch;
  }
  p += '%';
  return p;
}

// An optional sign and decimal digits, within 64 bits.
std::optional<std::int64_t> decimal_integer(const std::string& t) {
  std::string_view s = t;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // The sign is taken off first because from_chars on an unsigned type accepts none. So +42 gives
  // 42 and -7 gives -7, while a lone sign, a second sign or a space inside gives no value.
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The magnitude is capped at INT64_MAX before the cast, so neither the cast nor the negation can
  // overflow; 9223372036854775808 gives no value with either sign.
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

class Repo final : public Interface {
 public:
  explicit Repo(std::shared_ptr<tools::service_request::Extractor> db) : db_(tools::di::NotNil(std::move(db))) {}

  Status CreateUserLog(const Ctx& ctx, const Logging& r) override {
    auto st = db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      // Both inserts run in one transaction, so that a record is not stored without its
      // parameters.
      return c.transaction(ctx, [&](Conn& tx) -> Status {
        // A zero date stays null, and the COALESCE in the insert then takes the database's own
        // now().
        tools::db::Value when = nullptr;
        if (!r.create_date.is_zero()) {
          auto v = r.create_date.to_db();
          // A time no column can hold (past year 9999) is refused as the server refuses such a date.
          if (!v) return tools::platform::fail_with(tools::db::DbError("22008", "", 0, v.error().what()));
          when = *v;
        }
        auto row = tx.query_row(ctx,
                                "INSERT INTO logging (create_date, action, remote, user_id, module_name) "
                                "VALUES (COALESCE(?::timestamptz, now()), ?, ?, ?, ?) RETURNING id",
                                {when, r.action, r.remote, static_cast<std::int64_t>(r.user_id), r.module_name});
        if (!row) return fail(row.error());
        auto id = row->get<std::int64_t>("id");
        if (!id) return fail(id.error());
        // Without parameters the second statement would end at VALUES with no groups, which is not
        // valid SQL.
        if (r.params.empty()) return {};
        // One insert carries all the parameters. Two of them give "(?, ?, ?), (?, ?, ?)" and six
        // values, which must be added in the column order logging_id, name, value.
        std::string sql = "INSERT INTO logging_param (logging_id, name, value) VALUES ";
        Params values;
        for (std::size_t i = 0; i < r.params.size(); ++i) {
          sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
          values.emplace_back(*id);
          values.emplace_back(r.params[i].name);
          values.emplace_back(r.params[i].value);
        }
        auto n = tx.exec(ctx, sql, values);
        if (!n) return fail(n.error());
        return {};
      });
    });
    if (!st) return fail_wrap(st.error(), "user_logs_repository repo CreateUserLog Create failed");
    return {};
  }

  Result<ListResult> ListUserLogs(const Ctx& ctx, const ListLogsParams& p) override {
    // This becomes a column name of action_translate in the statement text, so it can only be en
    // or ru; any other language, the empty one included, reads ru.
    const std::string lang = p.language == "en" ? "en" : "ru";
    const std::string zone = p.time_zone.empty() ? "utc" : p.time_zone;

    // Conditions joined with AND; every value bound.
    auto q = db_connector::Query("view_logging v LEFT JOIN action_translate tr ON tr.action = v.action");
    // An empty list of modules or users adds no condition, so it means all of them and not none.
    if (!p.modules.empty()) q = q.where("v.module_name IN (?)", {p.modules});
    if (!p.user_ids.empty()) {
      std::vector<tools::db::Value> ids;
      for (auto id : p.user_ids) ids.emplace_back(static_cast<std::int64_t>(id));
      q = q.where("v.user_id IN (?)", {std::move(ids)});
    }
    if (!p.search.empty()) {
      std::string pat = like_pattern(p.search);
      // The date alternative compares the date as text in the given zone, so a search for
      // 05.03.2024 finds the records of that day there. A record without a translation can still
      // match through the other alternatives.
      std::string group = fmt::format(
          "LOWER(v.module_name) LIKE LOWER(?) ESCAPE '\\' OR LOWER(tr.{0}) LIKE LOWER(?) ESCAPE '\\' "
          "OR LOWER(v.remote) LIKE LOWER(?) ESCAPE '\\' OR LOWER(v.initiator) LIKE LOWER(?) ESCAPE '\\' "
          "OR v.id IN (SELECT DISTINCT logging_id FROM logging_param WHERE LOWER(value) LIKE LOWER(?) ESCAPE '\\') "
          "OR to_char(v.create_date AT TIME ZONE ?, 'DD.MM.YYYY, HH24:MI:SS') LIKE LOWER(?) ESCAPE '\\'",
          lang);
      // The arguments must follow the order of the placeholders in group: five text patterns, the
      // zone, the pattern for the date text, then the number twice if the search is an integer.
      // Searching for 42 thus binds nine values and also finds user 42 and record 42 by exact id.
      std::vector<db_connector::Arg> group_args(5, db_connector::Arg(pat));
      group_args.emplace_back(zone);
      group_args.emplace_back(pat);
      if (auto n = decimal_integer(p.search)) {
        group += " OR v.user_id = ? OR v.id = ?";
        group_args.emplace_back(*n);
        group_args.emplace_back(*n);
      }
      // The brackets keep the OR alternatives together as one condition, so that the other filters
      // still apply to each of them.
      q = q.where("(" + group + ")", std::move(group_args));
    }
    // Both date bounds are inclusive, and either can be given without the other.
    if (!p.date_to.empty()) q = q.where("v.create_date <= ?::timestamptz", {p.date_to});
    if (!p.date_from.empty()) q = q.where("v.create_date >= ?::timestamptz", {p.date_from});

    // The order names a column of a fixed list and a fixed direction (checked again here: they go
    // into the statement text).
    std::string order = "create_date DESC";
    if (!p.order_by.empty()) {
      const auto& keys = allowed_order_keys();
      if (std::find(keys.begin(), keys.end(), p.order_by) == keys.end()) {
        return fail("user_logs_repository repo ListUserLogs order key not allowed: " + p.order_by);
      }
      // Only the exact text DESC sorts downwards; anything else, the empty string included, sorts
      // upwards. Without an order key the direction is ignored and the newest records come first.
      std::string dir = p.order_direction == "DESC" ? "DESC" : "ASC";
      order = p.order_by + " " + dir;
    }

    ListResult out;
    auto st = db_->ExtractDB(ctx, [&](Conn& c) -> Status {
      // The count and the page are built from the same q, so total is the number of records
      // matching the filters, whatever the limit and offset.
      auto counting = q.to_count_sql(c.dialect());
      auto total = c.query_row(ctx, counting.text, counting.params);
      if (!total) return fail(total.error().wrap("user_logs_repository repo ListUserLogs Count failed"));
      out.total = total->get<std::int64_t>("count").value_or(0);

      // The second order by id breaks ties, so records with equal sort values keep a fixed order
      // from page to page.
      auto page = q.select(fmt::format("v.id, v.create_date, v.module_name, v.action, v.remote, v.user_id, "
                                       "v.initiator, tr.{} AS action_translation",
                                       lang))
                      .order(order)
                      .order("id DESC")
                      .limit(static_cast<std::int64_t>(p.limit))
                      .offset(static_cast<std::int64_t>(p.offset))
                      .to_sql(c.dialect());
      auto rows = c.query(ctx, page.text, page.params);
      if (!rows) return fail(rows.error().wrap("user_logs_repository repo ListUserLogs Find failed"));
      // Maps a record id to its position in out.rows, so parameters can be attached by id while
      // the page keeps its own order. For a page with ids 9, 7, 8 it holds position 0 for 9, 1 for
      // 7 and 2 for 8.
      std::map<std::int64_t, std::size_t> index;
      for (const auto& row : rows->rows) {
        ViewLoggingWithTranslation r;
        auto id = row.get<std::int64_t>("id");
        if (!id) return fail(id.error().wrap("user_logs_repository repo ListUserLogs Find failed"));
        r.logging.id = static_cast<std::uint64_t>(*id);
        if (const auto* t = row.find("create_date"); t && !t->is_null()) (void)r.logging.create_date.from_db(*t);
        // get_opt gives a result that holds an optional. The first value_or turns a failed read
        // into no value and the second turns no value into the default, so NULL and an unreadable
        // column both come out empty.
        r.logging.module_name = row.get_opt<std::string>("module_name").value_or(std::nullopt).value_or("");
        r.logging.action = row.get_opt<std::string>("action").value_or(std::nullopt).value_or("");
        r.logging.remote = row.get_opt<std::string>("remote").value_or(std::nullopt).value_or("");
        r.logging.user_id =
            static_cast<std::uint64_t>(row.get_opt<std::int64_t>("user_id").value_or(std::nullopt).value_or(0));
        r.initiator = row.get_opt<std::string>("initiator").value_or(std::nullopt).value_or("");
        r.action_translation = row.get_opt<std::string>("action_translation").value_or(std::nullopt).value_or("");
        // Taken before push_back, so the size is the position this row is about to get.
        index[*id] = out.rows.size();
        out.rows.push_back(std::move(r));
      }
      // An empty page, such as one with an offset past the end, has no ids for the IN list; total
      // keeps its count.
      if (out.rows.empty()) return {};
      std::vector<tools::db::Value> ids;
      for (const auto& [id, _] : index) ids.emplace_back(id);
      // One query fetches the parameters of the whole page instead of one per record, and the
      // order by id keeps each record's parameters in a steady sequence.
      auto of_rows = db_connector::Query("logging_param")
                         .select("logging_id, name, value")
                         .where("logging_id IN (?)", {std::move(ids)})
                         .order("id")
                         .to_sql(c.dialect());
      auto params = c.query(ctx, of_rows.text, of_rows.params);
      if (!params) return fail(params.error().wrap("user_logs_repository repo ListUserLogs Find failed"));
      for (const auto& row : params->rows) {
        auto lid = row.get<std::int64_t>("logging_id");
        if (!lid) continue;
        auto it = index.find(*lid);
        if (it == index.end()) continue;
        out.rows[it->second].logging.params.push_back(
            {row.get_opt<std::string>("name").value_or(std::nullopt).value_or(""),
             row.get_opt<std::string>("value").value_or(std::nullopt).value_or("")});
      }
      return {};
    });
    // A failure part way can leave rows in out; they are dropped and only the error is returned.
    if (!st) return std::unexpected(refused_value(ctx, p, st.error()));
    return out;
  }

 private:
  // A list the database refuses for one of its values (SQLSTATE class 22: a date or time zone it cannot
  // read) names that field in a validation error. The database's own text stays in the chain for the log;
  // the answer carries only the field and the rule.
  Error refused_value(const Ctx& ctx, const ListLogsParams& p, const Error& e) const {
    const auto* db = tools::db::find_db_error(e);
    // Errors of any other kind go back unchanged, without further queries.
    if (db == nullptr || !db->sqlstate.starts_with("22")) return e;
    struct Probe {
      const char* field;
      const std::string& value;
      const char* sql;
      const char* rule;
    };
    // The failed statement does not tell which value was at fault, so each one is cast alone in a
    // small select. The order matters: if both dates are bad, only date_from is named.
    const Probe probes[] = {{"date_from", p.date_from, "SELECT ?::timestamptz AS v", "datetime"},
                            {"date_to", p.date_to, "SELECT ?::timestamptz AS v", "datetime"},
                            {"timezone", p.time_zone, "SELECT now() AT TIME ZONE ? AS v", "timezone"}};
    for (const auto& probe : probes) {
      // An empty value was not part of the list's conditions, or was replaced by utc, so it cannot
      // be the cause.
      if (probe.value.empty()) continue;
      bool refused = false;
      (void)db_->ExtractDB(ctx, [&](Conn& c) -> Status {
        auto r = c.query_row(ctx, probe.sql, {probe.value});
        // Only a failure with a database error in its chain counts as a refusal; another failure
        // of the probe does not put the blame on the field.
        refused = !r && tools::db::find_db_error(r.error()) != nullptr;
        return {};
      });
      if (!refused) continue;
      auto answer = tools::server_errors::ValidationError(
          {{probe.field, tools::server_errors::ValidationErrorField{probe.field, probe.rule, ""}}});
      answer.Message = "validation error";
      return e.wrap(fmt::format("user_logs_repository repo ListUserLogs {} refused", probe.field),
                    answer.error().payload_ptr());
    }
    // No probe was refused, so the cause lies elsewhere and the error goes out without a field.
    return e;
  }

  std::shared_ptr<tools::service_request::Extractor> db_;
};

}  // namespace

std::shared_ptr<Interface> NewRepo(std::shared_ptr<tools::service_request::Extractor> db) {
  return std::make_shared<Repo>(std::move(db));
}

}  // namespace logkeeper::internal::user_logs_repository
