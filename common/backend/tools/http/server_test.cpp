// Server limits, forms, files, client addresses, time-outs and the ordered shut-down.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/http/client_ip.hpp"
#include "common/backend/tools/http/test_server.hpp"

namespace tools::http {
namespace {

using testing::TestServer;
// Default context handed to the client calls of every test here, some of them made from std::async
// threads.
const platform::Ctx kCtx;

using testing::raw_exchange;

// The limits are set to a few kilobytes at most, so short requests can cross them. The handler
// answers with the size it received, which tells a body read whole from one cut short.
TEST(Server, HeaderAndBodyLimits) {
  Engine e;
  e.POST("/echo", [](Context& c) { c.text(200, std::to_string(c.body().size())); });
  ServerSettings s;
  s.max_header_bytes = 2048;
  s.max_body_bytes = 1000;
  TestServer ts(e, s);
  auto client = testing::no_redirect_client();

  // Exactly max_body_bytes: the limit is inclusive, so 1000 bytes pass.
  auto ok = client.send(kCtx, "POST", ts.url("/echo"), std::string(1000, 'a'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "1000");

  // One byte more is refused, yet the client must still receive a readable 413 and not merely a
  // broken connection.
  auto big = client.send(kCtx, "POST", ts.url("/echo"), std::string(1001, 'a'), "text/plain");
  ASSERT_TRUE(big) << big.error().what();
  EXPECT_EQ(big->status, 413);

  // A chunked body over the limit (no Content-Length to refuse it up front).
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 0x1f4 is 500, so two chunks reach exactly 1000 bytes and still fit; the third brings the total
  // to 1500 and has to trigger the refusal while the body is being read.
  for (int i = 0; i < 3; ++i) chunked += "1f4\r\n" + std::string(500, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_TRUE(raw_exchange(ts.server.port(), chunked).starts_with("HTTP/1.1 413")) << "chunked";

  // The 4000-byte value alone exceeds the 2048 bytes allowed for the header. /echo is registered
  // for POST only, so a 431 to this GET also shows that the header limit decides before routing
  // does.
  auto huge_header = client.get(kCtx, ts.url("/echo"), {{"X-Big", std::string(4000, 'h')}});
  ASSERT_TRUE(huge_header);
  EXPECT_EQ(huge_header->status, 431);

  // Neither a request line without target and version nor a path with an invalid percent escape
  // can be routed; both get 400.
  EXPECT_TRUE(raw_exchange(ts.server.port(), "BROKEN\r\n\r\n").starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(raw_exchange(ts.server.port(), "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 400"));
}

// Each route reads bodies up to its own limit, within the server's, found by the decoded path. The limit
// holds for a body sent with its header in one piece, for a chunked one, and before 100 Continue; a
// refused body never reaches the handler.
TEST(Server, BodyLimitsPerRoute) {
  Engine e;
  // Atomic because the handlers count on the server's threads while the test reads the total from
  // its own.
  std::atomic<int> ran{0};
  auto echo = [&ran](Context& c) {
    ++ran;
    c.text(200, std::to_string(c.body().size()));
  };
  e.body_limit(100);  // the routes registered below, and paths no route matches
  e.POST("/json", echo);
  // The limit set on the route replaces the 100 inherited from the engine: 5000 bytes pass here
  // although /json stops at 100.
  e.POST("/upload", echo).body_limit(5000);
  e.POST("/beyond", echo).body_limit(50000);  // the server's limit still holds
  ServerSettings s;
  s.max_body_bytes = 10000;
  TestServer ts(e, s);

  // Content-Length and body are built from the same n, so each request is well formed and its size
  // is the only thing that can get it refused.
  auto post = [](std::string_view path, std::size_t n) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", path, n,
                       std::string(n, 'a'));
  };
  std::string chunked = "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 0x28 is 40: two chunks make 80 bytes and fit the limit of 100, the third makes 120.
  for (int i = 0; i < 3; ++i) chunked += "28\r\n" + std::string(40, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // its start
  };
  // The limits are tried at the exact boundary and one byte past it. /js%6fn decodes to /json. For
  // /beyond the smaller of 50000 and the server's 10000 counts, so 10001 bytes are refused. For
  // /none the engine's 100 applies: 10 bytes get as far as the 404, while 101 are refused before
  // the missing route matters.
  const Case cases[] = {
      {"JSON route at its limit", post("/json", 100), "HTTP/1.1 200"},
      {"JSON route over it", post("/json", 101), "HTTP/1.1 413"},
      {"encoded path of the JSON route", post("/js%6fn", 101), "HTTP/1.1 413"},
      {"chunked over the limit", chunked, "HTTP/1.1 413"},
      {"100-continue over the limit",
       "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 413"},
      {"upload route at its limit", post("/upload", 5000), "HTTP/1.1 200"},
      {"upload route over it", post("/upload", 5001), "HTTP/1.1 413"},
      {"route limit above the server's", post("/beyond", 10001), "HTTP/1.1 413"},
      {"no route, small body", post("/none", 10), "HTTP/1.1 404"},
      {"no route, body over the engine's limit", post("/none", 101), "HTTP/1.1 413"},
  };
  // Expected handler runs, counted from the table: only the two 200 cases (/json with 100 bytes,
  // /upload with 5000) may reach echo, so ran must end at 2.
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = raw_exchange(ts.server.port(), c.request);
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
    if (c.answer == "HTTP/1.1 200") ++runs;
  }
  EXPECT_EQ(ran.load(), runs);
}

// Steps before the body: they see the header only; a refusal is answered at once, with its headers, the
// body never read (here it never comes at all, 1 GiB declared) and the handler not run; a pass lets the
// body in (100 Continue for a client that waits for it) and the whole chain runs, checks included.
TEST(Server, BeforeBodyStepsRefuseUnreadOrLetTheBodyIn) {
  Engine e;
  std::atomic<int> ran{0}, checked{0};
  // One check serves both as the step before the body and as the first link of the route's chain,
  // so checked counts both uses. A missing or wrong key sets a header and then aborts; the first
  // case below looks for that header in the 401.
  auto check = [&checked](Context& c) {
    ++checked;
    if (c.header("X-Key") != "k") {
      c.set_header("WWW-Authenticate", "Bearer");
      c.abort_with_json(401, {{"message", "who are you"}});
    }
  };
  // The check stays in the handler chain as well, because a request without a body skips the
  // separate step and would otherwise go unchecked.
  e.PUT("/upload/:name", {check,
                          [&ran](Context& c) {
                            ++ran;
                            c.text(200, std::string(c.param("name")) + " " + std::to_string(c.body().size()));
                          }})
      .before_body({[check](Context& c) {
        // Zero is expected even when the header declares 1 GiB: the step runs before any body byte
        // is available to it.
        EXPECT_EQ(c.body_size(), 0u) << "a check before the body sees none";
        check(c);
      }});
  TestServer ts(e);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // its start
    std::string holds;
  };
  // 3 << 20 is 3145728, the number written out in the "passed" request and its expected answer;
  // change all three together.
  const std::string big(3 << 20, 'u');  // past the in-memory bound: kept in a file
  // clang-format off
  const Case cases[] = {
      {"refused, the body never sent",
       "PUT /upload/a HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", "HTTP/1.1 401",
       "WWW-Authenticate: Bearer"},
      {"refused, waiting for 100 Continue",
       "PUT /upload/a HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 401", R"({"message":"who are you"})"},
      {"passed",
       "PUT /upload/b HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 3145728\r\nConnection: close\r\n\r\n" + big,
       "HTTP/1.1 200", "b 3145728"},
      {"passed after 100 Continue",
       "PUT /upload/c HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
       "Connection: close\r\n\r\nok", "HTTP/1.1 100 Continue", "c 2"},
      {"no body: no separate check",
       "PUT /upload/d HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", "d 0"},
  };
  // clang-format on
  int checks = 0, runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = raw_exchange(ts.server.port(), c.request);
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 300);
    // The text is searched for anywhere in what came back, header or body. In the 100 Continue
    // case the exchange starts with the interim answer, and "c 2" is found in the final one behind
    // it.
    EXPECT_NE(got.find(c.holds), std::string::npos) << got.substr(0, 300);
    const bool refused = c.answer == std::string("HTTP/1.1 401");
    const bool has_body = c.holds != "d 0";
    // A refused request is checked once, before its body. A passing one with a body is checked
    // twice, before the body and again in the chain. The one with no body, recognised by "d 0", is
    // checked in the chain only. Over the table that makes 1 + 1 + 2 + 2 + 1 = 7 checks and 3
    // handler runs.
    checks += has_body ? (refused ? 1 : 2) : 1;
    runs += refused ? 0 : 1;
  }
  EXPECT_EQ(ran.load(), runs);
  EXPECT_EQ(checked.load(), checks);
}

