// The storage client against a stand-in of the manager's storage API, found through a stand-in gateway.
#include "services/notifications/internal/cloud-storage/cloud_storage.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/backend/tools/http/form.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"

namespace services::notifications::internal::cloud_storage {
namespace {

namespace gwt = tools::remote::gateway_client::testing;
using tools::platform::Ctx;

struct Upload {
  std::string module_name, module_token, filename, data, ns, unzip;
};

// The manager: POST storage notes the form and answers what the test set; GET static/* answers the raw
// path it was asked for.
struct Manager : gwt::NotingPeer {
  // Both routes are registered before serve() is called. The upload handler captures this and
  // shares status, answer and uploads with the test's own code, hence the lock on mu.
  Manager() {
    e.POST("/api/v1/storage", [this](tools::http::Context& c) {
      auto form = c.form();
      if (!form) return c.text(400, form.error().what());
      // A form without a file part is noted with an empty filename and empty data, so the
      // assertions show what was lacking.
      const auto* f = (*form)->file("file");
      std::lock_guard lk(mu);
      uploads.push_back({std::string(c.header("Module-Name")), std::string(c.header("Module-Token")),
                         f ? f->filename : "", f ? f->data : "", std::string((*form)->value("namespace")),
                         std::string((*form)->value("unzip"))});
      c.data(status, "application/json", answer);
    });
    // The parameter keeps its leading slash, hence "/missing.css". Answering with the raw path
    // shows the test how the client encoded it.
    e.GET("/api/v1/static/*filepath", [](tools::http::Context& c) {
      c.text(c.param("filepath") == "/missing.css" ? 404 : 200, "static " + c.request().raw_path);
    });
    serve();
  }
  int status = 200;  // status, answer and uploads under mu
  std::string answer;
  std::vector<Upload> uploads;
};

// The member order matters: client comes last because its initializer uses manager, gateway and
// log, and it is therefore destroyed before them.
struct StorageClient : ::testing::Test {
  Manager manager;
  gwt::FakeGateway gateway;
  gwt::MemoryLog log;
  std::shared_ptr<Interface> client = [this] {
    // The manager's address has to be in the gateway before a request, since the client finds the
    // manager there. The pause of 20 ms replaces the default of 1000 ms to keep the tests quick.
    gateway.set("manager", manager.s->url(""));
    return NewStorageClient(
        gwt::TestGatewayClient(gateway, gwt::TestHTTP(), log.logger),
        {.module_secret = "module-secret", .lookup_pause = std::chrono::milliseconds(20), .log = log.logger});
  }();
};

TEST_F(StorageClient, UploadStaticSendsTheFormAndReadsTheAnswer) {
  struct Case {
    int status;
    std::string answer;
    bool unzip;
    std::string error;  // empty: success
  } cases[] = {
      {200, R"({"row":"themes/t1","zip":"themes/t1.zip"})", true, ""},
      {200, R"({"zip":"themes/t1.zip"})", false, ""},
      {400, "namespace not allowed", true,
       "cloud-storage UploadStaticZip response error 400 Bad Request: namespace not allowed"},
      {200, "not json", false, "cloud_storage client UploadStatic Unmarshal failed"},
      {200, R"({"row":5})", false, "cloud_storage client UploadStatic Unmarshal failed"},
  };
  for (const auto& c : cases) {
    {
      // The lock ends with this block: the upload handler takes the same mutex, so holding it
      // through UploadStatic would keep the answer from coming.
      std::lock_guard lk(manager.mu);
      manager.status = c.status;
      manager.answer = c.answer;
    }
    // Reading uses the stream up, so each case gets its own. The length 14 (4 + 1 + 9 bytes) keeps
    // what follows the embedded zero, where a plain C string would end.
    std::istringstream file(std::string("PK\x03\x04\0zip bytes", 14));
    auto r =
        client->UploadStatic(Ctx(), {.File = &file, .Filename = "t1.zip", .Namespace = "themes", .Unzip = c.unzip});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().what();
      // A key the answer lacks is expected as an empty string: the second case has no "row", so
      // r->row must be "".
      auto want = nlohmann::json::parse(c.answer);
      EXPECT_EQ(r->row, want.value("row", ""));
      EXPECT_EQ(r->zip, want.value("zip", ""));
    } else {
      ASSERT_FALSE(r.has_value()) << c.answer;
      EXPECT_NE(std::string(r.error().what()).find(c.error), std::string::npos) << r.error().what();
    }
    // The noted request is checked for the failing cases too, since there the answer is at fault
    // and the upload itself must still be complete.
    std::lock_guard lk(manager.mu);
    ASSERT_FALSE(manager.uploads.empty());
    const auto& u = manager.uploads.back();
    EXPECT_EQ(u.module_name, "notifications");
    EXPECT_EQ(u.module_token, "module-secret");
    EXPECT_EQ(u.filename, "t1.zip");
    EXPECT_EQ(u.data, std::string("PK\x03\x04\0zip bytes", 14));
    EXPECT_EQ(u.ns, "themes");
    EXPECT_EQ(u.unzip, c.unzip ? "true" : "false");
  }
  // Nothing to read: nothing is sent.
  auto none = client->UploadStatic(Ctx(), {.Filename = "t1.zip", .Namespace = "themes"});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(std::string(none.error().what()).find("UploadStatic Copy failed"), std::string::npos);
  std::lock_guard lk(manager.mu);
  // Five uploads for five cases: a refused or unreadable answer leads to no second upload, and the
  // call without a File adds none.
  EXPECT_EQ(manager.uploads.size(), std::size(cases));
}

TEST_F(StorageClient, GetStaticFileAnswersTheBodyOfPathsUnderStatic) {
  // Folds success and failure into one string, so that a single comparison covers either outcome.
  auto body = [&](const std::string& path) -> std::string {
    auto r = client->GetStaticFile(Ctx(), path);
    if (!r) return "error: " + std::string(r.error().what());
    std::stringstream ss;
    ss << (*r)->rdbuf();
    return ss.str();
  };
  EXPECT_EQ(body("themes/dark/app.css"), "static /api/v1/static/themes/dark/app.css");
  // The leading and the doubled slash collapse. The ? and # are encoded because they would
  // otherwise start a query or a fragment and cut the path short.
  EXPECT_EQ(body("/themes//a b?#.css"), "static /api/v1/static/themes/a%20b%3F%23.css");
  // Any status but 200 is an error with the status line and the body.
  EXPECT_EQ(
      body("missing.css"),
      "error: cloud_storage client GetStaticFile response error 404 Not Found: static /api/v1/static/missing.css");
  // Dot segments could lead out of static/, as "themes/../../x" does, and "" or "/" names no file,
  // so all of these must fail.
  for (const char* bad : {"../api/v1/storage", "themes/../../x", "./a.css", "", "/"}) {
    EXPECT_NE(body(bad).find("error: cloud_storage client GetStaticFile"), std::string::npos) << bad;
  }
  // The length 3 keeps the zero byte in the path; as a C string it would end after "a".
  EXPECT_NE(body(std::string("a\0b", 3)).find("error: cloud_storage client GetStaticFile"), std::string::npos);
}

}  // namespace
}  // namespace services::notifications::internal::cloud_storage
