#pragma once
// NotNil guards constructor arguments: a missing dependency is a wiring fault, so the process stops
// with the message "is nil!".
//
//   Handler::Handler(std::shared_ptr<UseCase> uc) : uc_(tools::di::NotNil(std::move(uc))) {}

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tools::di {

[[noreturn]] inline void abort_with(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

template <class T>
concept Nullable = std::is_pointer_v<std::remove_cvref_t<T>> || requires(const T& v) {
  { v == nullptr } -> std::convertible_to<bool>;
};

// Returns the value unchanged; a null pointer, shared_ptr, unique_ptr or empty function aborts.
template <Nullable T>
T&& NotNil(T&& value) {
  if (value == nullptr) abort_with("is nil!");
  return std::forward<T>(value);
}

}  // namespace tools::di