// A handler that copies request data into an answer header must not be able to start a new header
// line with it.
TEST(Server, AnswerHeadersCannotBeSplit) {
  Engine e;
  e.GET("/h", [](Context& c) {
    c.set_header("X-Echo", std::string(c.query("v")));
    // A space is not allowed in a header name. The field is expected to be left out while the rest
    // of the answer goes out normally.
    c.set_header("Bad Name", "x");
    c.text(200, "ok");
  });
  TestServer ts(e);
  // %0d%0a decodes to CR LF, so the handler receives a value holding a line break followed by a
  // complete header line.
  auto r = testing::no_redirect_client().get(kCtx, ts.url("/h?v=a%0d%0aX-Injected:%201"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->headers.has("X-Injected"));
  // CR and LF each became one space, hence the two spaces after "a"; the third space is the
  // decoded %20.
  EXPECT_EQ(r->headers.get("X-Echo"), "a  X-Injected: 1");
  EXPECT_FALSE(r->headers.has("Bad Name"));
}

TEST(Server, FormsQueriesAndHeaders) {
  Engine e;
  e.POST("/form", [](Context& c) {
    auto f = c.form();
    // A body that cannot be parsed as a form is an error value here, not an exception; the last
    // request of this test takes this path.
    if (!f) return c.text(400, f.error().what());
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : (*f)->files) files.push_back({file.field, file.filename, file.content_type, file.data});
    c.json(200, {{"values", (*f)->values},
                 {"files", files},
                 {"query", c.request().query()},
                 {"header", c.header("x-custom-header")}});
  });
  TestServer ts(e);
  http_client::Client client;

  MultipartWriter w;
  w.field("name", "report");
  w.field("tag", "a");
  w.field("tag", "b");
  // The length is given because the data starts with a NUL, at which a plain C string would end.
  // The CR LF and "--" resemble the start of a delimiter and must come back as file data.
  w.file("upload", "data.bin", std::string("\0\r\n--x", 6), "application/octet-stream");
  auto m = client.send_multipart(kCtx, "POST", ts.url("/form?q=1&q=2&z=%20"), std::move(w), {{"X-Custom-Header", "v"}});
  ASSERT_TRUE(m);
  auto j = nlohmann::json::parse(m->body);
  EXPECT_EQ(j["values"], (nlohmann::json{{"name", {"report"}}, {"tag", {"a", "b"}}}));
  EXPECT_EQ(j["files"],
            (nlohmann::json::array({{"upload", "data.bin", "application/octet-stream", std::string("\0\r\n--x", 6)}})));
  // Each name maps to a list: repeated names keep their order, and a single value is still a list
  // of one.
  EXPECT_EQ(j["query"], (nlohmann::json{{"q", {"1", "2"}}, {"z", {" "}}}));
  // Sent as X-Custom-Header and read as x-custom-header: the lookup ignores case.
  EXPECT_EQ(j["header"], "v");

  // "+" stands for a space and %C3%A9 is the UTF-8 form of é. The two values of a are gathered in
  // order although b lies between them.
  auto u = client.send(kCtx, "POST", ts.url("/form"), "a=1&b=x+y&a=%C3%A9", "application/x-www-form-urlencoded");
  ASSERT_TRUE(u);
  EXPECT_EQ(nlohmann::json::parse(u->body)["values"], (nlohmann::json{{"a", {"1", "é"}}, {"b", {"x y"}}}));

  // Without a boundary parameter the parts cannot be told apart, so form() fails and the handler
  // answers 400.
  auto bad = client.send(kCtx, "POST", ts.url("/form"), "no boundary here", "multipart/form-data");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// A multipart body spilled to its file is parsed there: file parts stay in the file (copied out by
// save_to through a fixed window), and read the same as the in-memory parse of the same body.
TEST(Server, SpilledMultipartBodiesStayInTheirFile) {
  Engine e;
  e.POST("/form", [](Context& c) {
    auto f = c.form();
    if (!f) return c.text(400, f.error().what());
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : (*f)->files) {
      char path[] = "/tmp/kv-form-XXXXXX";
      int fd = ::mkstemp(path);
      const int saved = file.save_to(fd);
      ::close(fd);
      // Reads the saved copy back, so that what save_to wrote can be compared with what bytes()
      // returns.
      std::ifstream in(path, std::ios::binary);
      std::string copy((std::istreambuf_iterator<char>(in)), {});
      ::unlink(path);
      // Contents under 64 bytes are sent as they are, longer ones as a hash to keep the answer
      // small. The hashes can be compared because both servers run in this process.
      files.push_back({file.field, file.filename, file.source != nullptr, file.size(), saved, copy == *file.bytes(),
                       copy.size() < 64 ? copy : std::to_string(std::hash<std::string>{}(copy))});
    }
    c.json(200, {{"values", (*f)->values}, {"files", files}});
  });
  ServerSettings spill;
  // With 64 bytes as the bound the form is spilled on this server. The other keeps the default of
  // 1 MiB, which the form of under 500 KB does not reach, so it is parsed in memory.
  spill.body_memory_bytes = 64;
  TestServer in_file(e, spill), in_memory(e);
  http_client::Client client;

  // A big part with near-delimiters everywhere, also across the parser's 64 KiB windows.
  std::string big;
  while (big.size() < (std::size_t(3) << 17)) big += "\r\n--boun\r\n--bounc\n--" + std::string(4093, 'x');
  std::string small("\0\r\n--x", 6);
  // The boundary is fixed to "bound" so that the "--boun" and "--bounc" runs in the big part are
  // true near misses. The repeated piece is 4113 bytes long and does not divide 64 KiB, so window
  // edges fall at different places within it. The 70000-byte tag is a plain value longer than one
  // window, and the last file is empty.
  auto form = [&] {
    MultipartWriter w("bound");
    w.field("name", "report");
    w.file("upload", "big.bin", big);
    w.field("tag", std::string(70'000, 't'));
    w.file("upload", "small.bin", small);
    w.file("empty", "e.bin", "");
    return w;
  };
  auto a = client.send_multipart(kCtx, "POST", in_file.url("/form"), form());
  auto b = client.send_multipart(kCtx, "POST", in_memory.url("/form"), form());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->status, 200) << a->body;
  auto ja = nlohmann::json::parse(a->body), jb = nlohmann::json::parse(b->body);
  EXPECT_EQ(ja["values"], jb["values"]);
  ASSERT_EQ(ja["files"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ja["files"][i][2], true) << i;   // left in the spilled body
    EXPECT_EQ(jb["files"][i][2], false) << i;  // in memory
    // The source flag is the one field meant to differ between the servers. Removing it lets the
    // rest be compared whole, and moves the later fields down by one: size is now 2, saved 3, the
    // comparison result 4 and the contents 5.
    ja["files"][i].erase(2);
    jb["files"][i].erase(2);
  }
  EXPECT_EQ(ja["files"], jb["files"]);
  EXPECT_EQ(ja["files"][1][4], true);
  EXPECT_EQ(ja["files"][1][5], small);
  EXPECT_EQ(ja["files"][0][2], big.size());

  // The body ends without a closing delimiter and, being over 64 bytes, is parsed from its file.
  // It must be refused, not accepted with a shortened value.
  auto torn = client.send(kCtx, "POST", in_file.url("/form"),
                          "--bound\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(100, 'a'),
                          "multipart/form-data; boundary=bound");
  ASSERT_TRUE(torn);
  EXPECT_EQ(torn->status, 400);
}

TEST(Server, ClientAddressBelievesOnlyTrustedProxies) {
  // An entry without a prefix length, such as ::1, stands for that single address.
  auto trusted = TrustedProxies::parse({"127.0.0.0/8", "10.1.0.0/16", "::1"});
  ASSERT_TRUE(trusted);
  Headers h{{"X-Forwarded-For", "203.0.113.7, 10.1.2.3"}, {"X-Real-IP", "198.51.100.1"}};
  struct Case {
    std::string peer;
    Headers headers;
    std::string want;
  } cases[] = {
      {"127.0.0.1", h, "203.0.113.7"},  // skips the trusted hop
      {"192.0.2.50", h, "192.0.2.50"},  // untrusted peer: headers ignored
      {"127.0.0.1", {{"X-Real-IP", "198.51.100.1"}}, "198.51.100.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "198.51.100.1"}}, "198.51.100.1"},
      {"::1", {{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {"10.2.0.1", h, "10.2.0.1"},  // outside 10.1/16
  };
  for (const auto& c : cases) EXPECT_EQ(trusted->client_ip(c.peer, c.headers), c.want) << c.peer;
  // An IPv4 prefix has at most 32 bits. One bad entry fails the parse instead of being skipped.
  EXPECT_FALSE(TrustedProxies::parse({"10.0.0.0/33"}));
  EXPECT_FALSE(TrustedProxies::parse({"nonsense"}));

  Engine e;
  e.GET("/ip", [](Context& c) { c.json(200, {{"ip", c.client_ip()}, {"remote", c.request().remote_address}}); });
  ServerSettings none;
  none.trusted_proxies = {};
  TestServer ts(e, none);
  http_client::Client client;
  auto r = client.get(kCtx, ts.url("/ip"), {{"X-Forwarded-For", "203.0.113.7"}});
  ASSERT_TRUE(r);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["ip"], "127.0.0.1");
  // remote_address carries the port of the connection, unlike client_ip().
  EXPECT_TRUE(j["remote"].get<std::string>().starts_with("127.0.0.1:"));
}

TEST(Server, FilesAndStaticFolders) {
  // The process id in the names keeps test runs going on at the same time out of each other's
  // files.
  auto root = std::filesystem::temp_directory_path() / fmt::format("kv-http-static-{}", ::getpid());
  std::filesystem::create_directories(root / "css");
  std::ofstream(root / "css" / "a.css") << "body{}";
  // This file lies next to the served folder, exactly one ".." above it, where the escaping paths
  // below point.
  std::ofstream(root.parent_path() / fmt::format("kv-http-secret-{}", ::getpid())) << "secret";
  Engine e;
  e.static_dir("/static", root, true);
  e.GET("/download", [&](Context& c) { c.file_attachment(root / "css" / "a.css", "style \"x\".css"); });
  TestServer ts(e);
  auto client = testing::no_redirect_client();

  auto css = client.get(kCtx, ts.url("/static/css/a.css"));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css->headers.get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_FALSE(css->headers.get("Last-Modified").empty());

  // HEAD is answered with the header GET would have: the 6 bytes of "body{}" are announced but not
  // sent.
  http_client::Request head;
  head.method = "HEAD";
  head.url = ts.url("/static/css/a.css");
  auto h = client.Do(kCtx, head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers.get("Content-Length"), "6");
  EXPECT_TRUE(h->body.empty());

  // Folders are not listed, with or without the final slash, and leaving the root fails both with
  // an encoded slash and with plain "..". All of them get the same 404 as a missing file.
  for (std::string p : std::vector<std::string>{"/static/css/", "/static/css", "/static/missing.js",
                                                "/static/..%2F" + fmt::format("kv-http-secret-{}", ::getpid()),
                                                "/static/../../" + fmt::format("kv-http-secret-{}", ::getpid())}) {
    auto r = client.get(kCtx, ts.url(p));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << p;
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << p;
  }
  auto d = client.get(kCtx, ts.url("/download"));
  ASSERT_TRUE(d);
  // The quotes inside the name are dropped, so they cannot end the quoted filename early.
  EXPECT_EQ(d->headers.get("Content-Disposition"), "attachment; filename=\"style x.css\"");
  std::filesystem::remove_all(root);
  // The file lies outside root, so remove_all(root) does not cover it.
  std::filesystem::remove(root.parent_path() / fmt::format("kv-http-secret-{}", ::getpid()));
}

TEST(Server, ReadTimeoutCutsSlowClients) {
  Engine e;
  e.GET("/", [](Context& c) { c.text(200, "ok"); });
  ServerSettings s;
  // Far below the default header_timeout of 5 s, so this limit is the one that ends the half-sent
  // request.
  s.read_timeout = std::chrono::milliseconds(300);
  TestServer ts(e, s);
  auto t0 = std::chrono::steady_clock::now();
  // Half a request, then silence: the server closes the connection without an answer.
  std::string got = raw_exchange(ts.server.port(), "GET / HTTP/1.1\r\nHo", std::chrono::seconds(5));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got, "");
  // Staying under 3 s shows that the 300 ms limit closed the connection, not one of the 5 s
  // limits.
  EXPECT_LT(took, std::chrono::seconds(3));
  // Keep-alive connections that idle past the limit are closed too.
  for (int i = 0; i < 100 && ts.server.open_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ts.server.open_connections(), 0u);
}

TEST(Server, ShutdownLetsRequestsInFlightFinish) {
  Engine e;
  std::promise<void> entered;
  std::atomic<bool> ctx_done_seen{false};
  e.GET("/slow", [&](Context& c) {
    // A promise can be set only once, so /slow may run a single time in this test.
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read after the sleep, when the shut-down is already under way: a request finishing within
    // the bound must not see its context end.
    ctx_done_seen = c.ctx().done();
    c.text(200, "finished");
  });
  e.GET("/stuck", [&](Context& c) {
    // Waits for its context: the server ends it when the shut-down bound passes.
    c.ctx().sleep_for(std::chrono::seconds(30));
    c.text(200, "late");
  });
  ServerSettings s;
  s.port = 0;
  s.io_threads = 2;
  s.handler_threads = 4;
  Server server(e, s);
  ASSERT_TRUE(server.start());
  std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  http_client::Client client({.timeout = std::chrono::seconds(10)});
  auto slow = std::async(std::launch::async, [&] { return client.get(kCtx, base + "/slow"); });
  // Stopping before the handler has been entered could turn the request away instead of testing
  // one in flight.
  entered.get_future().wait();
  auto st = server.shutdown(std::chrono::seconds(5));
  EXPECT_TRUE(st) << (st ? "" : st.error().what());
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->body, "finished");
  EXPECT_FALSE(ctx_done_seen);
  EXPECT_FALSE(client.get(kCtx, base + "/slow"));  // no longer accepting

  // The same engine serves a second server.
  Server server2(e, s);
  ASSERT_TRUE(server2.start());
  std::string base2 = fmt::format("http://127.0.0.1:{}", server2.port());
  auto stuck = std::async(std::launch::async, [&] { return client.get(kCtx, base2 + "/stuck"); });
  // /stuck gives no signal on entry, so this pause is what lets the request reach its handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  // The handler would wait 30 s, so the 300 ms bound is sure to pass. The server then ends the
  // request's context, which cuts the wait short and lets shutdown return well within 3 s.
  auto st2 = server2.shutdown(std::chrono::milliseconds(300));
  EXPECT_FALSE(st2);  // the bound passed with a request still running
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  (void)stuck.get();
}

// A handler that shuts its own server down runs on a thread the shut-down cannot join: the server joins it
// once the handler has returned, at the latest when it is destroyed.
TEST(Server, AHandlerMayShutItsOwnServerDown) {
  Engine e;
  // The handler captures this pointer by reference; it is filled before start(), so it is set by
  // the time a request can arrive.
  std::unique_ptr<Server> server;
  std::promise<void> stopped;
  e.GET("/stop", [&](Context& c) {
    c.text(200, "bye");
    (void)server->shutdown(std::chrono::milliseconds(300));
    // Reached only when shutdown() has returned on the handler's own thread, which is what the
    // test waits for.
    stopped.set_value();
  });
  ServerSettings s;
  s.port = 0;
  // Under the default handler mode the handler runs on an I/O thread, and here it holds the only
  // one while it stops the server.
  s.io_threads = 1;
  server = std::make_unique<Server>(e, s);
  ASSERT_TRUE(server->start());
  http_client::Client client({.timeout = std::chrono::seconds(10)});
  auto call = std::async(std::launch::async,
                         [&] { return client.get(kCtx, fmt::format("http://127.0.0.1:{}/stop", server->port())); });
  auto done = stopped.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  (void)call.get();
  // The server already counts as stopped, even if the handler's thread is still to be joined.
  EXPECT_FALSE(server->running());
  server.reset();  // returns: the I/O thread the handler ran on has been joined
}

}  // namespace
}  // namespace tools::http
