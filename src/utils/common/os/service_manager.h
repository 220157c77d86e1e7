// What a program that runs as a service tells the service manager that
// started it (systemd's notification protocol): that it is ready, a line
// of its state, that it is still alive, that it is stopping. Outside a
// service (no NOTIFY_SOCKET in the environment), and on Windows, each call
// does nothing. posix/service_manager.cc and windows/service_manager.cc are
// the two variants.
#ifndef XRIT_COMMON_OS_SERVICE_MANAGER_H
#define XRIT_COMMON_OS_SERVICE_MANAGER_H

#include <chrono>
#include <optional>
#include <string>

namespace xrit {

// Whether a service manager listens (NOTIFY_SOCKET is set); false on
// Windows.
bool underServiceManager();

// How often the service manager wants to hear that this process is alive
// (half its watchdog timeout, WATCHDOG_USEC, when WATCHDOG_PID names this
// process); none when it asks for no such word.
std::optional<std::chrono::microseconds> serviceWatchdogInterval();

// READY=1, with the first STATUS= line.
void tellServiceReady(const std::string& status);
// STATUS=: one short line (a line end in it is cut off there).
void tellServiceStatus(const std::string& status);
// WATCHDOG=1.
void tellServiceAlive();
// EXTEND_TIMEOUT_USEC=: the start (or the stop) under way may take
// `more` longer from now.
void tellServiceMoreTime(std::chrono::microseconds more);
// STOPPING=1.
void tellServiceStopping();

}  // namespace xrit

#endif  // XRIT_COMMON_OS_SERVICE_MANAGER_H
