/*
 * Writes a producer's change events into a local mirror table. EventExecutor opens one transaction
 * per event, or one per batch, and inside it lets Database change the row and then runs the
 * service's functions for that kind of change. Database reports whether a row really changed, and
 * the functions run only in that case, so an event delivered twice does not trigger them twice.
 * Values reach SQL as bound parameters in the order of fields_, which the column lists and
 * placeholders follow too. An error returned at any step goes back through the transaction
 * callback, so the row change and the functions' work stand or fall together.
 */
#include "common/backend/tools/synchronizer/consumer/mirror.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/backend/tools/synchronizer/producer/rows.hpp"

namespace tools::synchronizer::consumer {

namespace db = tools::db;
using tools::platform::fail;

// The three overloads differ only in the list they fill. Functions are later called in the order
// they were added, and the zero-based position here is the number shown in the error log when one
// of them fails.
void Params::add(OnEventCreateFunc f) {
  if (!f) transport::Exit("function must be OnEventCreateFunc or OnEventUpdateFunc or OnEventDeleteFunc", Fatal);
  CreateFuncs.push_back(std::move(f));
}
void Params::add(OnEventUpdateFunc f) {
  if (!f) transport::Exit("function must be OnEventCreateFunc or OnEventUpdateFunc or OnEventDeleteFunc", Fatal);
  UpdateFuncs.push_back(std::move(f));
}
void Params::add(OnEventDeleteFunc f) {
  if (!f) transport::Exit("function must be OnEventCreateFunc or OnEventUpdateFunc or OnEventDeleteFunc", Fatal);
  DeleteFuncs.push_back(std::move(f));
}

std::vector<std::string> keyEntityEvents(const std::string& producer, const std::string& entity) {
  std::string base = fmt::format("{}.event.{}", producer, entity);
  return {base + ".create", base + ".update", base + ".delete", base + ".epoch"};
}

// Picks the database type from the JSON type, with one exception by field name: strings in fields
// ending in "_date" become time values when they can be parsed.
static db::Value json_to_value(const std::string& field, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return db::Value();
    case nlohmann::json::value_t::boolean: return db::Value(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return db::Value(v.get<int64_t>());
    // The JSON parser stores non-negative integers as unsigned, so an ordinary id such as 42
    // arrives here while -42 takes the case above. Both end up as int64, so equal columns get one
    // type; only values above 9223372036854775807 stay unsigned.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return db::Value(static_cast<int64_t>(u));
      return db::Value(u);
    }
    case nlohmann::json::value_t::number_float: return db::Value(v.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Dates compare as instants whatever text form the mirror's database keeps them in.
      if (field.ends_with("_date")) {
        // Text that does not parse as a time is not an error: it falls through and is bound as a
        // plain string.
        if (auto t = transport::ParseTime(s)) return db::Value(*t);
      }
      return db::Value(s);
    }
    // Arrays and objects are stored as their JSON text.
    default: return db::Value(v.dump());
  }
}

// qtable_ is quoted from the member table_, not from the parameter, which has already been moved
// from. This relies on table_ being declared before qtable_ in the class.
Database::Database(db::Dialect dialect, std::string table, std::vector<std::string> fields)
    : dialect_(dialect),
      table_(std::move(table)),
      qtable_(db::quote_ident(dialect, table_)),
      fields_(std::move(fields)) {}

// Returns exactly one value per entry of fields_, in the same order, with NULL for a field the
// event lacks. Create, CreateMany and Update build their placeholders from fields_, so a skipped
// entry would shift every later value into the wrong column.
std::vector<db::Value> Database::kept(const nlohmann::json& value) const {
  std::vector<db::Value> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) {
    auto it = value.is_object() ? value.find(f) : value.end();
    out.push_back(it == value.end() ? db::Value() : json_to_value(f, *it));
  }
  return out;
}

// Checks that the value is an object with an integer id, so callers may use find on it afterwards.
// The result always holds an int64, which CreateMany relies on when it dereferences get_if.
static Result<db::Value> value_id(const nlohmann::json& value) {
  if (!value.is_object()) return fail("event value is not a row object");
  auto it = value.find("id");
  if (it == value.end() || !it->is_number_integer()) return fail("event row has no integer id");
  return db::Value(it->get<int64_t>());
}

