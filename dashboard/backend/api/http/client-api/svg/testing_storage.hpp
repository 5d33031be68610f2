#pragma once
// The manager's storage API for tests, found through a stand-in gateway: files kept under a folder as the
// manager keeps them ("<namespace>/<nanoseconds><extension of the sent name>"), deletions removing each
// path in turn until the first that does not exist, and every request noted.
//
//   testing::StorageFake storage;                     // storage.client(): the dashboard's storage client
//   auto stored = storage.stored();                   // {"svg/1735..."}

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace dashboard::api::http::testing {

namespace gwt = ::tools::remote::gateway_client::testing;

struct StorageFake : gwt::NotingPeer {
  StorageFake() {
    e.POST("/api/v1/storage", [this](::tools::http::Context& c) {
      auto form = c.form();
      if (!form) return c.text(400, form.error().what());
      const auto* f = (*form)->file("file");
      const std::string ns((*form)->value("namespace"));
      if (!f || c.header("Module-Token") != "module-secret") return c.text(400, "bad request");
      std::string ext = std::filesystem::path(f->filename).extension().string();
      std::string rel = ns + "/" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + ext;
      std::filesystem::create_directories(root.path() / ns);
      auto bytes = f->bytes();
      std::ofstream(root.path() / rel, std::ios::binary) << (bytes ? *bytes : "");
      note("POST " + rel);
      c.json(200, {{"row", rel}, {"zip", nullptr}});
    });
    e.DELETE("/api/v1/storage", [this](::tools::http::Context& c) {
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      if (!body.is_object() || !body["paths"].is_array()) return c.text(400, "bad request");
      // The request is noted before any file goes, so a test that waits for a file to go sees its request.
      std::string line = "DELETE";
      for (const auto& p : body["paths"]) line += " " + p.get<std::string>();
      note(line);
      for (const auto& p : body["paths"]) {
        auto full = root.path() / p.get<std::string>();
        if (!std::filesystem::exists(full)) break;
        std::filesystem::remove_all(full);
      }
      c.status(200);
    });
    serve();
    gateway.set("manager", s->url(""));
  }
  std::shared_ptr<::tools::remote::cloud_storage::Interface> client() {
    return ::tools::remote::cloud_storage::NewStorageClient(
        gwt::TestGatewayClient(gateway, gwt::TestHTTP(), log.logger), {.module_name = "dashboard",
                                                                       .module_secret = "module-secret",
                                                                       .lookup_pause = std::chrono::milliseconds(10),
                                                                       .log = log.logger});
  }
  // The stored files, relative to the storage root.
  std::set<std::string> stored() const { return ::tools::testing::files_under(root.path()); }

  ::tools::testing::TempDir root;
  gwt::FakeGateway gateway;
  gwt::MemoryLog log;
};

}  // namespace dashboard::api::http::testing
