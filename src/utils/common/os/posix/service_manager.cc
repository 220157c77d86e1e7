// The POSIX variant of service_manager.h: libsystemd's sd_notify on Linux,
// nothing where it is not linked.
#include "utils/common/os/service_manager.h"

#include <cstdlib>
#include <string>

#ifdef XRIT_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace xrit {
namespace {

// The one place that speaks to the service manager. A word that cannot be
// sent is lost: the service manager, if any, times out as it would for a
// process that said nothing, and the watch goes on.
void notify(const std::string& assignments) {
#ifdef XRIT_HAVE_LIBSYSTEMD
  (void)::sd_notify(0, assignments.c_str());
#else
  (void)assignments;
#endif
}

std::string oneLine(const std::string& status) { return status.substr(0, status.find('\n')); }

}  // namespace

bool underServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

std::optional<std::chrono::microseconds> serviceWatchdogInterval() {
#ifdef XRIT_HAVE_LIBSYSTEMD
  uint64_t timeout = 0;
  if (::sd_watchdog_enabled(0, &timeout) > 0 && timeout > 0) {
    return std::chrono::microseconds(static_cast<int64_t>(timeout / 2));
  }
#endif
  return std::nullopt;
}

void tellServiceReady(const std::string& status) { notify("READY=1\nSTATUS=" + oneLine(status)); }

void tellServiceStatus(const std::string& status) { notify("STATUS=" + oneLine(status)); }

void tellServiceAlive() { notify("WATCHDOG=1"); }

void tellServiceMoreTime(std::chrono::microseconds more) {
  notify("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count()));
}

void tellServiceStopping() { notify("STOPPING=1"); }

}  // namespace xrit
