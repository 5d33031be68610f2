#pragma once
// ConfigEmbedding: the first member of every service's configuration record. Init overlays the record's
// built-in defaults with a JSON or YAML file and then with the environment; Marshal prints the
// effective settings for the command "echo".
//
//   struct Config { tools::config::ConfigEmbedding embedding; ...; template <class V> void visit(V&); };
//   Config cfg;                         // defaults written by the member initialisers
//   cfg.embedding.Init(path, cfg, "kestrovane_core");
//   std::cout << cfg.embedding.Marshal("env");

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/config/fields.hpp"
#include "common/backend/tools/config/loader.hpp"

namespace tools::config {

// What loading found, before anything is printed.
struct LoadReport {
  std::optional<std::string> read_error;  // the file could not be read (not fatal)
  Status decoded;                         // a value that does not convert (fatal for Init)
};

// Reads the file and the environment into the listed members.
LoadReport load(const std::string& path, const std::vector<Field>& fields, std::string_view prefix,
                const EnvLookup& env);

class ConfigEmbedding {
 public:
  // Where Init reads and writes; the defaults are the process's environment, stdout and stderr, exit().
  struct Options {
    EnvLookup env;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    std::function<void(int)> exit;
  };

  ConfigEmbedding() = default;
  // The embedding refers to the record around it, so it is neither copied nor moved with it.
  ConfigEmbedding(const ConfigEmbedding&) = delete;
  ConfigEmbedding& operator=(const ConfigEmbedding&) = delete;

  // Fills the record with the effective settings: writes "unable to read config, %v" to stderr when the
  // file cannot be read (and goes on), "unable to decode into struct, %v" and exits with status 1 when a
  // value does not convert, then prints "Using config file: <path>" on stdout.
  template <class Record>
  void Init(const std::string& path, Record& record, const std::string& env_prefix, Options options = {}) {
    collect_ = [&record] { return collect_fields(record); };
    env_prefix_ = env_prefix;
    init(path, std::move(options));
  }

  // The effective settings as "env", "yaml" or (any other format) JSON; secrets masked.
  // Before Init: "error while decode config struct".
  std::string Marshal(std::string_view format) const;

  const std::string& env_prefix() const { return env_prefix_; }

 private:
  void init(const std::string& path, Options options);
  std::function<std::vector<Field>()> collect_;
  std::string env_prefix_;
};

// Builds a service's record with its defaults and loads the file (default_path when path is empty) and
// the environment over them, as ConfigEmbedding::Init does.
template <class Record>
std::unique_ptr<Record> Load(const std::string& path, std::string_view default_path, const std::string& env_prefix,
                             ConfigEmbedding::Options options = {}) {
  auto record = std::make_unique<Record>();
  record->embedding.Init(path.empty() ? std::string(default_path) : path, *record, env_prefix, std::move(options));
  return record;
}

}  // namespace tools::config
