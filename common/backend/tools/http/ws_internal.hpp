#pragma once
// Internal to the engine's Beast files: the WebSocket connection behind WebSocketConnection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <thread>

#include "common/backend/tools/http/websocket.hpp"
#include "common/backend/tools/http/ws_stream.hpp"

namespace tools::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

class WsConnection final : public WebSocketConnection, public std::enable_shared_from_this<WsConnection> {
 public:
  using Stream = beast::websocket::stream<asio::ip::tcp::socket>;
  using BeastRequest = beast::http::request<beast::http::string_body>;

  WsConnection(asio::io_context& ioc, asio::ip::tcp::socket sock, Request req, Params params, std::string client_ip,
               std::size_t read_limit, std::thread::id io_thread);
  ~WsConnection() override;

  // Completes the handshake; done runs on the connection's I/O thread.
  void accept(BeastRequest req, std::function<void(platform::Status)> done);
  // Shut-down path: queue a close frame without waiting.
  void close_async(int code, std::string reason);
  // After the I/O thread has stopped: fail whatever still waits.
  void abandon();

  platform::Result<WsMessage> read() override;
  void set_read_deadline(std::optional<Clock::time_point> deadline) override;
  void set_read_limit(std::size_t bytes) override;
  void set_pong_handler(std::function<void(std::string_view)> hook) override;
  platform::Status write(WsMessageType type, std::string data) override;
  void write_async(WsMessageType type, std::string data, std::function<void(platform::Status)> done) override;
  void set_write_deadline(std::optional<Clock::time_point> deadline) override;
  platform::Status ping(std::string payload, Clock::time_point deadline) override;
  void ping_async(std::string payload, Clock::time_point deadline, std::function<void(platform::Status)> done) override;
  platform::Status close(int code, std::string reason) override;
  bool is_open() const override { return open_.load(); }
  const std::string& remote_address() const override { return request_.remote_address; }
  const Request& request() const override { return request_; }
  const Params& params() const override { return params_; }
  const std::string& client_ip() const override { return client_ip_; }

 private:
  using Out = WsOutgoing;
  bool on_io_thread() const { return std::this_thread::get_id() == io_thread_; }
  void enqueue(Out o);
  void pump();
  void on_written(boost::system::error_code ec);
  void start_read(std::function<void(platform::Result<WsMessage>)> done);
  void on_read(boost::system::error_code ec);
  void arm_read_timer();
  platform::Error error_of(boost::system::error_code ec, bool timed_out);
  void teardown();

  asio::strand<asio::io_context::executor_type> strand_;
  Stream ws_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  Request request_;
  Params params_;
  std::string client_ip_;
  std::thread::id io_thread_;

  // Everything below is touched on the strand only.
  beast::flat_buffer rbuf_;
  bool reading_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
  std::function<void(platform::Result<WsMessage>)> read_done_;
  std::deque<Out> queue_;
  bool writing_ = false;
  std::optional<platform::Error> broken_;
  std::function<void(std::string_view)> pong_;
  std::atomic<bool> open_{true};
};

}  // namespace tools::http::detail
