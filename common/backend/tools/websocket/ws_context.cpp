/*
 * Looks up and extends a context's string-keyed values, copying the map instead of changing it.
 */
#include "common/backend/tools/websocket/ws_context.hpp"

namespace tools::websocket {

const std::any* WSContext::Value(std::string_view key) const {
  auto* v = ctx_.value<ContextValues>();
  if (!v) return nullptr;
  auto it = v->values.find(key);
  return it == v->values.end() ? nullptr : &it->second;
}

platform::Ctx WSContext::ctx_with_value(std::string key, std::any value) const {
  auto next = std::make_shared<ContextValues>();
  // Earlier contexts keep their own map; an equal key is replaced only in the copy.
  if (auto* v = ctx_.value<ContextValues>()) *next = *v;
  next->values[std::move(key)] = std::move(value);
  return ctx_.with_value(std::move(next));
}

}  // namespace tools::websocket
