/*
 * Wraps the expat parser as a push stream: the caller feeds blocks, and the C callbacks pass
 * elements and text on to the caller's handlers with namespace prefixes removed. A heap-held State
 * links the two sides and records why a parse was stopped, which feed turns into an error.
 * Documents with a document type declaration are refused.
 */
#include "common/backend/source-plugins/xml_stream.hpp"

#include <expat.h>

#include <fmt/format.h>

namespace source_plugins {

std::string_view LocalName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// expat passes names and values in turn, ended by a null, hence the steps of two. The first
// attribute whose local name matches wins, whatever its prefix.
const char* Attribute(const char** attrs, std::string_view local_name) {
  for (; attrs && attrs[0]; attrs += 2)
    if (LocalName(attrs[0]) == local_name) return attrs[1];
  return nullptr;
}

// expat keeps a raw pointer to this as user data, so it must outlive the parser and stay at one
// address.
struct XmlStream::State {
  XML_Parser parser = nullptr;
  Handlers h;
  // Tells a stop made by the callbacks below from a syntax error.
  bool refused = false;
};

namespace {

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& s = *static_cast<XmlStream::State*>(data);
  if (s.h.start) s.h.start(LocalName(name), attrs);
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto& s = *static_cast<XmlStream::State*>(data);
  if (s.h.end) s.h.end(LocalName(name));
}

// One run of text may arrive in several calls, so handlers have to join the pieces. The text is
// not zero-terminated.
void XMLCALL on_text(void* data, const XML_Char* text, int len) {
  auto& s = *static_cast<XmlStream::State*>(data);
  if (s.h.text) s.h.text(std::string_view(text, static_cast<std::size_t>(len)));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& s = *static_cast<XmlStream::State*>(data);
  s.refused = true;
  // XML_FALSE makes the stop final: XML_Parse returns an error and the parse cannot be resumed.
  XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
  auto& s = *static_cast<XmlStream::State*>(data);
  s.refused = true;
  XML_StopParser(s.parser, XML_FALSE);
}

int XMLCALL on_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;  // never fetched
}

}  // namespace

XmlStream::XmlStream(Handlers h) : s_(std::make_unique<State>()) {
  s_->h = std::move(h);
  // The encoding named here overrides the one the document declares.
  s_->parser = XML_ParserCreate("UTF-8");
  // A constructor has no status to return, so the null parser is reported by the first feed.
  if (!s_->parser) return;
  XML_SetUserData(s_->parser, s_.get());
  XML_SetElementHandler(s_->parser, on_start, on_end);
  XML_SetCharacterDataHandler(s_->parser, on_text);
  XML_SetStartDoctypeDeclHandler(s_->parser, on_doctype);
  XML_SetEntityDeclHandler(s_->parser, on_entity);
  XML_SetExternalEntityRefHandler(s_->parser, on_external);
  XML_SetParamEntityParsing(s_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStream::~XmlStream() {
  if (s_->parser) XML_ParserFree(s_->parser);
}

tools::platform::Status XmlStream::feed(const char* data, std::size_t n, bool last) {
  if (!s_->parser) return tools::platform::fail("xml: cannot make a parser");
  // Blocks above 1 GiB are fed in parts (expat takes an int length).
  constexpr std::size_t kPart = std::size_t{1} << 30;
  // The body runs at least once, so an empty block with last set still tells expat that the
  // document has ended.
  do {
    const std::size_t part = n < kPart ? n : kPart;
    n -= part;
    // Only the final part of the final block is marked as the end. A last block of 2.5 GiB goes in
    // as 1, 1 and 0.5 GiB, and n reaches 0 at the third.
    if (XML_Parse(s_->parser, data, static_cast<int>(part), last && n == 0) != XML_STATUS_OK) {
      // Looked at first, since expat's own code would say merely that parsing was aborted.
      if (s_->refused) return tools::platform::fail("xml: a document type declaration is not accepted");
      return tools::platform::fail(fmt::format("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(s_->parser)),
                                               XML_GetCurrentLineNumber(s_->parser)));
    }
    data += part;
  } while (n > 0);
  return {};
}

}  // namespace source_plugins
