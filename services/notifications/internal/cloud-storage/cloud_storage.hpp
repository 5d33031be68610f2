#pragma once
// The client of the manager's storage API: the manager's address from the gateway (looked up again
// when the manager stops answering), module headers on every request, up to three attempts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"

namespace services::notifications::internal::cloud_storage {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

// A cached URL made by a factory; one restore runs at a time, the others wait for its result.
class URLRestorer {
 public:
  using Factory = std::function<Result<std::string>(const Ctx&)>;
  // pause: the wait after a failed look-up (1 s unless a test shortens it).
  URLRestorer(Factory factory, std::shared_ptr<tools::logging::Logger> log,
              std::chrono::milliseconds pause = std::chrono::seconds(1));
  Result<std::string> GetURL(const Ctx& ctx);
  Status RestoreURL(const Ctx& ctx);

 private:
  Factory factory_;
  std::shared_ptr<tools::logging::Logger> log_;
  std::chrono::milliseconds pause_;
  std::shared_mutex url_m_;
  std::string url_;
  std::mutex restore_m_;
  std::condition_variable_any restore_cv_;
  bool restoring_ = false;
  std::uint64_t generation_ = 0;
};

struct RequestDelete {
  std::vector<std::string> paths;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status Delete(const Ctx& ctx, const RequestDelete& request) = 0;
};

struct Options {
  std::string module_secret;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds lookup_pause{1000};
  std::shared_ptr<tools::logging::Logger> log;
};

std::shared_ptr<Interface> NewStorageClient(tools::remote::gateway_client::InterfacePtr gateway, Options options);

}  // namespace services::notifications::internal::cloud_storage
