/*
 * Builds the one-line text of a call failure: a fixed phrase for its kind, then the script name
 * and the message, each left out when empty, so a bare time-out reads "time bound exceeded".
 */
#include "manager/backend/internal/tools/js-runner/js_runner.hpp"

namespace manager::internal::tools::js_runner {

std::string JsFailure::text() const {
  std::string what;
  switch (kind) {
    case Kind::Exception: what = "script failed"; break;
    case Kind::NotSerializable: what = "value has no JSON form"; break;
    case Kind::HeapLimit: what = "heap cap reached"; break;
    case Kind::TimeLimit: what = "time bound exceeded"; break;
    case Kind::Canceled: what = "call canceled"; break;
    case Kind::Setup: what = "engine set-up failed"; break;
  }
  if (!script.empty()) what += " in " + script;
  if (!message.empty()) what += ": " + message;
  return what;
}

}  // namespace manager::internal::tools::js_runner
