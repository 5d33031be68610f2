/*
 * Checks the WebSocket address derived from a gateway URL and the broker URL built from
 * RabbitMqConfig's fields.
 */
#include "services/notifications/config/config.hpp"

#include <gtest/gtest.h>

namespace services::notifications::config {
namespace {

TEST(NotificationsConfig, WebSocketAddressAndBrokerUrl) {
  struct Case {
    std::string discovery, ws;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:9690/", "ws://127.0.0.1:9690/proxy/manager/api/v1/ws-server"},
           {"http://127.0.0.1:9690", "ws://127.0.0.1:9690/proxy/manager/api/v1/ws-server"},
           {"https://gw.example:443/", "wss://gw.example:443/proxy/manager/api/v1/ws-server"},
       }) {
    EXPECT_EQ(WebSocketAddress(c.discovery), c.ws) << c.discovery;
  }
  // Ties the expected address to the built-in discovery URL, so a change of that default shows up
  // here.
  EXPECT_EQ(WebSocketAddress(Config{}.discovery.url), "ws://127.0.0.1:6003/proxy/manager/api/v1/ws-server");
  RabbitMqConfig r;
  r.host = "::1";
  r.password = "p@ss";
  // The @ of the password is percent-encoded and the bare IPv6 host gains brackets; a host already
  // in brackets gains no second pair.
  EXPECT_EQ(r.url(), "amqp://dodov:p%40ss@[::1]:5672/");
  r.host = "[::1]";
  EXPECT_EQ(r.url(), "amqp://dodov:p%40ss@[::1]:5672/");
}

}  // namespace
}  // namespace services::notifications::config
