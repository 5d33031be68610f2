#pragma once
// The steps of configuration loading: environment names, reading a JSON or YAML file into a key tree,
// converting file and environment values to members, and the three printed forms of the settings.
// ConfigEmbedding (config_embedding.hpp) strings them together; tests use them directly.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/config/fields.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redact/redact.hpp"

namespace tools::config {

using tools::platform::Result;
using tools::platform::Status;

// Looks a variable up; nullopt when it is not set (a variable set to the empty text gives "").
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

// Upper-cased prefix, "_" and key, every "." turned into "_" ("kestrovane_core", "http.port" ->
// "KESTROVANE_CORE_HTTP_PORT"). Without a prefix the name is the upper-cased key alone.
std::string env_name(std::string_view prefix, std::string_view key);

// The text after the last "." that follows the last "/" of the path; nullopt when there is none.
std::optional<std::string> file_format(std::string_view path);

// Reads a JSON (".json") or YAML (".yaml", ".yml") file into a tree whose keys are all lower-cased.
Result<nlohmann::json> read_file(const std::string& path);

// Conversions of text (environment values, YAML scalars) in the loader's rules: integers in decimal,
// hexadecimal after 0x, octal after a leading 0; booleans true/false, 1/0 (and t/f); byte lists as
// hexadecimal text. The empty text gives 0, false or an empty list.
Result<long long> parse_signed(std::string_view text, int bits);
Result<unsigned long long> parse_unsigned(std::string_view text, int bits);
Result<bool> parse_bool(std::string_view text);
Result<std::vector<std::uint8_t>> parse_hex(std::string_view text);
std::string to_hex(const std::vector<std::uint8_t>& bytes);

// The record's current contents as a key tree (sections as sub-trees, squashed sections flattened).
// With mask, secret members are replaced by "********" (an empty secret stays empty) and connection
// strings lose only their password. Aborts on two members with the same key (a programming fault).
nlohmann::json to_tree(const std::vector<Field>& fields, bool mask);

// Writes the effective settings into the members: the environment over the file over what the members
// hold already (the built-in defaults). Every member that cannot be converted is named in the error;
// the members are written only when all of them convert.
Status decode(const std::vector<Field>& fields, const nlohmann::json& file_tree, std::string_view prefix,
              const EnvLookup& env);

// "env": one line "PREFIX_KEY=value" per member; "yaml": a YAML document; anything else: JSON indented
// by four blanks. Keys in alphabetical order.
std::string marshal(const nlohmann::json& tree, std::string_view prefix, std::string_view format);
std::string marshal_env(const nlohmann::json& tree, std::string_view prefix);
std::string marshal_yaml(const nlohmann::json& tree);
std::string marshal_json(const nlohmann::json& tree);

// A connection string with its secrets replaced by "********": tools::redact::dsn, every form it knows.
std::string mask_dsn(std::string_view dsn);
inline constexpr std::string_view kMask = tools::redact::kMask;

}  // namespace tools::config
