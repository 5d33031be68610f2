#pragma once
// Test support: an nginx of the test's own as the tile server, on free ports (http and https with a
// certificate made by openssl at start), with its files and configuration in a temporary folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/process/process.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace dashboard::api::http::client_api::tiles::testing {

using ::tools::platform::Ctx;

// nginx on two free ports: /echo answers with what it received, /tiles/ serves files; `extra_server` goes
// into the http block (further servers; @DIR@ stands for the folder, whose www/ is the root).
struct Nginx {
  explicit Nginx(std::string extra_server = "", int workers = 1)
      : http_port(::tools::testing::free_port()), https_port(::tools::testing::free_port()) {
    const auto d = dir.path();
    for (auto at = extra_server.find("@DIR@"); at != std::string::npos; at = extra_server.find("@DIR@"))
      extra_server.replace(at, 5, d.string());
    std::filesystem::create_directories(d / "www" / "tiles" / "3" / "4");
    std::ofstream(d / "www" / "tiles" / "3" / "4" / "2.png") << std::string(10 * 1024, 't');
    const std::string ssl = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout {0}/key.pem -out "
        "{0}/cert.pem >/dev/null 2>&1",
        d.string());
    if (std::system(ssl.c_str()) != 0) std::fprintf(stderr, "openssl failed\n");
    std::ofstream(d / "nginx.conf") << fmt::format(R"(daemon off; master_process {4}; worker_processes {5};
error_log {0}/error.log; pid {0}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log off; client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1}; listen 127.0.0.1:{2} ssl;
    ssl_certificate {0}/cert.pem; ssl_certificate_key {0}/key.pem;
    root {0}/www;
    location /echo {{
      default_type text/plain;
      add_header X-Tile yes; add_header Proxy-Authenticate "Basic realm=tiles";
      return 200 "m=$request_method uri=$request_uri host=$http_host cookie=$http_cookie auth=$http_authorization shared=$http_shared_hash xff=$http_x_forwarded_for keep=$http_x_keep drop=$http_x_drop ua=$http_user_agent end";
    }}
  }}
  {3}
}}
)",
                                                   d.string(), http_port, https_port, extra_server,
                                                   workers > 1 ? "on" : "off", workers);
    auto p = ::tools::process::Process::start(
        {.path = "nginx", .args = {"-c", (d / "nginx.conf").string(), "-p", d.string()}});
    if (p) proc = *p;
    // Ready once it answers.
    ::tools::http_client::Client c;
    for (int i = 0; i < 200; ++i) {
      auto r = c.get(Ctx(), fmt::format("http://127.0.0.1:{}/echo", http_port));
      if (r && r->status == 200) {
        ready = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "nginx did not start\n");
  }
  ::tools::testing::TempDir dir;
  int http_port, https_port;
  bool ready = false;
  std::shared_ptr<::tools::process::Process> proc;
};

}  // namespace dashboard::api::http::client_api::tiles::testing
