#pragma once
// GET /api/health-check: says only that the process serves HTTP (no database, broker or peer is asked).

#include <string>

#include "common/backend/tools/http/context.hpp"

namespace tools::service_endpoints::health_check {

class Handler {
 public:
  explicit Handler(std::string version);
  // 200 {"version":"<build version>","success":1}; "1.0.0" when the version is empty.
  void Get(::tools::http::Context& c) const;

 private:
  std::string body_;
};

}  // namespace tools::service_endpoints::health_check
