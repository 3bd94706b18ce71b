// Telling the service manager how the process is doing: systemd's
// notification protocol (one datagram on the Unix socket named by
// $NOTIFY_SOCKET). Without the variable, as outside a Type=notify unit,
// every call does nothing. Thread-safe.
#pragma once

#include <string_view>

#include "internal/platform/error.h"

namespace velmora {

// Sends state ("READY=1", "WATCHDOG=1", "STOPPING=1", "STATUS=..."); an
// abstract socket ("@name") is supported. Fails with the socket's error;
// callers usually ignore it, as a lost notification is the manager's to see.
[[nodiscard]] Status Notify(std::string_view state);

}  // namespace velmora
