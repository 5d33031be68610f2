/*
 * Serves the manager's handlers on a Unix socket. Run goes through its steps in a fixed order: it
 * checks the network name, creates the socket's folder, clears a dead socket file and only then
 * hands over to CoreListen. Each failing step returns at once with a wrapped message, so the later
 * steps never start.
 */
#include "manager/backend/internal/rpc-server/rpc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/backend/service/core_server.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"

namespace manager::internal::rpc_server {

std::string PushAddress(const std::string& rpc_socket_path) {
  return (std::filesystem::path(rpc_socket_path) / "MANAGER.sock").string();
}

void RemoveStaleSocket(const std::string& path) {
  // lstat doesn't follow symbolic links, so a link, a regular file or a missing path is left
  // alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // Keeps room for the final zero that sun{} supplies: with a 108-byte sun_path, 107 characters
  // pass and 108 return early.
  if (path.size() >= sizeof(sun.sun_path)) return;
  std::memcpy(sun.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The connection is only a probe: a live server accepts it and keeps its file.
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) == 0;
  ::close(fd);
  if (!answered) ::unlink(path.c_str());
}

::tools::platform::Status CheckNetwork(const std::string& rpc_network) {
  if (rpc_network == "unix") return {};
  return ::tools::platform::fail(
      "rpc_network \"" + rpc_network +
      "\" is not supported: the push server listens on a socket path, set rpc_network to \"unix\"");
}

::tools::platform::Status Run(const std::string& rpc_network, const std::string& rpc_socket_path,
                              std::shared_ptr<::service::CoreHandlers> handlers, ::service::RpcServer& server,
                              ::service::LogFn log) {
  if (auto st = CheckNetwork(rpc_network); !st)
    return ::tools::platform::fail_wrap(st.error(), "rpc_server - Run CoreListen failed");
  const std::string address = PushAddress(rpc_socket_path);
  // The socket's folder is made private when it is missing; an existing one keeps its mode.
  if (int e = ::tools::fsutil::MkdirAll(rpc_socket_path, 0700); e != 0) {
    return ::tools::platform::fail("rpc_server - Run CoreListen failed: socket folder " + rpc_socket_path + ": " +
                                   std::strerror(e));
  }
  // Must come before CoreListen, because bind fails on a path that already exists.
  RemoveStaleSocket(address);
  auto st =
      ::service::CoreListen(rpc_network, address, ::service::kCoreServiceName, std::move(handlers), std::move(log),
                            {.server = &server, .exit_on_listen_failure = false, .on_listening = {}});
  if (!st) return ::tools::platform::fail_wrap(st.error(), "rpc_server - Run CoreListen failed");
  return {};
}

}  // namespace manager::internal::rpc_server
