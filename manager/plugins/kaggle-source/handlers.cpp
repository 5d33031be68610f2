/*
 * Talks to the dataset service over HTTP: JSON answers become plain lists, and a file's download
 * becomes a source of CSV lines. A download runs on two sides joined by a queue: a task streams
 * the answer into it as pieces, while the caller takes the head first and decides by it. Plain
 * bodies are parsed as they arrive; a zip is stored on disk first and its first entry read from
 * there. Closing the queue is how the caller tells the task to stop.
 */
#include "manager/plugins/kaggle-source/handlers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

#include "common/backend/tools/encoding/base64.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"

namespace kaggle_source {

namespace {

using tools::platform::fail;

std::string bad_status(int status) { return fmt::format("Bad request^ status {}", status); }

tools::http_client::Headers auth(const Credentials& c) {
  return {{"Authorization", "Basic " + tools::encoding::Base64Encode(c.user + ":" + c.token)}};
}

// A missing key, a null or a value of another type all give an empty text, so an incomplete entry
// does not fail the whole answer.
std::string text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A file of its own in the folder: created exclusively, readable by this process only.
Result<std::pair<std::string, int>> new_archive_file(const std::string& folder) {
  // A failed MkdirAll is forgiven if the folder can be written to all the same.
  if (tools::fsutil::MkdirAll(folder, 0775) != 0 && ::access(folder.c_str(), W_OK) != 0)
    return fail(fmt::format("open {}: cannot make the download folder", folder));
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name is the clock plus the attempt number. O_EXCL makes open fail with EEXIST when the
    // name is taken, and only then is another tried; other errors would hit the next name as well
    // and are returned at once.
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string path = folder + "/" + std::to_string(nanos + attempt);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(path, fd);
    if (errno != EEXIST) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return fail("open: no free file name in " + folder);
}

// write may take fewer bytes than offered, so the rest is offered again, and a call interrupted by
// a signal is repeated. A result of zero counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> IdPath(const std::string& id) {
  if (id.empty()) return fail("Bad request^ invalid id");
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto at = id.find('/', from);
    const std::string part = id.substr(from, at == std::string::npos ? std::string::npos : at - from);
    // Dot parts are refused because URL handling may resolve them: "owner/.." would then ask for a
    // different route than the one the id is appended to.
    if (part == "." || part == "..") return fail("Bad request^ invalid id");
    // Each part brings its own leading slash, so the result can be appended directly to a route
    // without one at its end.
    out += "/" + source_plugins::PathSegment(part);
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

std::string NewUuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // The high four bits of byte 6 hold the version and the top two of byte 8 the variant; the rest
  // stays random. For example 0xab becomes 0x4b and 0x12 becomes 0x92.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

Result<nlohmann::json> Api::get_json(const Credentials& c, const std::string& url) const {
  auto r = web_.get(url, auth(c));
  if (!r) return fail(source_plugins::RequestError(r.error(), url));
  if (r->status != 200) return fail(bad_status(r->status));
  // With exceptions turned off, a broken body yields a discarded value, which is turned into an
  // error below.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return fail("decode answer: not valid JSON");
  return j;
}

Result<std::vector<DatasetItem>> Api::catalogue(const Credentials& c, const std::string& search) const {
  const std::string url =
      tools::http_client::build_url(base_, "/api/v1/datasets/list", {{"fileType", {"csv"}}, {"search", {search}}});
  auto j = get_json(c, url);
  if (!j) return fail(j.error());
  if (!j->is_array()) return fail("decode answer: not a list");
  std::vector<DatasetItem> out;
  for (const auto& e : *j) {
    if (!e.is_object()) return fail("decode answer: a dataset is not an object");
    out.push_back({text_of(e, "ref"), text_of(e, "title")});
  }
  return out;
}

Result<std::vector<DatasetFile>> Api::files(const Credentials& c, const std::string& dataset) const {
  auto path = IdPath(dataset);
  if (!path) return fail(path.error());
  auto j = get_json(c, base_ + "/api/v1/datasets/list" + *path);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("decode answer: not an object");
  std::vector<DatasetFile> out;
  auto list = j->find("datasetFiles");
  // A dataset without a file list is an empty answer, not an error; a list with an entry that is
  // no object fails as a whole.
  if (list == j->end() || !list->is_array()) return out;
  for (const auto& f : *list) {
    if (!f.is_object()) return fail("decode answer: a file is not an object");
    DatasetFile file{text_of(f, "name"), text_of(f, "description"), text_of(f, "fileType"), text_of(f, "ref"), {}};
    if (auto cols = f.find("columns"); cols != f.end() && cols->is_array()) {
      for (const auto& col : *cols) {
        if (!col.is_object()) continue;
        auto order = col.find("order");
        // An order that is absent or not an integer counts as 0.
        file.columns.push_back({order != col.end() && order->is_number_integer() ? order->get<int64_t>() : 0,
                                text_of(col, "name"), text_of(col, "type"), text_of(col, "description")});
      }
    }
    out.push_back(std::move(file));
  }
  return out;
}

Result<Download> Api::download(const Credentials& c, const std::string& id) const {
  auto path = IdPath(id);
  if (!path) return fail(path.error());
  const std::string url = base_ + "/api/v1/datasets/download" + *path;
  // The answer is streamed on a task of its own into a queue of pieces: the head, blocks, then the end.
  auto pieces = std::make_shared<PieceQueue>(8);
  // The task holds the client (which outlives the plug-in's tasks), never this object.
  auto stream = [&web = web_, pieces, url, headers = auth(c)] {
    tools::http_client::BodyStream body;
    body.idle = web.bounds().idle;
    body.on_head = [pieces](const tools::http_client::Response& head) -> Status {
      Piece p;
      p.kind = Piece::Kind::head;
      p.status = head.status;
      p.content_type = std::string(head.headers.get("Content-Type"));
      const std::string length(head.headers.get("Content-Length"));
      if (!length.empty()) p.length = std::strtoll(length.c_str(), nullptr, 10);
      // A refused push means the reading side has closed the queue; the failure returned here ends
      // the transfer. The head goes in before the status test, so the caller learns the status
      // itself.
      if (!pieces->push(std::move(p))) return fail("the load ended");
      if (head.status != 200) return fail(bad_status(head.status));
      return {};
    };
    body.on_block = [pieces](std::string_view block) -> Status {
      Piece p;
      p.data = std::string(block);
      if (!pieces->push(std::move(p))) return fail("the load ended");
      return {};
    };
    tools::http_client::Request req;
    req.url = url;
    req.headers = headers;
    auto r = web.client().stream(tools::platform::Ctx(), std::move(req), std::move(body));
    // Exactly one closing piece follows the stream, end or failure, so the reader can tell a
    // complete body from one cut off. If the queue is closed nobody waits for it, and the result
    // is ignored.
    Piece last;
    if (r) {
      last.kind = Piece::Kind::end;
    } else {
      last.kind = Piece::Kind::failure;
      last.error = source_plugins::RequestErrorText(r.error(), url);
    }
    (void)pieces->push(std::move(last));
  };
  // Without a running task nothing would ever fill the queue, so this must return before the pop.
  if (auto st = tasks_.tasks().submit(std::move(stream)); !st) return fail(st.error());

  // The first piece is the head, or a failure if the request broke before any answer came.
  auto head = pieces->pop();
  if (!head) return fail("the download ended before its answer");
  if (head->kind == Piece::Kind::failure) return fail(head->error);
  if (head->kind != Piece::Kind::head) return fail("the download ended before its answer");
  if (head->status != 200) {
    pieces->close();
    return fail(bad_status(head->status));
  }
  if (head->content_type.find("zip") == std::string::npos) {
    return Download{std::make_unique<CsvLines>(std::make_unique<StreamSource>(pieces), head->length)};
  }
  // An archive: stored whole (within its bound, checked as it arrives), then its first entry read.
  const std::uint64_t max_archive = web_.bounds().max_archive;
  auto too_large = [&] {
    return tools::platform::Error(fmt::format("the archive {} is larger than {} bytes ({})",
                                              source_plugins::WithoutQuery(url), max_archive,
                                              source_plugins::kMaxArchiveEnv));
  };
  // A stated length over the bound is refused before a file is made. The length may be absent, so
  // the loop below counts the bytes as well.
  if (head->length > 0 && static_cast<std::uint64_t>(head->length) > max_archive) {
    pieces->close();
    return fail(too_large());
  }
  StreamSource body(pieces);
  std::uint64_t stored_bytes = 0;
  auto file = new_archive_file(folder_);
  if (!file) return fail(file.error());
  auto [stored, fd] = *file;
  // For failures while the descriptor is still open: closes it and removes the partial file.
  auto drop = [&](tools::platform::Error e) -> Result<Download> {
    ::close(fd);
    ::unlink(stored.c_str());
    return fail(std::move(e));
  };
  for (;;) {
    auto block = body.next();
    if (!block) return drop(block.error());
    if (block->empty()) break;
    stored_bytes += block->size();
    // Tested before the block is written, so the file never grows past the bound. With a bound of
    // 100, 60 bytes and then 40 pass; one more byte is refused.
    if (stored_bytes > max_archive) {
      pieces->close();
      return drop(too_large());
    }
    // The error text is built before drop runs, so errno is still that of the write.
    if (!write_all(fd, *block))
      return drop(tools::platform::Error(fmt::format("write {}: {}", stored, std::strerror(errno))));
  }
  // Closed before the archive is opened by its path; close itself can still report a failed write.
  if (::close(fd) != 0) {
    ::unlink(stored.c_str());
    return fail(fmt::format("close {}: {}", stored, std::strerror(errno)));
  }
  auto entry = ZipEntrySource::open(stored);  // removes the stored file when it goes, failing or not
  if (!entry) return fail(entry.error());
  // Taken first, because the entry is moved away in the next statement.
  const int64_t size = (*entry)->size();
  return Download{std::make_unique<CsvLines>(std::move(*entry), size)};
}

}  // namespace kaggle_source
