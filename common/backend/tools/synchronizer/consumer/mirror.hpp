#pragma once
// The mirror table "<table>_read_only" and the application of change events to it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/synchronizer/consumer/params.hpp"
#include "common/backend/tools/synchronizer/transport/records.hpp"

namespace tools::synchronizer::consumer {

class Database {
 public:
  Database(tools::db::Dialect dialect, std::string table, std::vector<std::string> fields);
  // Inserts the kept fields (absent ones as NULL) unless the id is there; true when a row was inserted.
  Result<bool> Create(const Ctx& ctx, tools::db::Conn& tx, const nlohmann::json& value) const;
  // Create for many rows at once, in statements of a few hundred rows; the positions of the values that
  // were inserted (ids the mirror already held, or held twice in values, are skipped).
  Result<std::vector<size_t>> CreateMany(const Ctx& ctx, tools::db::Conn& tx,
                                         const std::vector<const nlohmann::json*>& values) const;
  // Updates the row when the mirror's is older; the row as it was before, or nullopt when nothing changed.
  Result<std::optional<nlohmann::json>> Update(const Ctx& ctx, tools::db::Conn& tx, const nlohmann::json& value) const;
  // True when rows were deleted.
  Result<bool> Delete(const Ctx& ctx, tools::db::Conn& tx, int64_t id) const;
  Result<bool> CheckZeroRows(const Ctx& ctx, tools::db::Conn& c) const;
  Result<std::vector<transport::BaseEntity>> GetExistEntities(const Ctx& ctx, tools::db::Conn& c) const;
  const std::string& table() const { return table_; }

 private:
  std::vector<tools::db::Value> kept(const nlohmann::json& value) const;
  tools::db::Dialect dialect_;
  std::string table_, qtable_;
  std::vector<std::string> fields_;
};

enum class Action { Create, Update, Delete };

struct Change {
  Action action;
  nlohmann::json value;
};

class EventExecutor {
 public:
  EventExecutor(const Params& p, const Database& db) : p_(p), db_(db) {}
  // Each in one transaction of its own: the mirror change and the extended functions of its kind.
  Status CreateEventExec(const Ctx& ctx, const nlohmann::json& value, int64_t epoch) const;
  Status UpdateEventExec(const Ctx& ctx, const nlohmann::json& value, int64_t epoch) const;
  Status DeleteEventExec(const Ctx& ctx, const nlohmann::json& value, int64_t epoch) const;
  // Several changes in one transaction, in order (resynchronisation answers); a failure rolls all back.
  Status ApplyBatch(const Ctx& ctx, const std::vector<Change>& changes) const;

 private:
  Status create(const Ctx& ctx, tools::db::Conn& tx, const nlohmann::json& value) const;
  Status create_many(const Ctx& ctx, tools::db::Conn& tx, const std::vector<const nlohmann::json*>& values) const;
  Status update(const Ctx& ctx, tools::db::Conn& tx, const nlohmann::json& value) const;
  Status remove(const Ctx& ctx, tools::db::Conn& tx, const nlohmann::json& value) const;
  Status run_create_funcs(const Ctx& ctx, tools::db::Conn& tx, const nlohmann::json& value) const;
  void log_error(const std::string& text) const;
  const Params& p_;
  const Database& db_;
};

}  // namespace tools::synchronizer::consumer
