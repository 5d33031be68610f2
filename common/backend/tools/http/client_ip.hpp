#pragma once
// The client address of a request: the forwarding headers are believed only when the peer is a trusted
// proxy.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Addresses ("10.0.0.1") or CIDR ranges ("127.0.0.0/8", "::1/128").
  static platform::Result<TrustedProxies> parse(const std::vector<std::string>& entries);
  bool contains(std::string_view ip) const;

  // The client address: walks X-Forwarded-For from the right, skipping trusted proxies, then X-Real-IP;
  // used only when the peer itself is trusted. Otherwise the peer's address.
  std::string client_ip(std::string_view peer_ip, const message::Headers& headers) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> addr{};
    int bits = 0;
  };
  std::vector<Range> ranges_;
};

// "1.2.3.4:80" -> "1.2.3.4"; "[::1]:80" -> "::1".
std::string_view host_of(std::string_view address);

}  // namespace tools::http
