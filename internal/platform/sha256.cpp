#include "internal/platform/sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velmora {

namespace {

constexpr size_t kReadPiece = size_t(1) << 16;

std::string Hex(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Failure here means libcrypto itself is broken; there is no useful
// fallback, and a wrong hash would silently corrupt comparisons.
void Check(int ok) {
  if (ok != 1) std::abort();
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Streams the regular file open at fd through SHA-256; path names it in errors.
Result<std::string> HashOpen(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md) std::abort();
  Check(EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr));
  std::vector<char> piece(kReadPiece);
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    Check(EVP_DigestUpdate(md.get(), piece.data(), static_cast<size_t>(n)));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Check(EVP_DigestFinal_ex(md.get(), digest, &size));
  return Hex(digest, size);
}

constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Check(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr));
  return Hex(digest, size);
}

Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), kOpenFile);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FileHandle file(fd);
  return HashOpen(file.get(), path);
}

Result<std::string> Sha256TreeEntry(const std::string& root, const std::string& relative) {
  std::vector<std::string> parts = Split(relative, '/');
  bool below = !relative.empty() && relative[0] != '/';
  for (const std::string& p : parts) below = below && !p.empty() && p != "." && p != "..";
  if (!below) return Fail("hash " + relative + ": not a path below the root");
  const std::string path = JoinPath(root, relative);

  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", root, errno));
  FileHandle dir(fd);
  std::string walked = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked = JoinPath(walked, parts[i]);
    fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", walked, errno));
    dir = FileHandle(fd);
  }
  const std::string& name = parts.back();
  fd = ::openat(dir.get(), name.c_str(), kOpenFile);
  if (fd >= 0) {
    FileHandle file(fd);
    return HashOpen(file.get(), path);
  }
  // O_NOFOLLOW refuses a link with ELOOP; the directories on the way are
  // open already, so nothing else gives it.
  if (errno != ELOOP) return Fail(PathError("open", path, errno));
  // Git stores a link as its target text. A buffer filled to the brim may
  // have cut it.
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return Sha256Hex(target);
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace velmora
