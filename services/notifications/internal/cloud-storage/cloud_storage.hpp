#pragma once
// The storage client is the toolkit's (tools/remote/cloud-storage/); the notification service names
// itself "notifications" in its requests.

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"

namespace services::notifications::internal::cloud_storage {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::remote::cloud_storage::Interface;
using ::tools::remote::cloud_storage::RequestDelete;
using ::tools::remote::cloud_storage::RequestUploadStatic;
using ::tools::remote::cloud_storage::ResponseUploadStatic;
using ::tools::remote::cloud_storage::URLRestorer;

struct Options {
  std::string module_secret;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds lookup_pause{1000};
  // The service log (required: a client without one stops the process with "is nil!").
  std::shared_ptr<tools::logging::Logger> log;
};

std::shared_ptr<Interface> NewStorageClient(tools::remote::gateway_client::InterfacePtr gateway, Options options);

}  // namespace services::notifications::internal::cloud_storage
