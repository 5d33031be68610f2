/*
 * Writes the row that links a settings item to the filter its payload names, through the handle in
 * Tx; a failed insert returns its error wrapped.
 */
#include "dashboard/backend/internal/settings-item/visitor/visitor.hpp"

namespace dashboard::internal::settings_item::visitor {

Status onCreate::VisitFilter(const Ctx& ctx, const Filter& filter, std::uint64_t settings_item_id) {
  auto r = Tx.exec(ctx, "INSERT INTO entity_settings_item (entity_type, entity_id, settings_item_id) VALUES (?, ?, ?)",
                   {"filter", filter.id, settings_item_id});
  if (!r) return std::unexpected(r.error().wrap("visitor onCreate VisitFilter Create failed"));
  return {};
}

}  // namespace dashboard::internal::settings_item::visitor