Result<bool> Database::Create(const Ctx& ctx, db::Conn& tx, const nlohmann::json& value) const {
  auto id = value_id(value);
  if (!id) return std::unexpected(id.error());
  auto n = tx.query_row(ctx, "SELECT count(*) AS n FROM " + qtable_ + " WHERE id = ?", {*id});
  if (!n) return std::unexpected(n.error());
  auto cnt = n->get<int64_t>("n");
  if (!cnt) return std::unexpected(cnt.error());
  // The id is already mirrored. False tells the executor to skip the create functions, and the
  // existing row is left as it is, even if its columns differ.
  if (*cnt > 0) return false;
  std::string cols, marks;
  for (const auto& f : fields_) {
    // The comma operator puts both appends under the one condition. Two fields give two quoted
    // names in cols and "?, ?" in marks.
    if (!cols.empty()) cols += ", ", marks += ", ";
    cols += db::quote_ident(dialect_, f);
    marks += "?";
  }
  auto r = tx.exec(ctx, "INSERT INTO " + qtable_ + " (" + cols + ") VALUES (" + marks + ")", kept(value));
  if (!r) return std::unexpected(r.error());
  return true;
}

// Unlike Create, this does not look for existing ids first: the database skips conflicting rows
// and returns the ids it did insert, which are then mapped back to positions in values.
Result<std::vector<size_t>> Database::CreateMany(const Ctx& ctx, db::Conn& tx,
                                                 const std::vector<const nlohmann::json*>& values) const {
  std::vector<size_t> inserted;
  if (dialect_ == db::Dialect::Mysql) {
    // Row by row: the server has no RETURNING for a skipped conflict.
    for (size_t i = 0; i < values.size(); ++i) {
      auto r = Create(ctx, tx, *values[i]);
      if (!r) return std::unexpected(r.error());
      if (*r) inserted.push_back(i);
    }
    return inserted;
  }
  std::string cols;
  for (const auto& f : fields_) {
    if (!cols.empty()) cols += ", ";
    cols += db::quote_ident(dialect_, f);
  }
  std::string row = "(";
  for (size_t i = 0; i < fields_.size(); ++i) row += i ? ", ?" : "?";
  row += ")";
  // Limits a statement to 30000 bound values. With 12 fields that is 2500 rows per statement. The
  // inner max avoids division by zero when there are no fields, and the outer one keeps the step
  // at 1 or more so that the loop advances.
  const size_t per_statement = std::max<size_t>(1, 30000 / std::max<size_t>(1, fields_.size()));
  std::unordered_map<int64_t, size_t> first_of;  // id -> position of its first value in this batch
  for (size_t from = 0; from < values.size(); from += per_statement) {
    size_t to = std::min(values.size(), from + per_statement);
    std::string sql = "INSERT INTO " + qtable_ + " (" + cols + ") VALUES ";
    db::Params params;
    params.reserve((to - from) * fields_.size());
    for (size_t i = from; i < to; ++i) {
      auto id = value_id(*values[i]);
      if (!id) return std::unexpected(id.error());
      // try_emplace keeps the earliest position when an id repeats. For ids 7, 8, 7 the map holds
      // 7 at 0 and 8 at 1, which matches the database: the first 7 is inserted and the second
      // conflicts.
      first_of.try_emplace(*id->get_if<int64_t>(), i);
      sql += i == from ? row : ", " + row;
      auto kv = kept(*values[i]);
      params.insert(params.end(), std::make_move_iterator(kv.begin()), std::make_move_iterator(kv.end()));
    }
    // RETURNING lists only rows that were inserted; those skipped by the conflict clause do not
    // appear.
    sql += " ON CONFLICT (id) DO NOTHING RETURNING id";
    auto rs = tx.query(ctx, sql, params);
    if (!rs) return std::unexpected(rs.error());
    for (const auto& r : rs->rows) {
      auto id = r.get<int64_t>("id");
      if (!id) return std::unexpected(id.error());
      inserted.push_back(first_of.at(*id));
    }
  }
  // Restores the order of values, since the returned ids need not come in that order. The create
  // functions then run in the order of the events.
  std::sort(inserted.begin(), inserted.end());
  return inserted;
}

