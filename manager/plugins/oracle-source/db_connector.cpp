#include "manager/plugins/oracle-source/db_connector.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace oracle_source {

using cache_connector::common::ColumnType;
using db_plugins::Result;
using db_plugins::Status;
using tools::platform::fail;

PoolParams Params(const std::vector<db_plugins::FieldValue>& f) {
  using db_plugins::Field;
  PoolParams p;
  p.user = Field(f, "login");
  p.password = Field(f, "password");
  p.connect_string = fmt::format("//{}:{}/{}", Field(f, "host"), Field(f, "port"), Field(f, "database"));
  return p;
}

std::string PageSql(const std::string& query, const std::string& order_by, service::SortOrder order, int64_t limit,
                    int64_t offset) {
  std::string sql = fmt::format("select * from ({}) t ", query);
  if (!order_by.empty())
    sql += fmt::format("order by {} {} ", db_plugins::QuoteIdent(order_by, '"'),
                       order == service::kSortDesc ? "desc" : "asc");
  if (limit > 0) sql += fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY ", offset, limit);
  return sql;
}

ColumnType BaseType(const std::string& t) {
  static const std::map<std::string, ColumnType, std::less<>> m = {
      {"NUMBER", ColumnType::Number},
      {"DOUBLE", ColumnType::Number},
      {"DATE", ColumnType::DateTime},
      {"TIMESTAMP", ColumnType::DateTime},
      {"TIMESTAMP WITH TIME ZONE", ColumnType::DateTime},
      {"TIMESTAMP WITH LOCAL TIME ZONE", ColumnType::DateTime},
  };
  auto it = m.find(t);
  return it == m.end() ? ColumnType::Text : it->second;
}

bool Excluded(const std::string& t) {
  static const std::set<std::string, std::less<>> s = {"BLOB", "BFILE", "OBJECT"};
  return s.contains(t);
}

namespace {

// v / 10^prec with the trailing zeros of the fraction dropped.
std::string frac(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t f = v % div;
  if (f != 0) {
    std::string digits = fmt::format("{:0{}}", f, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(int64_t d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = frac(u, 3) + "µs";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    std::string s = frac(u % 60'000'000'000ULL, 9) + "s";
    uint64_t mins = secs / 60 % 60, hours = secs / 3600;
    if (hours > 0) out = fmt::format("{}h{}m{}", hours, mins, s);
    else if (secs >= 60) out = fmt::format("{}m{}", mins, s);
    else out = s;
  }
  return neg ? "-" + out : out;
}

service::Value Convert(service::Value v, const std::string& type, bool decimal) {
  if (v.is_null()) return v;
  if (decimal) {
    if (auto s = v.get_if<std::string>()) return service::Value(db_plugins::DecimalToFloat(*s));
    return v;
  }
  if (type == "INTERVAL DAY TO SECOND") {
    if (auto i = v.get_if<int64_t>()) return service::Value(FormatDuration(*i));
    return v;
  }
  if (type == "RAW" || type == "LONG RAW") {
    if (auto b = v.get_if<service::Bytes>()) return service::Value(b->data);
  }
  return v;
}

Status LoadClientLibrary() {
  static std::once_flag once;
  static std::string error;
  static void* lib = nullptr;
  std::call_once(once, [] {
    constexpr const char* kName = "libclntsh.so";
    lib = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    std::string first = lib ? "" : ::dlerror();
    if (!lib) {
      if (const char* home = std::getenv("ORACLE_HOME"); home && *home) {
        std::string path = std::string(home) + "/lib/" + kName;
        lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) first += "; " + std::string(::dlerror());
      }
    }
    if (!lib) error = "cannot load the Oracle client library: " + first;
  });
  if (!lib) return fail(error);
  return {};
}

Status Connector::Connect(const std::vector<db_plugins::FieldValue>&) {
  KV_CHECK(LoadClientLibrary());
  // Sessions through the loaded library are not built in this version.
  return fail("oracle: sessions through the client library are not available in this build");
}

Result<std::vector<service::ColumnInfo>> Connector::GetColumns(const std::string&) {
  return fail("oracle: not connected");
}
Result<std::vector<service::DataItem>> Connector::GetRows(const std::string&, const std::string&, service::SortOrder,
                                                          int64_t, int64_t) {
  return fail("oracle: not connected");
}
Result<int64_t> Connector::GetTotal(const std::string&) { return fail("oracle: not connected"); }
Result<std::unique_ptr<db_plugins::DBReader>> Connector::NewDBReader(int64_t, const std::string&) {
  return fail("oracle: not connected");
}

}  // namespace oracle_source
