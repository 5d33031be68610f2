/*
 * Hands each set of dependencies on to the matching toolkit factory, moving them so that the new
 * client takes over the caller's references. Each pointer goes through di::NotNil first, so a
 * missing one shows up while the clients are being built, not at the first request. Nothing is
 * kept here between calls.
 */
#include "dashboard/backend/internal/remote/remote.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::remote {

namespace di = ::tools::di;

::tools::remote::renderer_client::RendererHTTPClientPtr NewRendererHTTPClient(
    ::tools::remote::HTTPClientServicePtr http, ::tools::remote::gateway_client::InterfacePtr gateway,
    std::shared_ptr<::tools::logging::Logger> log) {
  return ::tools::remote::renderer_client::NewRendererHTTPClient(
      di::NotNil(std::move(http)), di::NotNil(std::move(gateway)), {.log = di::NotNil(std::move(log))});
}

::tools::remote::sharer_client::SharerHTTPClientPtr NewSharedHTTPClient(
    ::tools::remote::HTTPClientServicePtr http, ::tools::remote::gateway_client::InterfacePtr gateway,
    std::string shared_secret_key, std::shared_ptr<::tools::logging::Logger> log) {
  // Unlike the renderer client, this one is also given kModuleName and the secret. Only the
  // pointers are checked; the secret is passed on as it came.
  return ::tools::remote::sharer_client::NewSharedHTTPClient(
      di::NotNil(std::move(http)), di::NotNil(std::move(gateway)), kModuleName, std::move(shared_secret_key),
      {.log = di::NotNil(std::move(log))});
}

std::shared_ptr<::tools::remote::cloud_storage::Interface> NewStorageClient(
    ::tools::remote::gateway_client::InterfacePtr gateway, std::string shared_secret_key,
    std::shared_ptr<::tools::logging::Logger> log) {
  return ::tools::remote::cloud_storage::NewStorageClient(
      di::NotNil(std::move(gateway)),
      {.module_name = kModuleName, .module_secret = std::move(shared_secret_key), .log = di::NotNil(std::move(log))});
}

}  // namespace dashboard::internal::remote
