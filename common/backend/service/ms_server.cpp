#include "common/backend/service/ms_server.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <CLI/CLI.hpp>
#include <cstdlib>

#include <fmt/format.h>

#include "common/backend/service/codec.hpp"

namespace service {

using tools::platform::fail;
using tools::platform::Result;
using tools::platform::Status;

namespace {

// Runs op inside the guard: an exception becomes "panic recovery".
template <class Op>
Result<std::string> recovery(const LogFn& log, Op&& op) {
  try {
    return op();
  } catch (const std::exception& e) {
    log(fmt::format("panic recovered:  {}", e.what()));
  } catch (...) {
    log("panic recovered:  unknown failure");
  }
  return fail(kPanicRecovery);
}

template <class Req>
Result<Req> arg_of(std::string_view arg) {
  auto r = codec::from_bytes<Req>(arg);
  if (!r) return fail(fmt::format("rpc: decode argument: {}", r.error().what()));
  return r;
}

// An operation answering a record.
template <class Req, class Rep>
RpcServer::Method op(std::shared_ptr<MsHandlers> h, LogFn log, Result<Rep> (MsHandlers::*fn)(Req)) {
  return [h = std::move(h), log = std::move(log), fn](std::string_view arg) -> Result<std::string> {
    auto req = arg_of<Req>(arg);
    if (!req) return fail(req.error());
    return recovery(log, [&]() -> Result<std::string> {
      auto rep = ((*h).*fn)(std::move(*req));
      if (!rep) return fail(rep.error().what());
      return codec::to_bytes(*rep);
    });
  };
}

// An operation answering only an error; its reply is the empty text.
template <class Req>
RpcServer::Method op(std::shared_ptr<MsHandlers> h, LogFn log, Status (MsHandlers::*fn)(Req)) {
  return [h = std::move(h), log = std::move(log), fn](std::string_view arg) -> Result<std::string> {
    auto req = arg_of<Req>(arg);
    if (!req) return fail(req.error());
    return recovery(log, [&]() -> Result<std::string> {
      auto st = ((*h).*fn)(std::move(*req));
      if (!st) return fail(st.error().what());
      return codec::to_bytes(std::string());
    });
  };
}

}  // namespace

RpcServer::Methods MsServerMethods(std::shared_ptr<MsHandlers> handlers, LogFn log) {
  RpcServer::Methods m;
  m[method::kCheckConnection] = op(handlers, log, &MsHandlers::CheckConnection);
  m[method::kDatasetList] = op(handlers, log, &MsHandlers::DatasetList);
  m[method::kGetColumns] = op(handlers, log, &MsHandlers::GetColumns);
  m[method::kGetDSN] = op(handlers, log, &MsHandlers::GetDSN);
  m[method::kGetRows] = op(handlers, log, &MsHandlers::GetRows);
  // Info takes a text argument that it ignores.
  m[method::kInfo] = [h = handlers, log](std::string_view) -> Result<std::string> {
    return recovery(log, [&]() -> Result<std::string> { return codec::to_bytes(h->Info()); });
  };
  m[method::kLoadData] = op(handlers, log, &MsHandlers::LoadData);
  m[method::kPreviewData] = op(handlers, log, &MsHandlers::PreviewData);
  m[method::kSendMessage] = op(handlers, log, &MsHandlers::SendMessage);
  return m;
}

void RegisterTypes() {}

int MsListen(RpcServer& srv, const std::string& network, const std::string& address, const std::string& name,
             std::shared_ptr<MsHandlers> handlers, LogFn log) {
  if (!log) log = stderr_log();
  log(fmt::format("Register service:  {}", name));
  if (!handlers) {
    log("rpc.Register: handlers are nil");
    return 1;
  }
  if (auto st = srv.register_service(name, MsServerMethods(handlers, log)); !st) {
    log(st.error().what());
    return 1;
  }
  RegisterTypes();
  auto listener = net::listen(network, address);
  if (!listener) {
    log(fmt::format("Listen rpc MS error:{}", listener.error().what()));
    return 1;
  }
  log(fmt::format("Listen rpc MS address:  {}", address));
  // Transient accept failures back off inside; an unusable listener ends the program with status 1. The
  // socket file goes with the listener.
  auto served = srv.serve(std::move(*listener), false);  // logs "rpc.Serve: accept:" itself
  return served ? 0 : 1;
}

int RunPlugin(int argc, char** argv, std::shared_ptr<MsHandlers> handlers, LogFn log) {
  CLI::App app;
  app.require_subcommand(1);
  std::string network, address, name;
  CLI::App* run = app.add_subcommand("run", "Run server");
  run->add_option("--network", network, "Set service network");
  run->add_option("--address", address, "Set address server listing");
  run->add_option("--name", name, "Set service name");
  if (argc <= 1) {  // no command: show the help and end
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 1;
  }
  if (!run->parsed()) return 1;
  if (!log) log = stderr_log();
  // SIGTERM, SIGINT and SIGHUP end serving in order (the socket file is removed on the way out). They are
  // blocked before any thread starts and taken by one thread that waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  RpcServer srv(log);
  // On loopback TCP anyone on the machine can connect: the manager's per-process secret is required.
  if (network == "tcp") {
    if (const char* secret = std::getenv(kPluginSecretEnv); secret && *secret) srv.set_hello_secret(secret);
    ::unsetenv(kPluginSecretEnv);
  }
  std::jthread signals([&srv, set, log](std::stop_token st) {
    pthread_setname_np(pthread_self(), "signals");
    while (!st.stop_requested()) {
      timespec wait{0, 200'000'000};
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig > 0) {
        log(fmt::format("signal {}: shutting down", sig));
        srv.shutdown();
        return;
      }
    }
  });
  int status = MsListen(srv, network, address, name, std::move(handlers), log);
  signals.request_stop();
  signals.join();
  return status;
}

}  // namespace service
