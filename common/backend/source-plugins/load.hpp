#pragma once
// The load machinery every source plug-in runs its LoadData on. A load is a reader and a pusher, two tasks
// of the runner's executor that meet in a queue of 10 chunks:
//   - the reader hands the rows on in chunks of Limit rows and ends with a chunk that has Complete set (or,
//     when the source failed, one without rows that carries Error); after each row it may look at the
//     error queue, where the pusher reports a failed push or the manager's stop, and end quietly then;
//   - the pusher pushes chunk after chunk to the manager; after a failed push or a stop answer it pushes
//     nothing more and drains the queue, so the reader never waits for room.
// However the reader leaves (returning without its last chunk, or throwing), the runner closes the queue,
// and unless the pusher had already ended, the manager gets an Error chunk: a load never stays open.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/backend/service/core-client/core_client.hpp"
#include "common/backend/service/msgpack.hpp"
#include "common/backend/service/records.hpp"
#include "common/backend/tools/platform/blocking_queue.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace source_plugins {

using service::DataItem;
using tools::platform::Error;
using tools::platform::Result;
using tools::platform::Status;

// One batch of rows handed from a load's reader to its pusher.
// A reader hands the rows either as maps (Data) or already encoded for the push (Encoded: the
// MessagePack array of row maps, as the push record's Rows field carries it; EncodedRows rows), so that
// the encoding runs in the reader while the previous chunk is on its way. The progress values are set
// only by the sources that report progress; the push carries them as they are (nil when unset).
struct Chunk {
  std::vector<DataItem> Data;
  std::optional<int64_t> ProgressTotal;
  std::optional<int64_t> ProgressCurrent;
  bool Complete = false;             // the load's last chunk
  std::optional<std::string> Error;  // the load failed: the last chunk (no rows, Complete false)
  std::string Encoded;
  std::size_t EncodedRows = 0;

  std::size_t row_count() const { return Encoded.empty() ? Data.size() : EncodedRows; }
  // The rows as maps, decoding Encoded when the reader encoded them.
  std::vector<DataItem> rows() const;
};

using ChunkQueue = tools::platform::BlockingQueue<Chunk>;
using ErrorQueue = tools::platform::BlockingQueue<Error>;

inline constexpr std::size_t kChunkQueueSize = 10;
inline constexpr std::size_t kErrorQueueSize = 10;
inline constexpr const char* kStoppedByManager = "stopped by manager";
// The rows of a chunk when the request asks for fewer than one: a load never goes out as one message
// (the RPC frame is bounded).
inline constexpr int64_t kDefaultLimit = 1000;

// The chunk size a file or web source uses for the request's Limit: below 1 it is kDefaultLimit.
constexpr int64_t ChunkRows(int64_t limit) { return limit < 1 ? kDefaultLimit : limit; }

// A load's reader: sends the source's rows in chunks, the last one Complete (or carrying Error). `stop`
// fires when the plug-in shuts down. The runner closes the chunk queue after Read, however it leaves.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual void Read(ChunkQueue& chunks, ErrorQueue& errors, std::stop_token stop) = 0;
};

// Pushes one chunk of a load to the manager (replaceable in tests). Answers the stop flag.
using PushFn = std::function<Result<bool>(const service::MsTransportLoadDataRequest&, Chunk)>;
// The default: "<ServiceName>.PushData" over the given push client; a chunk with Error carries it.
Result<bool> PushChunk(service::core_client::CoreClient& client, const service::MsTransportLoadDataRequest& request,
                       Chunk chunk);

// A log line on standard error, prefixed with the local date and time ("2006/01/02 15:04:05 "); one line
// whatever the text holds (service::log_line).
void Log(const std::string& line);

// The text of the Error chunk of a reader that left without its last chunk, and the prefix of one that threw.
inline constexpr const char* kEndedEarly = "the load ended before its last chunk";
inline constexpr const char* kReaderFailed = "the load's reader failed: ";

class LoadRunner {
 public:
  struct Options {
    std::string name = "load";  // the executor's (and its threads') name
    PushFn push;                // empty: PushChunk over the runner's own push client
  };
  LoadRunner() : LoadRunner(Options{}) {}
  explicit LoadRunner(Options options);
  ~LoadRunner();  // stops the loads in progress and joins every task
  LoadRunner(const LoadRunner&) = delete;
  LoadRunner& operator=(const LoadRunner&) = delete;

  // Starts the load's reader and pusher and answers at once. `after_read` runs on the reader's task once
  // the reader has left (closing the source's connection, say).
  Status Start(std::shared_ptr<Reader> reader, service::MsTransportLoadDataRequest request,
               std::function<void()> after_read = {});

  // The executor the loads run on; the handlers may run their other background work there.
  tools::platform::Executor& tasks() { return tasks_; }
  // Ends the loads in progress (their queues give up) and joins every task.
  void stop();
  // Waits until no task runs (tests).
  void wait_idle();

 private:
  Result<bool> push(const service::MsTransportLoadDataRequest& request, Chunk chunk);

  Options opt_;
  // The loads' connection to the manager, dialled by the first push and re-dialled once broken; it outlives
  // the tasks that push through it.
  service::core_client::CoreClient core_;
  tools::platform::Executor tasks_;
};

// Cuts a single-pass reader's rows into chunks: rows are added one by one and encoded for the push at once
// (a waiting chunk holds its rows' encoding, a tenth of their maps); a chunk of `limit` rows goes to the
// queue at once. add() answers false when the load is to end (the pusher failed or was stopped, or the
// plug-in stops); the caller then returns without pushing more.
class ChunkCutter {
 public:
  ChunkCutter(ChunkQueue& chunks, ErrorQueue& errors, std::stop_token stop, int64_t limit)
      : chunks_(chunks), errors_(errors), stop_(std::move(stop)), limit_(static_cast<std::size_t>(ChunkRows(limit))) {}
  bool add(DataItem row);
  // The last chunk: the rows left, possibly none, with Complete.
  void finish();
  // The load failed: an Error chunk (the rows of the unfinished chunk are dropped).
  void fail(std::string error);
  std::size_t rows() const { return total_; }
  // The progress values every chunk taken from now on carries (a source that reports progress sets them
  // before each add() and before finish()).
  void progress(int64_t total, int64_t current) {
    progress_total_ = total;
    progress_current_ = current;
  }

 private:
  ChunkQueue& chunks_;
  ErrorQueue& errors_;
  std::stop_token stop_;
  Chunk take();

  std::size_t limit_;
  std::size_t total_ = 0;
  std::size_t in_chunk_ = 0;
  std::string body_;  // the rows of the chunk being filled, encoded one after the other
  std::optional<int64_t> progress_total_;
  std::optional<int64_t> progress_current_;
};

}  // namespace source_plugins
