/*
 * Turns a request into a WebSocket connection and hands it to the room server, which reads and
 * writes it from then on. ServeWSClient settles who is calling before the upgrade, because the
 * callback gets the connection but not the request context. A module's connection is passed on as
 * it is, while any other is wrapped in UserConnection. The wrapper forwards its calls to the inner
 * connection and filters only the two read paths, both through reserved().
 */
#include "manager/backend/api/http/client-api/ws-server/ws_server.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/websocket/contract.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::client_api::ws_server {

namespace {

using ::tools::http::WebSocketConnection;
using ::tools::http::WebSocketConnectionPtr;

// A user's connection as the room server sees it: the actions reserved to modules never get through.
class UserConnection final : public WebSocketConnection, public std::enable_shared_from_this<UserConnection> {
 public:
  UserConnection(WebSocketConnectionPtr inner, std::uint64_t user_id, Handler::Log warn)
      : inner_(std::move(inner)), user_id_(user_id), warn_(std::move(warn)) {}

  ::tools::platform::Result<::tools::http::WsMessage> read() override {
    // Loops so that a dropped message stays invisible to the room server, which just waits longer
    // for the next one. A failed read leaves the loop at once, so a closed connection is not read
    // again.
    while (true) {
      auto m = inner_->read();
      if (!m || !reserved(*m)) return m;
    }
  }
  void read_async(std::function<void(::tools::platform::Result<::tools::http::WsMessage>)> done) override {
    // Keeps the wrapper alive until the inner read calls back. shared_from_this() needs an owning
    // shared_ptr, so the object must be created with make_shared, as ServeWSClient does.
    auto self = shared_from_this();
    inner_->read_async([self, done = std::move(done)](::tools::platform::Result<::tools::http::WsMessage> m) mutable {
      // done is moved into the next read, so it runs once: for the first message that passes, or
      // for the error that ends the reading.
      if (m && self->reserved(*m)) return self->read_async(std::move(done));  // dropped: read the next one
      done(std::move(m));
    });
  }
  // From here on the calls are plain forwarding, since only incoming messages are filtered. A
  // further read method added to WebSocketConnection would need the same reserved() test as read()
  // and read_async().
  void set_read_deadline(std::optional<Clock::time_point> d) override { inner_->set_read_deadline(d); }
  void set_read_limit(std::size_t b) override { inner_->set_read_limit(b); }
  void set_pong_handler(std::function<void(std::string_view)> h) override { inner_->set_pong_handler(std::move(h)); }
  void set_ping_handler(std::function<void(std::string_view)> h) override { inner_->set_ping_handler(std::move(h)); }
  void pong_async(std::string p, Clock::time_point d, std::function<void(::tools::platform::Status)> done) override {
    inner_->pong_async(std::move(p), d, std::move(done));
  }
  void close_async(int code, std::string reason) override { inner_->close_async(code, std::move(reason)); }
  void end() override { inner_->end(); }
  ::tools::platform::Status write(::tools::http::WsMessageType t, std::string d) override {
    return inner_->write(t, std::move(d));
  }
  void write_async(::tools::http::WsMessageType t, std::string d,
                   std::function<void(::tools::platform::Status)> done) override {
    inner_->write_async(t, std::move(d), std::move(done));
  }
  void set_write_deadline(std::optional<Clock::time_point> d) override { inner_->set_write_deadline(d); }
  ::tools::platform::Status ping(std::string p, Clock::time_point d) override { return inner_->ping(std::move(p), d); }
  void ping_async(std::string p, Clock::time_point d, std::function<void(::tools::platform::Status)> done) override {
    inner_->ping_async(std::move(p), d, std::move(done));
  }
  ::tools::platform::Status close(int code, std::string reason) override {
    return inner_->close(code, std::move(reason));
  }
  bool is_open() const override { return inner_->is_open(); }
  const std::string& remote_address() const override { return inner_->remote_address(); }
  const ::tools::http::Request& request() const override { return inner_->request(); }
  const ::tools::http::Params& params() const override { return inner_->params(); }
  const std::string& client_ip() const override { return inner_->client_ip(); }

 private:
  // Broadcasts into a room (action 0) and deliveries to identifiers (action 4) are for modules only.
  bool reserved(const ::tools::http::WsMessage& m) const {
    // With exceptions turned off, text that is no JSON gives a discarded value, which fails the
    // object test below and counts as not reserved.
    auto j = nlohmann::json::parse(m.data, nullptr, false);
    if (!j.is_object()) return false;
    auto it = j.find("action");
    // The type is tested first because get<int>() throws on a value such as a string.
    if (it == j.end() || !it->is_number_integer()) return false;
    const int action = it->get<int>();
    // A join such as {"action":2,"event":"r"} returns false here and passes; actions 0 and 4 go on
    // to the warning.
    if (action != static_cast<int>(::tools::websocket::ActionType::Emit) &&
        action != static_cast<int>(::tools::websocket::ActionType::SendToClientsByIDs)) {
      return false;
    }
    // Calling an empty std::function throws, so the log is tested first; the message is dropped
    // with or without it.
    if (warn_) {
      warn_("ws_server Handler ServeWSClient: action " + std::to_string(action) + " of user " +
            std::to_string(user_id_) + " dropped: only modules may send it");
    }
    return true;
  }
  WebSocketConnectionPtr inner_;
  // Used for the warning text alone; 0 when the connection was wrapped without a known user.
  std::uint64_t user_id_;
  Handler::Log warn_;
};

}  // namespace

// The room server is required, while both logs may be empty and are tested before use.
Handler::Handler(std::shared_ptr<::tools::websocket::server::RoomServer> rooms, Log error_log, Log warn_log)
    : rooms_(::tools::di::NotNil(std::move(rooms))), error_log_(std::move(error_log)), warn_log_(std::move(warn_log)) {}

void Handler::ServeWSClient(::tools::http::Context& c) const {
  namespace helpers = ::manager::internal::helpers;
  std::optional<std::uint64_t> user_id;
  // A module's own call carries no user; a user's call (not a module's) is indexed by the user's id.
  if (!c.get_bool("moduleAuthorized")) {
    // Each test guards the next: the entry exists, its shared_ptr is not null, and the snapshot
    // names a user.
    if (const auto* info =
            c.get_as<std::shared_ptr<::app_types::type_module::UserAccessInfo>>(helpers::kUserAccessInfoKey);
        info && *info && (*info)->user_id) {
      user_id = (*info)->user_id;
    }
  }
  // Copied into locals so that the callback captures neither this nor the context, and the room
  // server lives as long as the callback does.
  auto rooms = rooms_;
  auto warn = warn_log_;
  const bool is_module = c.get_bool("moduleAuthorized");
  // served on the connection's I/O thread: no thread is held per service connection
  auto st = c.upgrade_websocket_async([rooms, user_id, warn, is_module](WebSocketConnectionPtr conn) {
    if (is_module) return rooms->ServeClient(std::move(conn));
    auto wrapped = std::make_shared<UserConnection>(std::move(conn), user_id.value_or(0), warn);
    // User 17 is served with the list {17}. Without an id the connection is still filtered but
    // gets no index entry, so the 0 used for logging never becomes an identifier.
    if (user_id) return rooms->ServeClient(std::move(wrapped), {*user_id});
    rooms->ServeClient(std::move(wrapped));
  });
  if (!st && error_log_) error_log_("ws_server Handler ServeWSClient Upgrade failed: " + st.error().what());
}

}  // namespace manager::api::http::client_api::ws_server
