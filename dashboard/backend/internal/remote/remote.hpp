#pragma once
// The dashboard's clients of other services, built on the toolkit's: the renderer (found through the
// gateway as "renderer"), the manager's sharing API and its file storage (both found as "manager"), each
// naming itself "dashboard" with the module secret where the peer checks it. The gateway and manager
// clients are built by the composition root.
//
//   auto renderer = NewRendererHTTPClient(http, gateway, log);
//   auto storage = NewStorageClient(gateway, cfg.http.shared_secret_key, log);
//
// A missing gateway client, HTTP client service (renderer and sharing clients) or log stops start-up
// with "is nil!".

#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/renderer-client/client.hpp"
#include "common/backend/tools/remote/sharer-client/client.hpp"

namespace dashboard::internal::remote {

inline constexpr const char* kModuleName = "dashboard";

::tools::remote::renderer_client::RendererHTTPClientPtr NewRendererHTTPClient(
    ::tools::remote::HTTPClientServicePtr http, ::tools::remote::gateway_client::InterfacePtr gateway,
    std::shared_ptr<::tools::logging::Logger> log);

::tools::remote::sharer_client::SharerHTTPClientPtr NewSharedHTTPClient(
    ::tools::remote::HTTPClientServicePtr http, ::tools::remote::gateway_client::InterfacePtr gateway,
    std::string shared_secret_key, std::shared_ptr<::tools::logging::Logger> log);

// The manager's file storage: namespaces "component" (unpacked), "svg" and "exported_data".
std::shared_ptr<::tools::remote::cloud_storage::Interface> NewStorageClient(
    ::tools::remote::gateway_client::InterfacePtr gateway, std::string shared_secret_key,
    std::shared_ptr<::tools::logging::Logger> log);

}  // namespace dashboard::internal::remote
