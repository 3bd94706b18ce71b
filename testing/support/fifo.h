// A FIFO that nobody writes to, for tests of readers that must never wait
// on one. A reader that does block in open() is let go after a grace period
// (a writer opens the FIFO and closes it again, so the reader sees an empty
// file): a faulty reader then fails its test instead of hanging it, and
// blocked() tells that it waited.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::testing {

class WriterlessFifo {
 public:
  // Makes the FIFO at path (the test fails when it cannot).
  explicit WriterlessFifo(std::string path, std::chrono::milliseconds grace = std::chrono::seconds(2));
  ~WriterlessFifo();
  WriterlessFifo(const WriterlessFifo&) = delete;
  WriterlessFifo& operator=(const WriterlessFifo&) = delete;

  const std::string& path() const { return path_; }
  // Whether a reader was found waiting in open() and had to be let go.
  bool blocked() const { return blocked_; }

 private:
  void Watch(std::chrono::milliseconds grace);

  std::string path_;
  std::atomic<bool> blocked_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::testing
