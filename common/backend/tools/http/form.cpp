#include "common/backend/tools/http/form.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tools::http {

using platform::fail;
using platform::Result;

std::string_view Form::value(std::string_view key) const {
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

const FormFile* Form::file(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::vector<const FormFile*> Form::files_of(std::string_view field) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files) {
    if (f.field == field) out.push_back(&f);
  }
  return out;
}

int FormFile::save_to(int fd) const {
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Form parse_urlencoded(std::string_view body) {
  Form f;
  f.values = message::parse_query(body);
  return f;
}

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string header_param(std::string_view value, std::string_view name) {
  const std::size_t n = value.size();
  std::size_t i = value.find(';');
  if (i == std::string_view::npos) return {};
  ++i;
  while (i < n) {
    while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t ks = i;
    while (i < n && value[i] != '=' && value[i] != ';') ++i;
    std::string_view key = trim(value.substr(ks, i - ks));
    std::string v;
    if (i < n && value[i] == '=') {
      ++i;
      while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < n && value[i] == '"') {
        ++i;
        while (i < n && value[i] != '"') {
          if (value[i] == '\\' && i + 1 < n) ++i;
          v.push_back(value[i]);
          ++i;
        }
        if (i < n) ++i;
      } else {
        std::size_t vs = i;
        while (i < n && value[i] != ';') ++i;
        v = std::string(trim(value.substr(vs, i - vs)));
      }
    }
    while (i < n && value[i] != ';') ++i;
    if (i < n) ++i;
    if (message::iequals(key, name)) return v;
  }
  return {};
}

Result<Form> parse_multipart(std::string_view content_type, std::string_view body) {
  std::string boundary = header_param(content_type, "boundary");
  if (boundary.empty()) return fail("no multipart boundary");
  const std::string delim = "--" + boundary;
  Form form;
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return fail("multipart: NextPart: EOF");
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    // Skip transport padding and the CRLF after the delimiter.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return fail("multipart: malformed delimiter line");
    }
    // Part headers.
    message::Headers headers;
    for (;;) {
      std::size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return fail("multipart: unexpected end of part headers");
      std::string_view line = body.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = eol + 1;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("multipart: malformed part header");
      headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    std::size_t end = body.find("\r\n" + delim, pos);
    std::size_t skip = 2;
    if (end == std::string_view::npos) {
      end = body.find("\n" + delim, pos);
      skip = 1;
    }
    if (end == std::string_view::npos) return fail("multipart: NextPart: EOF");
    std::string_view data = body.substr(pos, end - pos);
    pos = end + skip + delim.size();

    std::string_view disp = headers.get("Content-Disposition");
    std::string name = header_param(disp, "name");
    if (name.empty()) continue;  // parts without a name are not form fields
    std::string filename = header_param(disp, "filename");
    if (!filename.empty()) {
      FormFile f;
      f.field = std::move(name);
      f.filename = std::move(filename);
      auto ct = headers.find("Content-Type");
      f.content_type = ct ? std::string(*ct) : "application/octet-stream";
      f.headers = std::move(headers);
      f.data = std::string(data);
      form.files.push_back(std::move(f));
    } else {
      form.values[name].emplace_back(data);
    }
  }
}

}  // namespace tools::http
