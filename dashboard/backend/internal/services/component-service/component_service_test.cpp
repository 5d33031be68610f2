#include "dashboard/backend/internal/services/component-service/validations.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/zip/zip.hpp"

namespace dashboard::internal::services::component_service {
namespace {

namespace fs = std::filesystem;
namespace se = ::tools::server_errors;

// A stored (uncompressed) ZIP archive of the entries as given, repeated names included.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto crc32 = [](std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto u16 = [](std::string& o, unsigned v) { o.push_back(char(v & 0xFF)), o.push_back(char((v >> 8) & 0xFF)); };
  auto u32 = [&](std::string& o, std::uint32_t v) { u16(o, v & 0xFFFF), u16(o, v >> 16); };
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size()), crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0), u32(out, crc);
    u32(out, size), u32(out, size), u16(out, static_cast<unsigned>(name.size())), u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50), u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0);
    u16(central, 0), u32(central, crc), u32(central, size), u32(central, size);
    u16(central, static_cast<unsigned>(name.size())), u16(central, 0), u16(central, 0), u16(central, 0);
    u16(central, 0), u32(central, 0), u32(central, offset);
    central += name;
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, static_cast<unsigned>(entries.size()));
  u16(out, static_cast<unsigned>(entries.size())), u32(out, static_cast<std::uint32_t>(central.size())), u32(out, at);
  u16(out, 0);
  return out;
}

TEST(ComponentPackage, ConfigOfTheFirstRootEntry) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string version;  // of the decoded record
    std::string error;    // a part of the failure's text
  } cases[] = {
      {"only in a sub-folder", {{"sub/config.json", "{}"}, {"index.js", "x"}}, "", "config file not found"},
      // The ZIP reader checks an archive's consistency: two entries of one name are refused whole, as the
      // manager's storage refuses them when it unpacks the package.
      {"two of one name",
       {{"config.json", R"({"version":"1.2.3"})"}, {"config.json", R"({"version":"9.9.9"})"}},
       "",
       "component_service service ValidateZipFile NewReader failed"},
      {"the first root one", {{"a/config.json", "{"}, {"config.json", R"({"version":"1.2.3"})"}}, "1.2.3", ""},
      {"undecodable", {{"config.json", "{"}}, "", "component_service service ValidateZipFile Unmarshal failed"},
      {"an empty object", {{"config.json", "{}"}}, "", ""},
      {"a label that is text",
       {{"config.json", R"({"label":"Bar"})"}},
       "",
       "component_service service ValidateZipFile Unmarshal failed"},
      {"a version that is a number", {{"config.json", R"({"version":5})"}}, "", "Unmarshal failed"},
      {"view options that are a list", {{"config.json", R"({"view_options":[1]})"}}, "", "Unmarshal failed"},
      {"names in another case", {{"config.json", R"({"VERSION":"2.0.1","Label":{"en":"Bars"}})"}}, "2.0.1", ""},
      {"the exact name first", {{"config.json", R"({"Version":"2.0.0","version":"1.0.0"})"}}, "1.0.0", ""},
      {"a name of another case only", {{"Config.json", "{}"}}, "", "config file not found"},
  };
  for (const auto& tc : cases) {
    auto got = ValidateZipFile(stored_zip(tc.entries), nullptr);
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().what();
      EXPECT_EQ(got->Version, tc.version) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_NE(got.error().what().find(tc.error), std::string::npos) << tc.name << ": " << got.error().what();
    }
  }
  auto missing = ValidateZipFile(stored_zip({{"a.txt", "x"}}), nullptr);
  ASSERT_FALSE(missing);
  const auto* e = missing.error().find<se::ServiceError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "bad request");
  EXPECT_EQ(e->Title, "Bad request");
  EXPECT_EQ(e->HttpCode, 400);
  EXPECT_FALSE(e->SourceError.has_value());

  auto full = ValidateZipFile(
      stored_zip({{"config.json", R"({"label":{"ru":"Столбцы","en":"Bars"},"icon":"i.svg","sdk_version":"3",
                     "data_options":[{"dataset_id":4,"method":"table","blocks":[]}],"view_options":{"a":[1]},"x":1})"}}),
      nullptr);
  ASSERT_TRUE(full) << full.error().what();
  EXPECT_EQ(full->Label.at("ru"), "Столбцы");
  EXPECT_EQ(full->IconPath, "i.svg");
  EXPECT_EQ(full->SdkVersion, "3");
  ASSERT_EQ(full->DataOptions.size(), 1u);
  EXPECT_EQ(full->DataOptions[0].dataset_id, 4u);
  EXPECT_EQ(full->ViewOptions, nlohmann::json({{"a", {1}}}));

  auto not_zip = ValidateZipFile("not an archive", nullptr);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().what().rfind("component_service service ValidateZipFile NewReader failed: ", 0), 0u)
      << not_zip.error().what();
}

