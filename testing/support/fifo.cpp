#include "testing/support/fifo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::testing {

WriterlessFifo::WriterlessFifo(std::string path, std::chrono::milliseconds grace) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
  thread_ = std::thread([this, grace] { Watch(grace); });
}

WriterlessFifo::~WriterlessFifo() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WriterlessFifo::Watch(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mu_);
  if (cv_.wait_for(lock, grace, [this] { return stop_; })) return;
  for (;;) {
    // A non-blocking open for writing succeeds only while a reader has the
    // FIFO open: after the grace period, that reader is one that waits.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      blocked_ = true;
      ::close(fd);
    }
    if (cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; })) return;
  }
}

}  // namespace velmora::testing
