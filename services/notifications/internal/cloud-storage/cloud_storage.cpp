/*
 * Builds the toolkit's storage client with this service's module name and upload error text.
 * Options arrives by value, so its secret and logger are moved on while the durations are copied;
 * the gateway pointer is moved as well.
 */
#include "services/notifications/internal/cloud-storage/cloud_storage.hpp"

namespace services::notifications::internal::cloud_storage {

std::shared_ptr<Interface> NewStorageClient(tools::remote::gateway_client::InterfacePtr gateway, Options o) {
  return ::tools::remote::cloud_storage::NewStorageClient(
      std::move(gateway), {.module_name = "notifications",
                           .module_secret = std::move(o.module_secret),
                           .upload_error = "cloud-storage UploadStaticZip response error",
                           .connect_timeout = o.connect_timeout,
                           .request_timeout = o.request_timeout,
                           .lookup_pause = o.lookup_pause,
                           .log = std::move(o.log)});
}

}  // namespace services::notifications::internal::cloud_storage
