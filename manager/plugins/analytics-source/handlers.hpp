#pragma once
// analytics-source's calls. Each call logs in on its own (the code table, then the log-in command at
// "<address>/api/v1" or, when that answers another status than 200, at the bare address), works with a client
// of its own and logs out before it answers; a load hands its client to the load's task, which logs out.
//
// LoadData answers once it has logged in and checked its request: the scenario run (which may take hours)
// and everything after it run on the load's task, so a run longer than the manager's call limit completes,
// and its failures reach the manager as the load's Error chunk.

#include <functional>
#include <memory>
#include <string>

#include "common/backend/service/handlers.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "manager/plugins/analytics-source/client.hpp"

namespace analytics_source {

// "http://" in front of an address shorter than 4 characters or not beginning with "http"; one final "/" cut.
std::string NormalizeAddress(std::string address);
// The twelve spellings of a boolean; any other text is the syntax error quoting it.
Result<bool> ParseBool(const std::string& text);
// Unicode lower case (ICU).
std::string LowerCase(const std::string& text);

class KestrovaneHandlers : public service::MsHandlers {
 public:
  struct Options {
    KestrovaneClient::Options client;
    source_plugins::LoadRunner::Options runner{.name = "analytics-load"};
  };
  KestrovaneHandlers() : KestrovaneHandlers(Options{}) {}
  explicit KestrovaneHandlers(Options options);

  service::MsTransportInfoResponse Info() override;
  Status CheckConnection(service::MsTransportConnectRequest r) override;
  Result<service::MsTransportDatasetListResponse> DatasetList(service::MsTransportDatasetListRequest r) override;
  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest r) override;
  Status LoadData(service::MsTransportLoadDataRequest r) override;

  // Logs in with the connect fields.
  Result<std::unique_ptr<KestrovaneClient>> auth(const Ctx& ctx, const std::vector<service::FieldValue>& fields);
  source_plugins::LoadRunner& runner() { return runner_; }

 private:
  Options opt_;
  tools::http_client::Client http_;  // the plug-in's one HTTP client
  source_plugins::LoadRunner runner_;
};

}  // namespace analytics_source
