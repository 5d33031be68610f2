#pragma once
// The executor of the connection a request arrived on (Context::executor()), for handlers that go on
// asynchronously after they return (a relay, a proxy). Work run there is serialized with the connection
// and runs on its I/O thread; I/O objects made on it (sockets, timers) complete there, so an answer
// streamed from their completions reaches the connection's writer without crossing threads. Never block
// in work run there.
//
//   e.GET("/later", [](Context& c) {
//     auto t = std::make_shared<asio::steady_timer>(c.executor()->executor, std::chrono::milliseconds(5));
//     t->async_wait([t, s = std::make_shared<ResponseStream>(c.stream())](auto) { s->respond(200, {}, "ok"); });
//   }).run_inline();

#include <boost/asio/any_io_executor.hpp>

namespace tools::http {

struct IoExecutor {
  boost::asio::any_io_executor executor;
};

}  // namespace tools::http
