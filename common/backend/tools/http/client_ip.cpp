/*
 * Works out which address a request came from, reading the forwarding headers only when the
 * connecting peer lies in a configured range. TrustedProxies::parse turns text entries into
 * ranges, contains() tests an address against them, and client_ip() applies that test first to the
 * peer and then to the header items. Both sides of a comparison go through parse_ip, so they share
 * one binary form.
 */
#include "common/backend/tools/http/client_ip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tools::http {

namespace {

struct Parsed {
  bool v6 = false;
  std::array<std::uint8_t, 16> a{};
};

std::optional<Parsed> parse_ip(std::string_view s) {
  std::string z(s);
  Parsed p;
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    std::memcpy(p.a.data(), &v4, 4);
    return p;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    // An IPv4-mapped address counts as its IPv4 form.
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&v6, mapped, 12) == 0) {
      std::memcpy(p.a.data(), reinterpret_cast<const std::uint8_t*>(&v6) + 12, 4);
      return p;
    }
    p.v6 = true;
    std::memcpy(p.a.data(), &v6, 16);
    return p;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

platform::Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  TrustedProxies t;
  for (const auto& e : entries) {
    std::string_view s = e;
    // -1 marks an entry without a slash; it later becomes the full length, 32 or 128, which is a
    // single address.
    int bits = -1;
    if (auto slash = s.find('/'); slash != std::string_view::npos) {
      std::string b(s.substr(slash + 1));
      char* end = nullptr;
      long v = std::strtol(b.c_str(), &end, 10);
      if (b.empty() || *end != '\0' || v < 0) return platform::fail("http: bad trusted proxy " + e);
      bits = static_cast<int>(v);
      s = s.substr(0, slash);
    }
    auto p = parse_ip(s);
    if (!p) return platform::fail("http: bad trusted proxy " + e);
    int max = p->v6 ? 128 : 32;
    if (bits < 0) bits = max;
    if (bits > max) return platform::fail("http: bad trusted proxy " + e);
    t.ranges_.push_back(Range{p->v6, p->a, bits});
  }
  return t;
}

bool TrustedProxies::contains(std::string_view ip) const {
  auto p = parse_ip(ip);
  if (!p) return false;
  for (const auto& r : ranges_) {
    if (r.v6 != p->v6) continue;
    int full = r.bits / 8, rest = r.bits % 8;
    if (std::memcmp(r.addr.data(), p->a.data(), static_cast<std::size_t>(full)) != 0) continue;
    if (rest != 0) {
      auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if ((r.addr[static_cast<std::size_t>(full)] & mask) != (p->a[static_cast<std::size_t>(full)] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string TrustedProxies::client_ip(std::string_view peer_ip, const message::Headers& headers) const {
  if (!ranges_.empty() && contains(peer_ip)) {
    if (auto xff = headers.find("X-Forwarded-For")) {
      std::string_view v = *xff;
      // From the right: the first address that is not a trusted proxy is the client.
      while (!v.empty()) {
        auto comma = v.rfind(',');
        std::string_view item = trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(0, comma);
        if (!parse_ip(item)) break;
        if (v.empty() || !contains(item)) return std::string(item);
      }
    }
    if (auto real = headers.find("X-Real-IP")) {
      std::string_view item = trim(*real);
      if (parse_ip(item)) return std::string(item);
    }
  }
  return std::string(peer_ip);
}

std::string_view host_of(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  // A single colon separates the port; several without brackets mean a bare IPv6 address, returned
  // whole.
  if (colon != std::string_view::npos && address.find(':') == colon) return address.substr(0, colon);
  return address;
}

}  // namespace tools::http
