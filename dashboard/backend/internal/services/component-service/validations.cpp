/*
 * Reads a component package's config.json into a ComponentConfig. The ZIP entry points differ
 * mainly in how they make the reader; they hand it, opened or failed, to from_archive, which
 * inflates the entry under a byte cap and passes the text to decode. Failures travel back as
 * Result values, mostly wrapped with the name of the step that failed. The key and version helpers
 * touch no archive and work on their arguments alone.
 */
#include "dashboard/backend/internal/services/component-service/validations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/zip/zip.hpp"

namespace dashboard::internal::services::component_service {

namespace se = ::tools::server_errors;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

// The try covers parsing and member reading together, so a std::exception from either becomes an
// error Result carrying its text.
Result<ComponentConfig> decode(const std::string& bytes) {
  try {
    const auto j = nlohmann::ordered_json::parse(bytes);
    if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into ComponentConfig");
    ComponentConfig config;
    ::tools::json::read_any_case(j, config);
    // A null view_options is replaced by {} so that a decoded config holds an object here; an
    // array, string or number is refused.
    if (!config.ViewOptions.is_object()) {
      if (!config.ViewOptions.is_null()) return fail("json: view_options is not an object");
      config.ViewOptions = nlohmann::json::object();
    }
    return config;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<ComponentConfig> from_archive(Result<::tools::zip::Reader> opened, std::size_t max_config_bytes) {
  if (!opened) return fail_wrap(opened.error(), "component_service service ValidateZipFile NewReader failed");
  for (std::size_t i = 0; i < opened->size(); ++i) {
    auto entry = opened->entry(i);
    if (!entry) return fail_wrap(entry.error(), "component_service service ValidateZipFile Open failed");
    if (entry->name != "config.json") continue;
    std::string bytes;
    bool too_large = false;
    auto read = opened->read(i, [&](std::string_view piece) {
      // Comparing with the room left cannot wrap, since bytes never grows past the limit: with a
      // limit of 10 and 6 bytes held, a piece of 4 fits and a piece of 5 stops the read before it
      // is appended.
      if (piece.size() > max_config_bytes - bytes.size()) {
        too_large = true;
        return false;
      }
      bytes.append(piece);
      return true;
    });
    // Tested before read so that a stop for size gets its own message, whatever read reports when
    // the callback returns false.
    if (too_large) {
      return fail_wrap(Error("config.json exceeds " + std::to_string(max_config_bytes) + " bytes"),
                       "component_service service ValidateZipFile ReadAll failed");
    }
    if (!read) return fail_wrap(read.error(), "component_service service ValidateZipFile ReadAll failed");
    auto config = decode(bytes);
    if (!config) return fail_wrap(config.error(), "component_service service ValidateZipFile Unmarshal failed");
    return config;
  }
  return std::unexpected(se::BadRequest("config file not found").error());
}

}  // namespace

Result<ComponentConfig> ValidateZipFile(std::string_view archive, const std::shared_ptr<::tools::logging::Logger>&,
                                        std::size_t max_config_bytes) {
  return from_archive(::tools::zip::Reader::FromMemory(archive), max_config_bytes);
}

Result<ComponentConfig> ValidateZipFileAt(const std::string& path, std::size_t max_config_bytes) {
  return from_archive(::tools::zip::Reader::FromFile(path), max_config_bytes);
}

Result<ComponentConfig> ValidateZipPath(const std::string& path, const std::shared_ptr<::tools::logging::Logger>& log,
                                        std::size_t max_config_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_wrap(Error(std::strerror(errno)), "component_service service ValidateZipPath Open failed");
  struct ::stat st {};
  // The branches store their result in out instead of returning it, so that the descriptor is
  // closed after success and failure alike.
  Result<ComponentConfig> out = std::unexpected(Error("unknown error"));
  if (::fstat(fd, &st) != 0) {
    out = fail_wrap(Error(std::strerror(errno)), "component_service service ValidateZipPath Stat failed");
  } else if (auto config = from_archive(::tools::zip::Reader::FromFile(path), max_config_bytes); !config) {
    out = fail_wrap(config.error(), "component_service service ValidateZipPath ValidateZipFile failed");
  } else {
    out = std::move(config);
  }
  if (::close(fd) != 0 && log) {
    log->errorf("component_service service ValidateZipPath file.Close failed: {}", std::strerror(errno));
  }
  return out;
}

std::string GetComponentKeyFromZip(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  // The folder goes before the extension is looked for, so that a dot in it is not taken for one:
  // "v1.2/chart" gives "chart", not "v1".
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

Status ValidateVersionsOnUpdate(const tools::Version& old_version, const tools::Version& new_version,
                                bool from_major_zero) {
  auto refused = [](const char* message, const char* condition) -> Status {
    auto e = se::ValidationError({{"component_config", se::ValidationErrorField{"", "version", condition}}});
    e.Message = message;
    return std::unexpected(e.error());
  };
  // The major test comes first and decides what is reported: 1.4 to 2.1 fails as "major" though
  // its minor is lower too, 1.4 to 1.3 fails as "minor", and 1.4 to 1.4 passes.
  if (new_version.Major != old_version.Major && !(from_major_zero && old_version.Major == 0))
    return refused("invalid major version", "major");
  if (new_version.Minor < old_version.Minor) return refused("invalid minor version", "minor");
  return {};
}

}  // namespace dashboard::internal::services::component_service
