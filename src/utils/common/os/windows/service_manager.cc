// The Windows variant of service_manager.h: Windows has no such service
// manager (a scheduled task is told nothing), so every call does nothing.
#include "utils/common/os/service_manager.h"

namespace xrit {

bool underServiceManager() { return false; }
std::optional<std::chrono::microseconds> serviceWatchdogInterval() { return std::nullopt; }
void tellServiceReady(const std::string&) {}
void tellServiceStatus(const std::string&) {}
void tellServiceAlive() {}
void tellServiceMoreTime(std::chrono::microseconds) {}
void tellServiceStopping() {}

}  // namespace xrit
