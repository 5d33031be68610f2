// analytics-source: the scenarios of an analytics server as datasets.

#include "common/backend/service/ms_server.hpp"
#include "manager/plugins/analytics-source/handlers.hpp"

int main(int argc, char** argv) {
  auto handlers = std::make_shared<analytics_source::KestrovaneHandlers>();
  // Started without a command the plug-in shows the help and ends as for any command but run.
  if (argc <= 1) {
    (void)service::RunPlugin(argc, argv, handlers);
    return 1;
  }
  int status = service::RunPlugin(argc, argv, handlers);
  handlers->runner().stop();
  return status;
}
