#include "common/backend/tools/config/config_embedding.hpp"

#include <cstdlib>
#include <iostream>

namespace tools::config {

LoadReport load(const std::string& path, const std::vector<Field>& fields, std::string_view prefix,
                const EnvLookup& env) {
  LoadReport report;
  nlohmann::json file_tree = nlohmann::json::object();
  if (auto r = read_file(path)) {
    file_tree = std::move(*r);
  } else {
    report.read_error = r.error().what();
  }
  report.decoded = decode(fields, file_tree, prefix, env);
  return report;
}

void ConfigEmbedding::init(const std::string& path, Options options) {
  if (!options.env) options.env = process_env();
  std::ostream& out = options.out ? *options.out : std::cout;
  std::ostream& err = options.err ? *options.err : std::cerr;
  if (!options.exit) options.exit = [](int code) { std::exit(code); };

  std::vector<Field> fields = collect_();
  (void)to_tree(fields, false);  // aborts on a record that declares a key twice
  LoadReport report = load(path, fields, env_prefix_, options.env);
  if (report.read_error) err << "unable to read config, " << *report.read_error << "\n";
  if (!report.decoded) {
    err << "unable to decode into struct, " << report.decoded.error().what() << "\n";
    err.flush();
    out.flush();
    options.exit(1);
    return;
  }
  out << "Using config file: " << path << "\n";
  out.flush();
}

std::string ConfigEmbedding::Marshal(std::string_view format) const {
  if (!collect_) return "error while decode config struct";
  try {
    return marshal(to_tree(collect_(), true), env_prefix_, format);
  } catch (const std::exception&) {
    return "error while decode config struct";
  }
}

}  // namespace tools::config