// Never inserts: an id the mirror does not hold gives nullopt, just like an event that is not
// newer.
Result<std::optional<nlohmann::json>> Database::Update(const Ctx& ctx, db::Conn& tx,
                                                       const nlohmann::json& value) const {
  auto id = value_id(value);
  if (!id) return std::unexpected(id.error());
  auto ud = value.find("update_date");
  // Without a date the event cannot be ordered against the mirrored row, so it is treated as no
  // change.
  if (ud == value.end() || ud->is_null()) return std::optional<nlohmann::json>();
  db::Value date = json_to_value("update_date", *ud);
  // Reads the old row before it is overwritten, because the update functions receive it. The
  // comparison is strict, so an event with the same date as the mirror, such as a repeated
  // delivery, changes nothing.
  auto before = tx.query(ctx, "SELECT * FROM " + qtable_ + " WHERE id = ? and update_date < ?", {*id, date});
  if (!before || before->rows.empty()) return std::optional<nlohmann::json>();
  std::string set;
  for (const auto& f : fields_) {
    if (!set.empty()) set += ", ";
    set += db::quote_ident(dialect_, f) + " = ?";
  }
  // Parameters must follow the placeholders: first the SET values in field order, then id and date
  // for the WHERE clause. Three fields therefore give five parameters.
  auto params = kept(value);
  params.push_back(*id);
  params.push_back(date);
  auto r = tx.exec(ctx, "UPDATE " + qtable_ + " SET " + set + " WHERE id = ? and update_date < ?", params);
  if (!r) return std::unexpected(r.error());
  return std::optional<nlohmann::json>(producer::RowToJson(before->rows.front()));
}

// Counts first so that deleting an absent id gives false, and the delete functions are not run for
// a row that was not there.
Result<bool> Database::Delete(const Ctx& ctx, db::Conn& tx, int64_t id) const {
  auto n = tx.query_row(ctx, "SELECT count(*) AS n FROM " + qtable_ + " WHERE id = ?", {id});
  if (!n) return std::unexpected(n.error());
  auto cnt = n->get<int64_t>("n");
  if (!cnt) return std::unexpected(cnt.error());
  if (*cnt == 0) return false;
  auto r = tx.exec(ctx, "DELETE FROM " + qtable_ + " WHERE id = ?", {id});
  if (!r) return std::unexpected(r.error());
  return true;
}

Result<bool> Database::CheckZeroRows(const Ctx& ctx, db::Conn& c) const {
  auto n = c.query_row(ctx, "SELECT count(*) AS n FROM " + qtable_);
  if (!n) return std::unexpected(n.error());
  auto cnt = n->get<int64_t>("n");
  if (!cnt) return std::unexpected(cnt.error());
  return *cnt == 0;
}

// Loads an id and date for every mirrored row into memory. One unreadable value fails the whole
// call, so the producer is not sent a partial list.
Result<std::vector<transport::BaseEntity>> Database::GetExistEntities(const Ctx& ctx, db::Conn& c) const {
  auto rs = c.query(ctx, "SELECT id, update_date FROM " + qtable_);
  if (!rs) return std::unexpected(rs.error());
  std::vector<transport::BaseEntity> out;
  out.reserve(rs->rows.size());
  for (const auto& r : rs->rows) {
    auto id = r.get<int64_t>("id");
    if (!id) return std::unexpected(id.error());
    auto t = r.at("update_date");
    if (!t) return std::unexpected(t.error());
    // A row without a date is older than any: the producer answers it with its current row (or a delete).
    if (t->is_null()) {
      out.push_back({*id, tools::db::Time{}});
      continue;
    }
    auto tv = t->as_time();
    if (!tv) return std::unexpected(tv.error());
    out.push_back({*id, *tv});
  }
  return out;
}

void EventExecutor::log_error(const std::string& text) const {
  if (p_.AppLog) p_.AppLog->error(text);
  else transport::PrintLine(text);
}

// Stops at the first failing function and returns its status, which makes the surrounding
// transaction fail. Functions after it are not run.
Status EventExecutor::run_create_funcs(const Ctx& ctx, db::Conn& tx, const nlohmann::json& value) const {
  for (size_t i = 0; i < p_.CreateFuncs.size(); ++i) {
    if (auto s = p_.CreateFuncs[i](ctx, tx, value); !s) {
      log_error(fmt::format("Primary sync. additional on create func #{}. value:{}. error: {}", i, value.dump(),
                            s.error().what()));
      return s;
    }
  }
  return {};
}

Status EventExecutor::create(const Ctx& ctx, db::Conn& tx, const nlohmann::json& value) const {
  auto changed = db_.Create(ctx, tx, value);
  if (!changed) {
    log_error("Consumer. Error create" + changed.error().what());
    return fail(changed.error());
  }
  if (!*changed) return {};
  return run_create_funcs(ctx, tx, value);
}

