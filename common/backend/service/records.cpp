/*
 * Joins a service and a method with one dot: "CORE" and "PushData" give "CORE.PushData".
 */
#include "common/backend/service/records.hpp"

namespace service {

std::string method_name(std::string_view service, std::string_view method) {
  std::string s;
  s.reserve(service.size() + 1 + method.size());
  s.append(service);
  s.push_back('.');
  s.append(method);
  return s;
}

}  // namespace service