// A config.json that inflates beyond the bound fails the check before it is held in memory whole; at the
// bound it is read. The same archive through a path and through the parked file.
TEST(ComponentPackage, ConfigBeyondItsBound) {
  ::tools::testing::TempDir dir;
  const std::string padded = R"({"version":"1.2.3","icon":")" + std::string(2000, 'a') + R"("})";
  auto write = [&](const std::string& name, const std::string& config) {
    const std::string path = (dir.path() / name).string();
    auto w = ::tools::zip::Writer::ToFile(path);
    EXPECT_TRUE(w && w->add_bytes("config.json", config) && w->close());
    return path;
  };
  const std::string at_bound = write("at.zip", padded);
  const std::string inflated = write("big.zip", "{\"icon\":\"" + std::string(8u << 20, ' ') + "\"}");
  EXPECT_TRUE(ValidateZipFileAt(at_bound, padded.size()));
  EXPECT_TRUE(ValidateZipPath(at_bound, nullptr, padded.size()));
  for (auto [path, bound] : {std::pair{at_bound, padded.size() - 1}, std::pair{inflated, kDefaultMaxConfigBytes}}) {
    auto got = ValidateZipFileAt(path, bound);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(std::string(got.error().what()).rfind("component_service service ValidateZipFile ReadAll failed", 0), 0u)
        << got.error().what();
    EXPECT_NE(std::string(got.error().what()).find("config.json exceeds " + std::to_string(bound) + " bytes"),
              std::string::npos)
        << got.error().what();
    EXPECT_FALSE(ValidateZipPath(path, nullptr, bound)) << path;
  }
}

TEST(ComponentPackage, FromAPath) {
  ::tools::testing::TempDir dir;
  const auto path = (dir.path() / "bar.zip").string();
  std::ofstream(path, std::ios::binary) << stored_zip({{"config.json", R"({"version":"1.4.0"})"}});
  auto got = ValidateZipPath(path, nullptr);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->Version, "1.4.0");
  auto gone = ValidateZipPath((dir.path() / "none.zip").string(), nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what().rfind("component_service service ValidateZipPath Open failed: ", 0), 0u);
  std::ofstream((dir.path() / "bad.zip").string()) << "text";
  auto bad = ValidateZipPath((dir.path() / "bad.zip").string(), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().rfind(
                "component_service service ValidateZipPath ValidateZipFile failed: component_service service "
                "ValidateZipFile NewReader failed",
                0),
            0u)
      << bad.error().what();
}

TEST(ComponentPackage, KeysOfArchivePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"pkg/bar-chart.zip", "bar-chart"},
      {"chart.beta.zip", "chart.beta"},
      {"dir/plain", "plain"},
      {"dir/.zip", ""},
      {"dir/map.zip/", "map"},
      {"", "."},
      {"///", "/"},
      {"/a/b.c/d", "d"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(GetComponentKeyFromZip(path), key) << path;
}

TEST(ComponentPackage, VersionsOnReplacement) {
  auto v = [](const char* text) { return tools::GetVersion(text).value_or(tools::Version{}); };
  // The last column: a stored major version 0 may change (the component migration's rule).
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"1.4.0", "1.4.0", "", false},      {"1.4.0", "1.3.9", "minor", false}, {"1.4.9", "1.4.1", "", false},
      {"1.4.0", "2.0.0", "major", false}, {"junk", "1.0.0", "major", false},  {"1.4.0", "1.5.0", "", false},
      {"0.4.0", "1.5.0", "major", false}, {"0.4.0", "1.5.0", "", true},       {"junk", "1.0.0", "", true},
      {"0.4.0", "1.0.0", "minor", true},  {"0.4.0", "0.3.0", "minor", true},  {"1.4.0", "2.0.0", "major", true},
      {"2.0.0", "0.9.0", "major", true},
  };
  for (const auto& [old_text, new_text, refused, from_zero] : cases) {
    auto st = ValidateVersionsOnUpdate(v(old_text), v(new_text), from_zero);
    if (std::string(refused).empty()) {
      EXPECT_TRUE(st) << old_text << " -> " << new_text;
      continue;
    }
    ASSERT_FALSE(st) << old_text << " -> " << new_text;
    const auto* e = st.error().find<se::ServiceError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Type, "validation error");
    EXPECT_EQ(e->Title, "Validation request error");
    EXPECT_EQ(e->Message, std::string("invalid ") + refused + " version");
    EXPECT_EQ(e->HttpCode, 400);
    EXPECT_EQ(e->Errors, nlohmann::json({{"component_config", {{"key", "version"}, {"condition", refused}}}}));
  }
}

TEST(ComponentPackage, SystemComponentsFolder) {
  ::tools::testing::TempDir dir;
  const auto folder = (dir.path() / "system").string();
  fs::create_directories(folder + "/folder.zip");
  for (const char* name : {"b.zip", "a.zip", "c.ZIP", "d.zip.bak", "e.txt"}) std::ofstream(folder + "/" + name) << "x";
  auto paths = GetDefaultComponentsRepoPaths(folder + "/");
  ASSERT_TRUE(paths) << paths.error().what();
  EXPECT_EQ(*paths, (std::vector<std::string>{folder + "/a.zip", folder + "/b.zip", folder + "/folder.zip"}));
  auto none = GetDefaultComponentsRepoPaths(folder + "/missing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what().rfind("component_service service GetDefaultComponentsRepoPaths ReadDir failed", 0), 0u);

  auto [found, found_error] = FindDefaultComponentFilePath(folder, "a");
  EXPECT_EQ(found, folder + "/a.zip");
  EXPECT_FALSE(found_error);
  auto [absent, absent_error] = FindDefaultComponentFilePath(folder, "zz");
  EXPECT_EQ(absent, folder + "/zz.zip");
  ASSERT_TRUE(absent_error);
  EXPECT_EQ(absent_error->what().rfind("component_service service FindDefaultComponentFilePath Stat failed", 0), 0u);
}

}  // namespace
}  // namespace dashboard::internal::services::component_service