// All rows are inserted before the first create function runs, so a function called for one value
// can already see the rows of later values in the same group.
Status EventExecutor::create_many(const Ctx& ctx, db::Conn& tx,
                                  const std::vector<const nlohmann::json*>& values) const {
  auto inserted = db_.CreateMany(ctx, tx, values);
  if (!inserted) {
    log_error("Consumer. Error create" + inserted.error().what());
    return fail(inserted.error());
  }
  // The positions index values, so each function gets the full event value, including fields the
  // mirror does not keep.
  for (size_t i : *inserted) KV_CHECK(run_create_funcs(ctx, tx, *values[i]));
  return {};
}

Status EventExecutor::update(const Ctx& ctx, db::Conn& tx, const nlohmann::json& value) const {
  auto before = db_.Update(ctx, tx, value);
  if (!before) {
    log_error("Consumer. Error update" + before.error().what());
    return fail(before.error());
  }
  if (!*before) return {};
  for (size_t i = 0; i < p_.UpdateFuncs.size(); ++i) {
    if (auto s = p_.UpdateFuncs[i](ctx, tx, value, **before); !s) {
      log_error(fmt::format("Consumer. additional on update func #{}.value:{}. error: {}", i, value.dump(),
                            s.error().what()));
      return s;
    }
  }
  return {};
}

// For a delete, the event value is the bare id rather than a row object.
Status EventExecutor::remove(const Ctx& ctx, db::Conn& tx, const nlohmann::json& value) const {
  if (!value.is_number_integer()) return fail("delete event value is not an id");
  int64_t id = value.get<int64_t>();
  auto changed = db_.Delete(ctx, tx, id);
  if (!changed) {
    log_error("Consumer. Error delete" + changed.error().what());
    return fail(changed.error());
  }
  if (!*changed) return {};
  for (size_t i = 0; i < p_.DeleteFuncs.size(); ++i) {
    if (auto s = p_.DeleteFuncs[i](ctx, tx, static_cast<uint64_t>(id)); !s) {
      log_error(fmt::format("Consumer. additional on delete func #{}. value:{}. error: {}", i, value.dump(),
                            s.error().what()));
      return s;
    }
  }
  return {};
}

// The epoch is accepted but not used here, as in the two methods below. Each only opens the
// transaction and calls the matching private step.
Status EventExecutor::CreateEventExec(const Ctx& ctx, const nlohmann::json& value, int64_t) const {
  return p_.DB->pool()->transaction(ctx, [&](db::Conn& tx) { return create(ctx, tx, value); });
}

Status EventExecutor::UpdateEventExec(const Ctx& ctx, const nlohmann::json& value, int64_t) const {
  return p_.DB->pool()->transaction(ctx, [&](db::Conn& tx) { return update(ctx, tx, value); });
}

Status EventExecutor::DeleteEventExec(const Ctx& ctx, const nlohmann::json& value, int64_t) const {
  return p_.DB->pool()->transaction(ctx, [&](db::Conn& tx) { return remove(ctx, tx, value); });
}

// Gathers neighbouring creates so that they can go into shared INSERT statements, without moving
// any of them past an update or delete. For create 1, create 2, update 1, create 3 it runs
// create_many for 1 and 2, then the update, then a single create for 3.
Status EventExecutor::ApplyBatch(const Ctx& ctx, const std::vector<Change>& changes) const {
  if (changes.empty()) return {};
  return p_.DB->pool()->transaction(ctx, [&](db::Conn& tx) -> Status {
    std::vector<const nlohmann::json*> creates;
    auto flush = [&]() -> Status {
      if (creates.empty()) return {};
      Status s = creates.size() == 1 ? create(ctx, tx, *creates.front()) : create_many(ctx, tx, creates);
      creates.clear();
      return s;
    };
    for (const auto& c : changes) {
      if (c.action == Action::Create) {
        // Stores a pointer to avoid copying the JSON. It stays valid because changes is not
        // modified and outlives the transaction call.
        creates.push_back(&c.value);
        continue;
      }
      // Pending creates must be written first, since this change may concern a row that is still
      // waiting among them.
      KV_CHECK(flush());
      KV_CHECK(c.action == Action::Update ? update(ctx, tx, c.value) : remove(ctx, tx, c.value));
    }
    // Writes the creates at the end of the list, which no later update or delete has flushed.
    return flush();
  });
}

}  // namespace tools::synchronizer::consumer
