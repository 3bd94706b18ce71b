// A temporary directory for one test, removed with everything in it when the
// object goes away. Every test that touches files works below one of these.
#pragma once

#include <string>

namespace velmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with rel.
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes data to path, creating parent directories; aborts the test on failure.
void WriteTestFile(const std::string& path, const std::string& data);
// Contents of path, "" (and a test failure) when unreadable.
std::string ReadTestFile(const std::string& path);

}  // namespace velmora::testing
