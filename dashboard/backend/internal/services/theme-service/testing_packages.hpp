#pragma once
// Theme packages crafted by python3's zipfile for tests: entries in the order given (repeated names kept),
// names in any case or inside folders, and entries that inflate far beyond their stored size.
//
//   std::string zip = testing::craft_zip(dir, {{"theme.json", R"({"name":"a"})"}, {"theme.css", ""}});

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dashboard::internal::services::theme_service::testing {

struct CraftedEntry {
  std::string name;
  std::string data;
  // Appended to data: this many zero bytes (deflated, so a few kilobytes stand for megabytes).
  std::size_t zeros = 0;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The archive's bytes; dir is a scratch folder of the test.
inline std::string craft_zip(const std::filesystem::path& dir, const std::vector<CraftedEntry>& entries) {
  nlohmann::json listing = nlohmann::json::array();
  for (const auto& e : entries) listing.push_back({{"name", e.name}, {"data", e.data}, {"zeros", e.zeros}});
  const auto listing_path = dir / "entries.json", out = dir / "crafted.zip", script = dir / "craft.py";
  std::ofstream(listing_path) << listing.dump();
  std::ofstream(script) << R"PY(
import json, sys, warnings, zipfile
warnings.simplefilter("ignore")
entries = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        z.writestr(e["name"], e["data"].encode() + b"\0" * e["zeros"])
)PY";
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + listing_path.string() + "' '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("craft_zip: python3 failed");
  return read_file(out);
}

}  // namespace dashboard::internal::services::theme_service::testing
