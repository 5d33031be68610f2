/*
 * Picks a payload form by the item's type, decodes the JSON payload into it and returns it as an
 * Acceptor. Decoding errors end here as nullptr, with a warning when a log is given, so they do
 * not reach the caller as exceptions.
 */
#include "dashboard/backend/internal/settings-item/settings_item.hpp"

#include <exception>

#include <nlohmann/json.hpp>

namespace dashboard::internal::settings_item {

using ::tools::json::from_json;

namespace {

template <class T>
std::unique_ptr<Acceptor> decode(const models::SettingsItem& item, const ::tools::logging::Logger* log,
                                 const char* form) {
  auto out = std::make_unique<T>();
  try {
    // An absent payload is parsed as the JSON text null, so the parse succeeds and from_json
    // settles the outcome.
    auto j = nlohmann::json::parse(item.payload.bytes().value_or("null"));
    from_json(j, *out);
  } catch (const std::exception& e) {
    if (log) log->warnf("Error during unmarshalling payload in {}: {}", form, e.what());
    return nullptr;
  }
  return out;
}

}  // namespace

std::unique_ptr<Acceptor> NewSchema(const models::SettingsItem* item, const ::tools::logging::Logger* log) {
  if (!item) return nullptr;
  if (item->type == "table") return decode<Table>(*item, log, "table");
  if (item->type == "filter") return decode<Filter>(*item, log, "filter");
  return nullptr;
}

}  // namespace dashboard::internal::settings_item
