// What the watch run as a service tells its service manager
// (service_manager.h): READY=1 after the first pass, a STATUS= line of its
// counts when they change (at most once a second), WATCHDOG=1 at the
// interval the manager asks for, from the watch's loop and between the
// groups of a pass, so that a watch stuck anywhere stops pinging; during
// the first pass more time to start as long as it goes on; STOPPING=1 at
// its stop. Outside a service it does nothing.
#ifndef XRIT_TOVIMAR_CLI_SERVICE_STATE_H
#define XRIT_TOVIMAR_CLI_SERVICE_STATE_H

#include <chrono>
#include <optional>
#include <string>

#include "utils/Tovimar/batch/batch.h"

namespace xrit::tovimar {

// The STATUS= line of the counts: "1234 decrypted, 2 failed, 5 waiting for
// a key", the files failed for want of a key (-7) told apart from the
// others; the files not encrypted where there are some.
std::string serviceStatusLine(const BatchResult& counts);

class ServiceState {
 public:
  ServiceState();

  bool wanted() const { return wanted_; }
  // The first pass is over: READY=1 with its counts.
  void ready(const BatchResult& counts);
  // Before each wait of the watch's loop: the STATUS= line if the counts
  // changed, a ping if one is due; how long the watch may wait before the
  // next is due (none: no limit).
  std::optional<std::chrono::milliseconds> idle(const BatchResult& counts);
  // After each group of files reported, in a pass: a ping if one is due
  // and, before READY=1, more time to start.
  void progress();
  // A stop arrived: STOPPING=1.
  void stopping();

 private:
  using Clock = std::chrono::steady_clock;
  void pingIfDue(Clock::time_point now);

  bool wanted_ = false;
  bool ready_ = false;
  std::optional<Clock::duration> pingEvery_;
  Clock::time_point nextPing_{};
  std::optional<Clock::time_point> extended_;
  std::string status_;
  std::optional<Clock::time_point> statusSent_;
};

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_SERVICE_STATE_H
