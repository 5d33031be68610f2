#pragma once
// The payload schema of settings items: the payload forms a layer update acts on, each accepting a visitor.
//
//   auto acceptor = NewSchema(item, log);       // nullptr: no item, another type, or a payload not decoded
//   if (acceptor) KV_CHECK(acceptor->Accept(ctx, visitor, item.id));

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "dashboard/backend/internal/models/records.hpp"

namespace dashboard::internal::settings_item {

using ::tools::platform::Ctx;
using ::tools::platform::Status;
using ::tools::remote::manager_client::DataOption;

struct Table;
struct Filter;

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual Status VisitFilter(const Ctx& ctx, const Filter& filter, std::uint64_t settings_item_id) = 0;
  virtual Status VisitTable(const Ctx& ctx, const Table& table, std::uint64_t settings_item_id) = 0;
};

class Acceptor {
 public:
  virtual ~Acceptor() = default;
  virtual Status Accept(const Ctx& ctx, Visitor& v, std::uint64_t settings_item_id) const = 0;
};

// The payload of an item of type "table".
struct Table : Acceptor {
  std::string name;
  std::int64_t type = 0;
  DataOption data_option;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("type", type);
    v("dataOption", data_option);
  }
  Status Accept(const Ctx& ctx, Visitor& v, std::uint64_t id) const override { return v.VisitTable(ctx, *this, id); }
};

// The payload of an item of type "filter"; id names the manager's saved filter.
struct Filter : Acceptor {
  std::uint64_t id = 0;
  std::string key;
  std::string name;
  std::vector<std::string> value;
  std::string action;
  std::optional<bool> is_layer;
  std::string position;
  std::optional<bool> is_hidden;
  std::int64_t line_index = 0;
  std::optional<bool> is_disabled;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("key", key);
    v("name", name);
    v("value", value);
    v("action", action);
    v("is_layer", is_layer);
    v("position", position);
    v("is_hidden", is_hidden);
    v("lineIndex", line_index);
    v("is_disabled", is_disabled);
  }
  Status Accept(const Ctx& ctx, Visitor& v, std::uint64_t id) const override { return v.VisitFilter(ctx, *this, id); }
};

// The acceptor of the item's payload: a Table for type "table", a Filter for "filter"; nullptr for no
// item, any other type, or a payload that does not decode (logged at warning level on log, when given).
std::unique_ptr<Acceptor> NewSchema(const models::SettingsItem* item, const ::tools::logging::Logger* log);

}  // namespace dashboard::internal::settings_item
