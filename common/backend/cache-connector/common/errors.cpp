#include "common/backend/cache-connector/common/errors.hpp"

namespace cache_connector::common {

Error make_shared_error(std::string message) {
  auto mark = std::make_shared<const SharedErrorMark>(message);
  return Error(std::move(message), std::move(mark));
}

bool is_error(const Error& err, const Error& target) {
  const auto* mark = target.payload();
  if (mark == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->payload() == mark) return true;
  }
  return false;
}

const Error& ErrDriverNotFound() {
  static const Error e = make_shared_error("Driver not found");
  return e;
}
const Error& ErrMethodNotSupport() {
  static const Error e = make_shared_error("Method not support");
  return e;
}
const Error& ErrMethodNotFound() {
  static const Error e = make_shared_error("Method not found");
  return e;
}
const Error& ErrTableNotFound() {
  static const Error e = make_shared_error("Table not found");
  return e;
}

}  // namespace cache_connector::common
