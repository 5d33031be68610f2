#include "common/backend/tools/testing/wrk.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tools::testing {
namespace {

// A word for the shell, inside single quotes.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double to_ms(const std::string& text) {
  double v = std::strtod(text.c_str(), nullptr);
  if (text.find("us") != std::string::npos) return v / 1000.0;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('s') != std::string::npos) return v * 1000.0;
  return v;
}

}  // namespace

std::optional<WrkResult> wrk(const std::string& url, const WrkOptions& o) {
  std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency", o.threads, o.connections, o.seconds);
  for (const auto& h : o.headers) cmd += " -H " + quoted(h);
  cmd += " " + quoted(url) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  auto pos = out.find("Requests/sec:");
  if (pos == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk failed or saw error answers: %s\n", out.c_str());
    return std::nullopt;
  }
  WrkResult r;
  r.rps = std::strtod(out.c_str() + pos + 13, nullptr);
  auto pct = [&](const char* key) {
    auto at = out.find(key, out.find("Latency Distribution"));
    if (at == std::string::npos) return 0.0;
    std::string rest = out.substr(at + std::string(key).size());
    auto b = rest.find_first_not_of(' ');
    return to_ms(rest.substr(b, rest.find('\n') - b));
  };
  r.p50_ms = pct(" 50%");
  r.p99_ms = pct(" 99%");
  return r;
}

}  // namespace tools::testing
