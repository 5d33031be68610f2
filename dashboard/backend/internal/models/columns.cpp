/*
 * Moves values between JSON columns and the types that hold them. Reading first picks out the
 * column's text by its stored type, refusing other kinds, then parses it and replaces the target.
 * Writing dumps the value to bytes. The readers share two helpers and differ in whether they
 * accept text and in what JSON null becomes.
 */
#include "dashboard/backend/internal/models/columns.hpp"

#include <type_traits>

namespace dashboard::internal::models {
namespace {

using ::tools::platform::Error;
using ::tools::platform::Status;

// The text a column value holds: bytes always, text where the column allows it; nullptr otherwise.
const std::string* held(const ::tools::db::Value& value, bool text_ok) {
  // The pointer leads into value, so it must not be used after value is gone.
  if (auto* b = value.get_if<::tools::db::Bytes>()) return &b->data;
  if (text_ok) return value.get_if<std::string>();
  return nullptr;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// JSON null gives an empty optional.
template <class T>
Status decode(const std::string& text, const char* type, T& out) {
  // Both parse and get can throw; out is assigned only after they succeed, so a failed read keeps
  // its earlier content.
  try {
    auto j = nlohmann::json::parse(text);
    if constexpr (is_optional<T>::value) {
      if (j.is_null()) {
        out.reset();
      } else {
        out = j.get<typename T::value_type>();
      }
    } else {
      out = j.get<T>();
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(std::string(e.what())).wrap(std::string("models ") + type + " Scan Unmarshal failed"));
  }
  return {};
}

template <class T>
::tools::db::Value encode(const T& value) {
  // ordered_json keeps the keys in the order visit lists them; plain json would sort them by name.
  nlohmann::ordered_json j = value;
  return ::tools::db::Value(::tools::db::Bytes{j.dump()});
}

}  // namespace

Status DataOptions::from_db(const ::tools::db::Value& value) {
  const std::string* text = held(value, false);
  if (!text) return std::unexpected(Error("failed to unmarshal data_options field"));
  return decode(*text, "DataOptions", items);
}

::tools::db::Value DataOptions::to_db() const {
  // An absent list becomes the JSON text null, which from_db reads back as absent, while an empty
  // list stays [].
  if (!items) return ::tools::db::Value(::tools::db::Bytes{"null"});
  return encode(*items);
}

Status component_config_from_db(const ::tools::db::Value& value, ComponentConfig& out) {
  const std::string* text = held(value, false);
  if (!text) return std::unexpected(Error("failed to unmarshal settings"));
  return decode(*text, "ComponentConfig", out);
}

::tools::db::Value component_config_to_db(const ComponentConfig& config) { return encode(config); }

Status SettingsDisplayBindingPayload::from_db(const ::tools::db::Value& value) {
  const std::string* text = held(value, false);
  if (!text)
    return std::unexpected(Error("SettingsDisplayBinding SettingsDisplayBindingPayload: unexpected data type"));
  // Replaces the whole object: a member missing from the text takes its default, not the value
  // held before.
  return decode(*text, "SettingsDisplayBindingPayload", *this);
}

::tools::db::Value SettingsDisplayBindingPayload::to_db() const { return encode(*this); }

Status FilterDatasetFilters::from_db(const ::tools::db::Value& value) {
  const std::string* text = held(value, true);
  if (!text) return std::unexpected(Error("Failed to unmarshal FilterDatasetFilters value:" + value.to_text()));
  // The optional lets JSON null through; it ends as an empty list, so null is read but [] is
  // written back.
  std::optional<std::vector<DatasetFilter>> list;
  if (auto st = decode(*text, "FilterDatasetFilters", list); !st) return st;
  items = list.value_or(std::vector<DatasetFilter>{});
  return {};
}

::tools::db::Value FilterDatasetFilters::to_db() const { return encode(items); }

}  // namespace dashboard::internal::models
