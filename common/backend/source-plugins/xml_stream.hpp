#pragma once
// A streaming XML parser (expat) for the file plug-ins: the caller feeds the text block by block and hears
// of each element's start (local name, prefix dropped, and attributes), end and character data. A document
// type declaration, and with it every entity declaration, is refused; external entities are never read.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace source_plugins {

// The local part of a qualified XML name ("x:row" -> "row").
std::string_view LocalName(std::string_view name);

class XmlStream {
 public:
  struct Handlers {
    // attrs: name, value, name, value, ..., nullptr (expat's form).
    std::function<void(std::string_view name, const char** attrs)> start;
    std::function<void(std::string_view name)> end;
    std::function<void(std::string_view text)> text;
  };
  explicit XmlStream(Handlers h);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next block; `last` with the final one (possibly empty). Fails on malformed text (the
  // parser's message and line) or a document type declaration.
  tools::platform::Status feed(const char* data, std::size_t n, bool last);
  // Feeds a whole text.
  tools::platform::Status parse(std::string_view text) { return feed(text.data(), text.size(), true); }

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The value of an attribute by local name in expat's list, or nullptr.
const char* Attribute(const char** attrs, std::string_view local_name);

}  // namespace source_plugins
