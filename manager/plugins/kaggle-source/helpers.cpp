/*
 * Turns blocks of bytes, from a running download or from a zip entry, into CSV records handed to a
 * sink. Both sources follow one convention: an empty view means the end, and a view holds only
 * until the next call. The parser's callbacks collect finished records in ready_, which read()
 * empties before it feeds another block. header() has to run before read(), as it sets the field
 * count and steps over the first record.
 */
#include "manager/plugins/kaggle-source/helpers.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include "common/backend/source-plugins/load.hpp"

namespace kaggle_source {

namespace {

using tools::platform::fail;

constexpr std::size_t kEntryBlock = 64 * 1024;

int keep_spaces(unsigned char) { return 0; }  // fields keep their blanks

}  // namespace

Result<std::string_view> StreamSource::next() {
  while (!ended_) {
    auto p = pieces_->pop();
    if (!p) return fail("the download ended without its end");
    switch (p->kind) {
      case Piece::Kind::block:
        // An empty block must not be passed on, as the caller would take it for the end.
        if (p->data.empty()) continue;
        // The view points into block_, so the piece's text has to be kept here until the next
        // call.
        block_ = std::move(p->data);
        return std::string_view(block_);
      case Piece::Kind::end: ended_ = true; break;
      case Piece::Kind::failure: ended_ = true; return fail(p->error);
      case Piece::Kind::head: continue;
    }
  }
  return std::string_view();
}

Result<std::unique_ptr<ZipEntrySource>> ZipEntrySource::open(const std::string& path) {
  std::unique_ptr<ZipEntrySource> s(new ZipEntrySource());
  // Set before anything can fail: whichever return is taken below, the destructor then removes the
  // file.
  s->path_ = path;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = std::string("zip: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(text);
  }
  s->archive_ = za;
  if (zip_get_num_entries(za, 0) <= 0) return fail("file not found");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, 0, 0, &st) != 0) return fail(std::string("zip: ") + zip_strerror(za));
  // -1 stands for a size the archive does not state.
  s->size_ = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : -1;
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  if (!f) return fail(std::string("zip: ") + zip_strerror(za));
  s->entry_ = f;
  s->buffer_.resize(kEntryBlock);
  return s;
}

ZipEntrySource::~ZipEntrySource() {
  // The entry is closed before its archive, and the archive is discarded, not closed, since there
  // are no changes to write back.
  if (entry_) zip_fclose(static_cast<zip_file_t*>(entry_));
  if (archive_) zip_discard(static_cast<zip_t*>(archive_));
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::string_view> ZipEntrySource::next() {
  auto* f = static_cast<zip_file_t*>(entry_);
  zip_int64_t n = zip_fread(f, buffer_.data(), buffer_.size());
  if (n < 0) return fail(std::string("zip: ") + zip_file_strerror(f));
  return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
}

CsvLines::CsvLines(std::unique_ptr<ByteSource> source, int64_t total) : source_(std::move(source)), total_(total) {
  // Strict mode makes misplaced quotes an error, and CSV_STRICT_FINI does the same for a quoted
  // field still open at the end.
  csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI);
  csv_set_space_func(&parser_, keep_spaces);
}

CsvLines::~CsvLines() { csv_free(&parser_); }

void CsvLines::on_field(void* data, std::size_t len, void* self) {
  static_cast<CsvLines*>(self)->fields_.emplace_back(static_cast<const char*>(data), len);
}

void CsvLines::on_line(int, void* self) {
  auto* me = static_cast<CsvLines*>(self);
  ++me->line_;
  me->ready_.push_back(std::move(me->fields_));
  // A moved-from vector has no guaranteed content; clearing it gives the next record a defined
  // start.
  me->fields_.clear();
}

void CsvLines::feed() {
  auto block = source_->next();
  if (!block) {
    failed_ = block.error().what();
    return;
  }
  if (block->empty()) {
    ended_ = true;
    // Finishing the parser also delivers a last record that has no line break after it.
    if (csv_fini(&parser_, on_field, on_line, this) != 0)
      failed_ = fmt::format("parse error on line {}: {}", line_ + 1, csv_strerror(csv_error(&parser_)));
    return;
  }
  taken_ += static_cast<int64_t>(block->size());
  if (csv_parse(&parser_, block->data(), block->size(), on_field, on_line, this) != block->size())
    failed_ = fmt::format("parse error on line {}: {}", line_ + 1, csv_strerror(csv_error(&parser_)));
}

Status CsvLines::header() {
  while (ready_.empty()) {
    if (failed_) return fail(*failed_);
    if (ended_) return fail("EOF");
    feed();
  }
  header_fields_ = static_cast<long>(ready_[0].size());
  // The header stays in ready_ because records of the same block may follow it; starting at 1
  // steps over it.
  next_ready_ = 1;
  return {};
}

bool CsvLines::drain(const Sink& sink) {
  for (; next_ready_ < ready_.size(); ++next_ready_) {
    auto& fields = ready_[next_ready_];
    if (static_cast<long>(fields.size()) != header_fields_) {
      // line_ already counts the records still waiting. With 4 counted, 4 in ready_ and
      // next_ready_ at 2, this gives 4 - 2 + 1 = 3. The record is only logged and still goes to
      // the sink.
      const long line = line_ - static_cast<long>(ready_.size() - next_ready_) + 1;
      source_plugins::Log(fmt::format("Read line:record on line {}: wrong number of fields", line));
    }
    if (!sink(fields)) {
      // The refused record counts as handed over, so a later read goes on after it.
      ++next_ready_;
      return false;
    }
  }
  ready_.clear();
  next_ready_ = 0;
  return true;
}

Result<bool> CsvLines::read(const Sink& sink) {
  for (;;) {
    // Draining comes before the failure test, so records completed ahead of a parse error still
    // reach the sink.
    if (!drain(sink)) return false;
    if (failed_) return fail(*failed_);
    if (ended_) return true;
    feed();
  }
}

}  // namespace kaggle_source
