/*
 * Wraps the rest of the handler chain in a try block and turns whatever it throws into a report
 * and an error answer.
 */
#include "common/backend/tools/http/recovery.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace tools::http {

Handler recovery(RecoveryOptions options) {
  return [opts = std::move(options)](Context& c) {
    std::string what;
    try {
      c.next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    if (opts.report) {
      try {
        // Runs before the response is reset; a throwing reporter must not prevent the answer.
        opts.report(c, what);
      } catch (...) {}
    }
    // Drops a half-built body or file so neither mixes with the error answer.
    c.response().body.clear();
    c.response().file.reset();
    if (opts.answer) {
      opts.answer(c);
    } else {
      nlohmann::ordered_json body = {{"Message", "internal server error"}};
      c.json_ordered(500, body);
    }
    c.abort();
  };
}

}  // namespace tools::http
