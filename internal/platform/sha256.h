// SHA-256 as 64 lowercase hexadecimal digits, of bytes in memory or of a
// file read in pieces (a file of any size costs a small buffer, never its
// whole content). Plain functions; safe across threads.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velmora {

std::string Sha256Hex(std::string_view bytes);

// The digest of the content of the regular file at path. A symbolic link
// there is not followed, and anything but a regular file (a link, a
// directory, a FIFO, a device) is refused: "open <path>: not a regular
// file", or the system's error ("open <path>: Too many levels of symbolic
// links", "open <path>: No such file or directory"). Reading never blocks on
// a FIFO. Cost: one read of the file.
[[nodiscard]] Result<std::string> Sha256File(const std::string& path);

// The digest of the entry at root/relative as git stores it: a regular
// file's content, or the target text of a symbolic link (which is not
// followed). Each directory below root is opened without following a link,
// so no link on the way can lead the read out of root. relative must name
// an entry below root ("a/b.txt"; not empty, not absolute, no "."/".."
// component), else "hash <relative>: not a path below the root". Other
// failures as Sha256File's, with the joined path. Cost: a few opens and
// one read of the file.
[[nodiscard]] Result<std::string> Sha256TreeEntry(const std::string& root, const std::string& relative);

}  // namespace velmora
