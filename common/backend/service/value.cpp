#include "common/backend/service/value.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace service {

TimeInstant TimeInstant::from_sys(std::chrono::system_clock::time_point t, int32_t offset, std::string zone) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return TimeInstant{sec, static_cast<uint32_t>(rem), offset, std::move(zone)};
}

std::chrono::system_clock::time_point TimeInstant::to_sys() const {
  using namespace std::chrono;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  int64_t sec = seconds;
  if (sec > kMaxSec) sec = kMaxSec;
  if (sec < -kMaxSec) sec = -kMaxSec;
  auto d = duration_cast<system_clock::duration>(std::chrono::seconds(sec) + nanoseconds(nanos));
  return system_clock::time_point(d);
}

std::string TimeInstant::to_string() const {
  // Civil date of (seconds + offset), computed without the C library so any year works.
  int64_t local = seconds + offset;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  // Howard Hinnant's days -> civil date.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    int32_t o = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  }
  return out;
}

std::string Value::debug_string() const {
  struct V {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t u) const { return fmt::format("{}u", u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return fmt::format("\"{}\"", s); }
    std::string operator()(const Bytes& b) const { return fmt::format("bytes[{}]", b.data.size()); }
    std::string operator()(const TimeInstant& t) const { return fmt::format("time({} {})", t.to_string(), t.zone); }
    std::string operator()(const ValueList& l) const {
      std::string s = "[";
      for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + l[i].debug_string();
      return s + "]";
    }
    std::string operator()(const ValueMap& m) const {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, v] : m) {
        s += (first ? "" : ", ") + k + ": " + v.debug_string();
        first = false;
      }
      return s + "}";
    }
  };
  return std::visit(V{}, v_);
}

}  // namespace service
