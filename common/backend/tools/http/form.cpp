/*
 * Turns request bodies into Form objects and reads parameters out of header values. URL-encoded
 * bodies go straight to the query parser, while multipart bodies pass through walk_parts, which
 * handles a body in memory or in a file because both scan classes offer the same find and read.
 * Each named part reaches a callback that stores it as a text value when it has no filename and as
 * a FormFile otherwise. Files from memory carry their own bytes; those from a body file carry an
 * offset and length into that shared file, which save_to and bytes read later.
 */
#include "common/backend/tools/http/form.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/backend/tools/http/request.hpp"

#include <fmt/format.h>

namespace tools::http {

using platform::fail;
using platform::Result;
using platform::Status;

// Gives the first value of a repeated field. A missing field and an empty one both give an empty
// view; otherwise the view points into this form and must not outlive it.
std::string_view Form::value(std::string_view key) const {
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

// The pointer refers to an entry of this form's list, so the form keeps ownership; null means no
// file came under that field.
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

namespace {

// Returns 0 or an errno value. write() may take just part of the data, so the loop drops what was
// written and tries again; a write of zero bytes counts as EIO, as otherwise the loop might not
// end.
int write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads up to n bytes at off; the count read (short only at the end of the file), or -1.
ssize_t read_at(int fd, char* out, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own position alone, so several parts can be read from one
    // shared body file without disturbing each other.
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

constexpr std::size_t kWindow = std::size_t(1) << 16;

}  // namespace

// Returns 0 or an errno value, and may leave part of the data in fd on failure. A part in a body
// file is copied window by window, so memory use stays at 64 KiB whatever its size: 150,000 bytes
// go in steps of 65,536, 65,536 and 18,928.
int FormFile::save_to(int fd) const {
  if (!source) return write_all(fd, data);
  std::string buf(kWindow, '\0');
  std::uint64_t left = length, at = offset;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    ssize_t n = read_at(source->fd(), buf.data(), want, at);
    // Reading nothing while bytes are still due means the file ends before the recorded part does,
    // which is reported as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    if (int e = write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n))); e != 0) return e;
    left -= static_cast<std::uint64_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Loads the whole part into memory, so save_to suits large files better. A short read is an error
// rather than a truncated result.
platform::Result<std::string> FormFile::bytes() const {
  if (!source) return data;
  std::string out(static_cast<std::size_t>(length), '\0');
  ssize_t n = read_at(source->fd(), out.data(), out.size(), offset);
  if (n < 0 || static_cast<std::uint64_t>(n) != length) return fail("multipart: part cannot be read");
  return out;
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

// Finds one parameter after the first ';' of a header value, comparing names without regard to
// case. Quoted values may contain ';' and backslash escapes: in form-data; name="a;b" the name is
// a;b. An absent parameter and an empty one both give an empty string.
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
          // A backslash makes the next character literal, so an escaped quote is kept in the value
          // instead of ending it.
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

namespace {

// A body in a file, looked at through a fixed window.
class FileScan {
 public:
  // Borrows the descriptor, so the caller must keep the file open for as long as the scan is used.
  FileScan(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  static constexpr std::uint64_t npos = ~std::uint64_t(0);
  // The first position of needle at or after from.
  std::uint64_t find(std::string_view needle, std::uint64_t from) {
    std::string buf;
    for (std::uint64_t pos = from; pos < size_;) {
      // Reads a window plus the needle's length, capped at what remains of the file.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow + needle.size(), size_ - pos));
      buf.resize(want);
      ssize_t n = read_at(fd_, buf.data(), want, pos);
      // A read error looks the same as no match; walk_parts then reports it as an unexpected end
      // of the body.
      if (n <= 0) return npos;
      buf.resize(static_cast<std::size_t>(n));
      if (auto i = buf.find(needle); i != std::string::npos) return pos + i;
      if (buf.size() < needle.size() || pos + buf.size() >= size_) return npos;
      // Steps back by one byte less than the needle so that a match lying across two windows is
      // still found. With a 10-byte needle a full window is 65,546 bytes and the next one starts
      // 65,537 further on, repeating the last 9.
      pos += buf.size() - (needle.size() - 1);
    }
    return npos;
  }
  std::string read(std::uint64_t off, std::size_t n) {
    if (off >= size_) return {};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - off));
    std::string out(n, '\0');
    ssize_t r = read_at(fd_, out.data(), n, off);
    out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return out;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// A body in memory, with the file scan's interface.
class MemoryScan {
 public:
  explicit MemoryScan(std::string_view body) : body_(body) {}
  std::uint64_t size() const { return body_.size(); }
  static constexpr std::uint64_t npos = ~std::uint64_t(0);
  std::uint64_t find(std::string_view needle, std::uint64_t from) const {
    if (from > body_.size()) return npos;
    const std::size_t i = body_.find(needle, static_cast<std::size_t>(from));
    return i == std::string_view::npos ? npos : i;
  }
  std::string read(std::uint64_t off, std::size_t n) const {
    if (off >= body_.size()) return {};
    return std::string(body_.substr(static_cast<std::size_t>(off), n));
  }

 private:
  std::string_view body_;
};

constexpr std::size_t kMaxPartHeaders = 16 << 10;
constexpr std::size_t kMaxTextPart = 10 << 20;

// One named part of a multipart body: its headers and where its data lie in the body.
struct Part {
  std::string name, filename;
  message::Headers headers;
  std::uint64_t start = 0, length = 0;
};

// Walks the parts of a multipart body through scan (MemoryScan or FileScan), handing each named part to
// on_part (parts without a name are not form fields). A part's headers are read from a window of
// header_window bytes after its delimiter.
template <typename Scan, typename OnPart>
Status walk_parts(std::string_view content_type, Scan& scan, std::size_t header_window, OnPart&& on_part) {
  // Example with boundary X: the body starts with --X and a CRLF, then a 40-character
  // Content-Disposition line with its CRLF, an empty line, hi, a CRLF and --X--. After the first
  // delimiter pos is 3, the headers take i to 46, so start is 49; the next delimiter's line break
  // is at 51, giving length 2 and pos 56, where "--" ends the walk.
  std::string boundary = header_param(content_type, "boundary");
  if (boundary.empty()) return fail("no multipart boundary");
  const std::string delim = "--" + boundary;
  std::uint64_t pos = scan.find(delim, 0);
  if (pos == Scan::npos) return fail("multipart: NextPart: EOF");
  pos += delim.size();
  for (;;) {
    std::string after = scan.read(pos, header_window);
    std::string_view v = after;
    if (v.substr(0, 2) == "--") return {};  // closing delimiter
    // Transport padding and the line break after the delimiter.
    std::size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (v.substr(i, 2) == "\r\n") {
      i += 2;
    } else if (v.substr(i, 1) == "\n") {
      i += 1;
    } else {
      return fail("multipart: malformed delimiter line");
    }
    Part part;
    for (;;) {
      std::size_t eol = v.find('\n', i);
      // Also reached when the headers do not fit in header_window, since the line end then lies
      // outside the text that was read.
      if (eol == std::string_view::npos) return fail("multipart: unexpected end of part headers");
      std::string_view line = v.substr(i, eol - i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      i = eol + 1;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("multipart: malformed part header");
      part.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    part.start = pos + i;
    std::uint64_t end = scan.find("\r\n" + delim, part.start);
    // The line break before a delimiter belongs to the delimiter, not to the data. skip is its
    // size, 2 for CRLF or 1 for a bare LF, the latter tried just when no CRLF form follows.
    std::uint64_t skip = 2;
    if (end == Scan::npos) {
      end = scan.find("\n" + delim, part.start);
      skip = 1;
    }
    if (end == Scan::npos) return fail("multipart: NextPart: EOF");
    // Moved past the delimiter before the name is looked at, so that skipping a nameless part
    // still goes on to the next one.
    pos = end + skip + delim.size();
    part.length = end - part.start;

    std::string_view disp = part.headers.get("Content-Disposition");
    part.name = header_param(disp, "name");
    if (part.name.empty()) continue;
    part.filename = header_param(disp, "filename");
    KV_CHECK(on_part(part));
  }
}

// Moves name, filename and headers out of part; start and length stay usable for the callers. The
// content type has to be copied before the headers are moved away.
FormFile file_of(Part& part) {
  FormFile f;
  f.field = std::move(part.name);
  f.filename = std::move(part.filename);
  auto ct = part.headers.find("Content-Type");
  f.content_type = ct ? std::string(*ct) : "application/octet-stream";
  f.headers = std::move(part.headers);
  return f;
}

}  // namespace

// Copies each part's data, so the form does not depend on body afterwards. The header window is
// the entire body, which leaves header size without a limit of its own here.
Result<Form> parse_multipart(std::string_view content_type, std::string_view body) {
  MemoryScan scan(body);
  Form form;
  KV_CHECK(walk_parts(content_type, scan, body.size(), [&](Part& part) -> Status {
    std::string data = scan.read(part.start, static_cast<std::size_t>(part.length));
    // An empty filename counts as none, so such a part becomes a text value. Repeated names add up
    // in body order.
    if (part.filename.empty()) {
      form.values[part.name].push_back(std::move(data));
      return {};
    }
    FormFile f = file_of(part);
    f.data = std::move(data);
    form.files.push_back(std::move(f));
    return {};
  }));
  return form;
}

// File parts are recorded by position and not read here; just text parts are loaded into memory.
// The window allows 16 KiB of headers plus 2 bytes for the line break after the delimiter.
Result<Form> parse_multipart_file(std::string_view content_type, std::shared_ptr<const BodyFile> body) {
  FileScan scan(body->fd(), body->size());
  Form form;
  KV_CHECK(walk_parts(content_type, scan, 2 + kMaxPartHeaders, [&](Part& part) -> Status {
    if (part.filename.empty()) {
      // Checked before the read, so an oversized text part costs no memory. Exactly 10 MiB
      // (10,485,760 bytes) still passes.
      if (part.length > kMaxTextPart) return fail("multipart: message too large");
      form.values[part.name].push_back(scan.read(part.start, static_cast<std::size_t>(part.length)));
      return {};
    }
    FormFile f = file_of(part);
    // Shares ownership of the body file, keeping it available to save_to and bytes after the
    // caller has let go of it.
    f.source = body;
    f.offset = part.start;
    f.length = part.length;
    form.files.push_back(std::move(f));
    return {};
  }));
  return form;
}

}  // namespace tools::http
