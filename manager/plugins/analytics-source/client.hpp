#pragma once
// The analytics server's operations over the command protocol, for one logged-in session. Listing, running
// and paging differ between server versions 5.6 and 5.7; a server of any other version lists, runs and pages
// nothing (kUnknownVersion, an Abort) and serves the rest.
//
// A client belongs to one task at a time: the handler that logged in, and during a load the load's task,
// which ends the session with CloseConnection.

#include <functional>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "manager/plugins/analytics-source/protocol.hpp"

namespace analytics_source {

enum class ServerVersion { v56, v57, other };
// "5.6" and "5.7" (the version cut to its first two parts by the caller); anything else is other.
ServerVersion VersionOf(const std::string& two_parts);

// The server's data type code -> type name -> the plug-in's column type; and column type -> base type.
std::optional<std::string> OlapTypeName(int64_t code);
std::string ColumnTypeOf(const std::string& type_name);
cache_connector::common::ColumnType BaseTypeOf(const std::string& column_type);
std::string UnknownTypeText(int64_t code);

namespace texts {
inline constexpr const char* kScenarioNotFound = "Выбранный сценарий не найден! Возможно, он был удалён.";
inline constexpr const char* kRunStopped = "Воспроизведение сценария было остановлено!";
inline constexpr const char* kNoProgressCode = "Невозможно определить код прогресса!";
inline constexpr const char* kNoMultisphere = "В выбранном сценарии нет ни одной мультисферы!";
inline constexpr const char* kRunInterrupted = "Воспроизведение сценария было прервано либо поставлено на паузу!";
inline constexpr const char* kUnknownRunError = "Неизвестная ошибка воспроизведения сценария!";
inline constexpr const char* kOneLoadError = "Ошибка загрузки сценария: ";
inline constexpr const char* kLoadErrors = "Ошибки загрузки сценария: ";
}  // namespace texts

// The log-out that ends a session, sent once its call or load is over, whatever ended it.
inline constexpr std::chrono::seconds kLogoutLimit{30};

class KestrovaneClient {
 public:
  struct Options {
    // The pause between two polls of a run (and the clock it is measured by, for tests).
    std::chrono::milliseconds poll_pause{1000};
    std::function<void(const std::string&)> log;
  };
  KestrovaneClient(HttpSender sender, AuthData auth, ServerCodes codes, std::string base_url, ServerVersion version,
                   Options options);

  ServerVersion version() const { return version_; }
  const std::string& base_url() const { return base_url_; }

  // Sends the log-out; a failure is only logged.
  void CloseConnection(const Ctx& ctx);
  Result<std::vector<LayerData>> GetLayers(const Ctx& ctx);
  Status SetActiveLayer(const Ctx& ctx, const std::string& layer);
  Result<std::vector<ModuleData>> InitLayer(const Ctx& ctx, const std::string& layer);
  Result<std::string> GetCurrentDatetimeFormat(const Ctx& ctx);
  Result<ScenarioMetadata> GetScenarioMetadata(const Ctx& ctx, const std::string& scenario);
  Result<ZevavododurMetadataCommand> ExecuteGetCommand(const Ctx& ctx, const std::string& module,
                                                       const std::string& state, int64_t from_row, int64_t from_col,
                                                       int64_t num_row, int64_t num_col);
  // Moves every top dimension to the left, last first; `meta` follows each move.
  Status MoveUpDimsToLeft(const Ctx& ctx, const std::string& module, ZevavododurMetadataCommand& meta);
  // One request of n - 1 queries unfolding levels 0 .. n - 2.
  Status ExpandAllLeftDims(const Ctx& ctx, const std::string& module, int64_t n);
  // The multisphere's columns as the server shows them: the left dimensions (the top ones moved there first),
  // then the visible measures; a measure named like a dimension names both with " (dim)" and " (fact)".
  Result<std::vector<service::ColumnInfo>> GetZevavododurColumns(const Ctx& ctx, const std::string& module);
  Result<int64_t> GetNumRow(int64_t limit) const;
  Result<std::vector<ScenarioData>> GetScenarioList(const Ctx& ctx);
  // Runs the scenario and answers its multisphere module. `run` bounds the waiting for the run alone: it is
  // looked at before each poll.
  Result<std::string> RunScenario(const Ctx& ctx, const Ctx& run, const std::string& scenario);

  // The envelope's answer to one command of a module ("manager" or "olap").
  template <class Answer, class Request>
  Result<Command<Answer>> call(const Ctx& ctx, const std::string& uuid, const Codes& codes, const Request& request) {
    auto reply = sender_.Post(ctx, base_url_, NewRequestDTO(auth_.session_id, uuid, codes, request));
    if (!reply.ok()) return tools::platform::fail(reply.error());
    return FirstCommand<Answer>(reply.body);
  }
  Codes codes(const std::string& module, const std::string& command, const std::string& state) const {
    return ParseServerCodes(codes_, module, command, state);
  }
  const std::string& manager() const { return auth_.manager_uuid; }

 private:
  Result<std::string> run56(const Ctx& ctx, const Ctx& run, const std::string& scenario);
  Result<std::string> run57(const Ctx& ctx, const Ctx& run, const std::string& scenario);
  Result<std::string> multisphere_of(const Ctx& ctx, const std::string& layer);
  void pause(const Ctx& run) const;

  HttpSender sender_;
  AuthData auth_;
  ServerCodes codes_;
  std::string base_url_;
  ServerVersion version_;
  Options opt_;
};

}  // namespace analytics_source
