// The two console streams. Each message goes out whole under the stream's lock, so
// messages of concurrent writers never interleave; failed writes are dropped. Standard
// output says so on standard error: one line when its writes start failing (its reader
// died, say), and one when they work again, so a log that stops is never a silent loss.
//
// A thread may hold its standard-output messages in a batch of its own (an event loop does,
// for the lines of one turn), to write them in one call: see OutputBatch.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

namespace chirp::console {

class Stream {
 public:
  // A batching stream holds a message in the writing thread's batch, if it has one; any
  // other stream's message first flushes that batch, so what a thread writes to the two
  // streams keeps its order.
  explicit Stream(int fd, bool batching = false) : fd_(fd), batching_(batching) {}
  // Also reports on `failures` the first failed write after a good one (or after the
  // start) and the first good write after a failure; `name` names this stream there and
  // `carries` what it carries, which is lost meanwhile.
  Stream(int fd, bool batching, Stream& failures, std::string_view name, std::string_view carries)
      : fd_(fd), batching_(batching), failures_(&failures), name_(name), carries_(carries) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void Write(std::string_view bytes);
  int Fd() const { return fd_; }

 private:
  friend class OutputBatch;
  void WriteNow(std::string_view bytes);
  // Under mutex_: reports a change between failing and working; `error` is 0 for a good write.
  void NoteOutcome(int error);

  int fd_;
  bool batching_;
  Stream* failures_ = nullptr;
  std::string_view name_;
  std::string_view carries_;
  bool failing_ = false;  // the last write failed; guarded by mutex_
  std::mutex mutex_;
};

Stream& Stdout();
Stream& Stderr();

// While it lives, the standard-output messages of the thread that made it are held and
// written by Flush in one call each of at most kLimit bytes (the most a pipe takes whole),
// in their order; a message longer than that goes in a call of its own. A message is never
// split between calls, nor mixed with another thread's. One per thread at a time.
class OutputBatch {
 public:
  static constexpr std::size_t kLimit = 4096;

  OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
  ~OutputBatch();  // flushes

  // Writes what this thread holds; nothing when the thread has no batch or it is empty.
  static void Flush();

 private:
  friend class Stream;
  // Holds the message for the stream, flushing first when it would not fit.
  void Hold(Stream& stream, std::string_view bytes);
  void FlushHeld();

  Stream* stream_ = nullptr;  // of the held messages
  char held_[kLimit];
  std::size_t size_ = 0;
};

}  // namespace chirp::console
