#pragma once
// The visitor a layer update runs over the payloads of the items it wrote: a filter item gets its link to
// the saved filter it shows (entity_settings_item, entity type "filter"); a table item needs nothing.

#include <cstdint>

#include "common/backend/db-connector/tx/db_handle.hpp"
#include "dashboard/backend/internal/settings-item/settings_item.hpp"

namespace dashboard::internal::settings_item::visitor {

class onCreate final : public Visitor {
 public:
  // Writes through tx (the layer update's handle).
  explicit onCreate(::db_connector::tx::DB tx) : Tx(std::move(tx)) {}
  // "visitor onCreate VisitFilter Create failed" wrapping the database error.
  Status VisitFilter(const Ctx& ctx, const Filter& filter, std::uint64_t settings_item_id) override;
  Status VisitTable(const Ctx&, const Table&, std::uint64_t) override { return {}; }

  ::db_connector::tx::DB Tx;
};

}  // namespace dashboard::internal::settings_item::visitor
