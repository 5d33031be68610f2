#pragma once

// The cache store's shared error values. Each is created once and compared by identity: is_error walks
// an error's wrap chain looking for the very payload of the shared value.

#include <memory>
#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace cache_connector::common {

using tools::platform::Error;

// Payload that marks a shared error value; its identity is the pointer.
class SharedErrorMark final : public tools::platform::ErrorPayload {
 public:
  explicit SharedErrorMark(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// Makes a new shared error value (call once, keep it in a function-local static).
Error make_shared_error(std::string message);

// True when err or any error it wraps is the shared value target.
bool is_error(const Error& err, const Error& target);

const Error& ErrDriverNotFound();    // "Driver not found"
const Error& ErrMethodNotSupport();  // "Method not support"
const Error& ErrMethodNotFound();    // "Method not found"
const Error& ErrTableNotFound();     // "Table not found"

}  // namespace cache_connector::common
