/*
 * Reads and writes string entries of a JSON object held by reference, so Set changes the caller's
 * headers directly.
 */
#include "common/backend/tools/rabbitmq/middlewares/headers_carrier.hpp"

namespace tools::rabbitmq::middlewares {

std::string HeadersCarrier::Get(const std::string& key) const {
  if (!h_.is_object()) return "";
  auto it = h_.find(key);
  if (it == h_.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
void HeadersCarrier::Set(const std::string& key, const std::string& value) {
  // A string key on a JSON array or text would throw, so a value that isn't an object is replaced,
  // losing its content.
  if (!h_.is_object()) h_ = nlohmann::json::object();
  h_[key] = value;
}
std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> out;
  if (!h_.is_object()) return out;
  for (auto it = h_.begin(); it != h_.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace tools::rabbitmq::middlewares
