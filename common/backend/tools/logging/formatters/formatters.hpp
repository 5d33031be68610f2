#pragma once
// The formatters of the system and audit logs:
//   Audit         the JSON object of the entry's fields only, keys in byte order, <>& escaped, "\n";
//   WithDatetime  sets "Datetime" (Unix milliseconds) when the entry has none, then formats with the inner;
//   WithTraceId   sets "traceId" from the entry's context (32 zeros without a span), then the inner.
// The decorating ones set their fields on the entry itself, so later hooks of the entry see them.

#include <functional>
#include <memory>

#include "common/backend/tools/logging/logger.hpp"

namespace tools::logging::formatters {

class Audit : public Formatter {
 public:
  Result<std::string> format(const Entry& e) override;
};

class WithDatetime : public Formatter {
 public:
  explicit WithDatetime(std::shared_ptr<Formatter> inner,
                        std::function<std::chrono::system_clock::time_point()> now = nullptr)
      : inner_(std::move(inner)), now_(std::move(now)) {}
  void decorate(Entry& e) override;
  Result<std::string> format(const Entry& e) override;
  Result<std::string> format_decorated(const Entry& e) override { return inner_->format_decorated(e); }
  bool formats_detached() const override { return inner_->formats_detached(); }

 private:
  std::shared_ptr<Formatter> inner_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

class WithTraceId : public Formatter {
 public:
  explicit WithTraceId(std::shared_ptr<Formatter> inner) : inner_(std::move(inner)) {}
  void decorate(Entry& e) override;
  Result<std::string> format(const Entry& e) override;
  Result<std::string> format_decorated(const Entry& e) override { return inner_->format_decorated(e); }
  bool formats_detached() const override { return inner_->formats_detached(); }

 private:
  std::shared_ptr<Formatter> inner_;
};

}  // namespace tools::logging::formatters
