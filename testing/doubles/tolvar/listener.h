// The server side of stream sockets that the agent host double needs and the
// platform layer does not offer yet: accepting a connection (woken by the
// context), a loopback TCP listener, and shutting a socket down so that a
// thread blocked on it wakes up. Kept here, small, until it moves to the
// platform socket layer.
#pragma once

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace velmora::testing {

// Listens on 127.0.0.1 with a port chosen by the kernel; *port receives it.
[[nodiscard]] Result<FileHandle> ListenTCPLoopback(int* port);

// Waits for and accepts one connection on listen_fd. Fails with the
// context's error once it ends.
[[nodiscard]] Result<FileHandle> AcceptConn(const Context& ctx, int listen_fd);

// Shuts both directions of a connected socket, waking any thread blocked
// reading or writing it. The descriptor stays open.
void ShutdownSocket(int fd);

}  // namespace velmora::testing
