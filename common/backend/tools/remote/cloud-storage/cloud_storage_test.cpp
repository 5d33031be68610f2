// The storage client as the dashboard uses it, against a stand-in of the manager's storage API found
// through a stand-in gateway: uploads streamed from files, refused uploads, an unreachable manager and
// static files.
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace tools::remote::cloud_storage {
namespace {

namespace gwt = tools::remote::gateway_client::testing;
using tools::platform::Ctx;

// POST storage: 413 for the namespace "too_large", else the stored paths as the manager answers them
// (row and zip when unpacked, row only otherwise). GET static/*: 404 for missing.svg.
struct Manager : gwt::NotingPeer {
  Manager() {
    e.POST("/api/v1/storage", [this](tools::http::Context& c) {
      auto form = c.form();
      if (!form) return c.text(400, form.error().what());
      const auto* f = (*form)->file("file");
      const std::string ns((*form)->value("namespace")), unzip((*form)->value("unzip"));
      note(fmt::format("{} {} {} {} {}", c.header("Module-Name"), f ? f->filename : "", f ? f->data.size() : 0, ns,
                       unzip));
      if (ns == "too_large") return c.text(413, "file too large");
      if (unzip == "true") return c.json(200, {{"row", ns + "/x"}, {"zip", ns + "/x.zip"}});
      c.json(200, {{"row", ns + "/" + (f ? f->filename : "")}});
    });
    e.GET("/api/v1/static/*filepath", [](tools::http::Context& c) {
      if (c.param("filepath") == "/missing.svg") return c.text(404, "no such file");
      c.text(200, "<svg/>");
    });
    serve();
  }
};

struct Storage : ::testing::Test {
  Manager manager;
  gwt::FakeGateway gateway;
  gwt::MemoryLog log;
  tools::testing::TempDir dir;
  std::shared_ptr<Interface> client = [this] {
    gateway.set("manager", manager.s->url(""));
    return NewStorageClient(gwt::TestGatewayClient(gateway, gwt::TestHTTP(), log.logger),
                            {.module_name = "dashboard",
                             .module_secret = "s",
                             .lookup_pause = std::chrono::milliseconds(10),
                             .log = log.logger});
  }();
  std::string file(const std::string& name, std::size_t size) {
    auto p = (dir.path() / name).string();
    std::ofstream(p, std::ios::binary) << std::string(size, 'z');
    return p;
  }
};

TEST_F(Storage, UploadsFromTheFileAndReadsTheStoredPaths) {
  struct Case {
    std::string ns;
    bool unzip;
    std::string row, zip;
  } cases[] = {{"component", true, "component/x", "component/x.zip"}, {"svg", false, "svg/a.bin", ""}};
  const auto path = file("a.bin", 300'000);
  for (const auto& c : cases) {
    manager.clear();
    auto r = client->UploadStatic(Ctx(), {.Path = path, .Filename = "a.bin", .Namespace = c.ns, .Unzip = c.unzip});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->row, c.row);
    EXPECT_EQ(r->zip, c.zip);
    EXPECT_EQ(manager.taken(),
              std::vector<std::string>{"dashboard a.bin 300000 " + c.ns + (c.unzip ? " true" : " false")});
  }
  // A stream is sent the same way; an empty one too.
  for (std::string content : {std::string("abc"), std::string()}) {
    manager.clear();
    std::istringstream in(content);
    auto r = client->UploadStatic(Ctx(), {.File = &in, .Filename = "s.svg", .Namespace = "svg"});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(manager.taken(), std::vector<std::string>{fmt::format("dashboard s.svg {} svg false", content.size())});
  }
}

TEST_F(Storage, RefusedUploadIsAnErrorWithItsAnswerAndIsNotRetried) {
  auto r = client->UploadStatic(Ctx(), {.Path = file("big.zip", 10), .Filename = "big.zip", .Namespace = "too_large"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), std::string("cloud_storage client UploadStatic response error 413 Payload Too Large: "
                                          "file too large"));
  EXPECT_EQ(manager.taken().size(), 1u);
  // A file that is not there fails before anything is sent.
  manager.clear();
  auto missing = client->UploadStatic(Ctx(), {.Path = (dir.path() / "none").string(), .Namespace = "svg"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(manager.taken().empty());
}

TEST_F(Storage, UnreachableManagerIsBadGatewayAfterThreeAttempts) {
  gateway.set("manager", gwt::ClosedAddress());
  auto r = client->UploadStatic(Ctx(), {.Path = file("a.zip", 10), .Filename = "a.zip", .Namespace = "svg"});
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.error().what()).find("bad gateway"), std::string::npos) << r.error().what();
  // The first look-up, then one after each failed attempt.
  EXPECT_EQ(gateway.lookups("manager"), 4);
}

TEST_F(Storage, StaticFileOnlyFromA200Answer) {
  auto ok = client->GetStaticFile(Ctx(), "svg/a.svg");
  ASSERT_TRUE(ok) << ok.error().what();
  std::stringstream ss;
  ss << (*ok)->rdbuf();
  EXPECT_EQ(ss.str(), "<svg/>");
  auto missing = client->GetStaticFile(Ctx(), "missing.svg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(),
            std::string("cloud_storage client GetStaticFile response error 404 Not Found: no such file"));
}

}  // namespace
}  // namespace tools::remote::cloud_storage
