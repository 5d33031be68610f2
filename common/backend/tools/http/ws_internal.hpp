#pragma once
// Internal to the engine's Beast files: the server side's WebSocket connection.

#include <boost/asio/ip/tcp.hpp>

#include "common/backend/tools/http/ws_core.hpp"

namespace tools::http::detail {

using WsConnection = WsCore<boost::asio::ip::tcp::socket>;

}  // namespace tools::http::detail
