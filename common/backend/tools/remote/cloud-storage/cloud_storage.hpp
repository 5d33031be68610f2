#pragma once
// The client of the manager's storage API, shared by the services that keep files there: the manager's
// address from the gateway (looked up again when the manager stops answering), module headers on every
// request, up to three attempts (a transport failure counts; any HTTP answer ends the attempts).
//
//   auto storage = NewStorageClient(gateway, {.module_name = "dashboard", .module_secret = key, .log = log});
//   auto stored = KV_TRY(storage->UploadStatic(ctx, {.Path = file, .Filename = "a.zip", .Namespace = "component",
//                                                    .Unzip = true}));
//
// An upload is streamed from its file and read again from its start by every attempt: memory stays flat
// whatever the file's size.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"

namespace tools::remote::cloud_storage {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

// A cached URL made by a factory; one restore runs at a time, the others wait for its result.
class URLRestorer {
 public:
  using Factory = std::function<Result<std::string>(const Ctx&)>;
  // log is required; pause: the wait after a failed look-up (1 s unless a test shortens it).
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

// A file for the manager's static storage: the file at Path, else File (not owned), which is first copied
// to a temporary file (removed after the upload) so that each attempt can send it again.
struct RequestUploadStatic {
  std::string Path;
  std::istream* File = nullptr;
  std::string Filename;
  std::string Namespace;
  bool Unzip = false;
};

struct ResponseUploadStatic {
  std::string row;  // the unzipped path
  std::string zip;  // the stored archive's path
  template <class V>
  void visit(V& v) {
    v("row", row);
    v("zip", zip);
  }
};

class Interface {
 public:
  virtual ~Interface() = default;
  // DELETE storage with {"paths": [...]}; any answer but 200 is an error with its status line and body.
  virtual Status Delete(const Ctx& ctx, const RequestDelete& request) = 0;
  // POST storage with the multipart form (file, namespace, unzip); a 200 answer is decoded.
  virtual Result<ResponseUploadStatic> UploadStatic(const Ctx& ctx, const RequestUploadStatic& request) = 0;
  // GET static/<path>: the answer's body when the status is 200; any other answer is an error with its
  // status line and body. The path is relative, its segments neither "." nor ".." (so it stays under
  // static/), and is sent percent-escaped.
  virtual Result<std::unique_ptr<std::istream>> GetStaticFile(const Ctx& ctx, const std::string& path) = 0;
};

struct Options {
  // Module-Name of every request (the calling service's name).
  std::string module_name;
  std::string module_secret;
  // The start of the error of an upload answered with a status other than 200.
  std::string upload_error = "cloud_storage client UploadStatic response error";
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds lookup_pause{1000};
  // The service log (required: a client without one stops the process with "is nil!").
  std::shared_ptr<tools::logging::Logger> log;
};

std::shared_ptr<Interface> NewStorageClient(tools::remote::gateway_client::InterfacePtr gateway, Options options);

}  // namespace tools::remote::cloud_storage
