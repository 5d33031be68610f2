#pragma once
// Requests to the dataset service: the catalogue, the files of a dataset and the download of a file, each
// with Basic authentication; every part of a dataset or file reference one encoded path segment.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/source-plugins/web.hpp"
#include "manager/plugins/kaggle-source/helpers.hpp"

namespace kaggle_source {

// The service's API address; the public one unless the environment moves it.
inline constexpr const char* kApiEnv = "KV_KAGGLE_API_URL";
inline constexpr const char* kPublicApi = "https://www.kaggle.com";
// The folder under which each process keeps its stored archives (in a folder of its own) while they load.
inline constexpr const char* kDownloadsEnv = "KV_KAGGLE_DOWNLOAD_DIR";
inline constexpr const char* kDefaultDownloads = "/tmp/kaggle";

struct Credentials {
  std::string user;
  std::string token;
};

struct DatasetItem {
  std::string ref;
  std::string title;
};

struct DatasetColumn {
  int64_t order = 0;
  std::string name, type, description;
};

struct DatasetFile {
  std::string name, description, fileType, ref;
  std::vector<DatasetColumn> columns;
};

// A started download: its CSV lines (the header not read yet).
struct Download {
  std::unique_ptr<CsvLines> lines;
};

class Api {
 public:
  // `folder`: where this process stores archives while they load (made at the first one).
  Api(const source_plugins::WebClient& web, std::string base, std::string folder, source_plugins::LoadRunner& tasks)
      : web_(web), base_(std::move(base)), folder_(std::move(folder)), tasks_(tasks) {}

  Result<std::vector<DatasetItem>> catalogue(const Credentials& c, const std::string& search) const;
  Result<std::vector<DatasetFile>> files(const Credentials& c, const std::string& dataset) const;
  // Downloads the file named by the whole id: its body streamed, or an archive stored whole and its first
  // entry opened (the stored file goes when the download's lines are destroyed, or at once on a failure).
  Result<Download> download(const Credentials& c, const std::string& id) const;

  const std::string& folder() const { return folder_; }

 private:
  Result<nlohmann::json> get_json(const Credentials& c, const std::string& url) const;
  const source_plugins::WebClient& web_;
  std::string base_;
  std::string folder_;
  source_plugins::LoadRunner& tasks_;
};

// The id's "/"-parts as path segments; "." and ".." (and an empty id) are refused.
Result<std::string> IdPath(const std::string& id);

// A version 4 UUID in its text form.
std::string NewUuid();

}  // namespace kaggle_source
