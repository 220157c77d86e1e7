/*
 * Decides when the service manager is told something, and keeps the times that takes. The
 * constructor settles once whether there is a manager to tell; without one the other public calls
 * do nothing. The calls ready, idle and progress share one due time for pings, so whichever comes
 * next sends the one due. Once ready has run, progress asks for no more time to start.
 */
#include "utils/Tovimar/cli/service_state.h"

#include "utils/Tovimar/status.h"
#include "utils/common/os/service_manager.h"

namespace xrit::tovimar {
namespace {

// STATUS= lines at most this often.
constexpr std::chrono::seconds kStatusEvery{1};
// While the first pass goes on, its start may take this much longer after
// each group reported (the unit's TimeoutStartSec= counts from the start
// otherwise, and a backlog can outlast it); asked for at most every
// kExtendEvery.
constexpr std::chrono::seconds kStartExtension{60};
// Well below kStartExtension, so a request is renewed before it runs out: after one at 0 s, a
// group reported at 9 s sends none and still leaves 51 s.
constexpr std::chrono::seconds kExtendEvery{10};

}  // namespace

std::string serviceStatusLine(const BatchResult& counts) {
  size_t noKey = 0;
  auto found = counts.failures.find(statusCode(TovimarStatus::noKey));
  if (found != counts.failures.end()) noKey = found->second;
  // The total must include the files without a key, or this unsigned subtraction would wrap: 7
  // failed, 5 of them for want of a key, reads "2 failed, 5 waiting for a key".
  std::string line = std::to_string(counts.decrypted) + " decrypted, " +
                     std::to_string(counts.failed - noKey) + " failed, " + std::to_string(noKey) +
                     " waiting for a key";
  if (counts.notEncrypted != 0)
    line += ", " + std::to_string(counts.notEncrypted) + " not encrypted";
  return line;
}

ServiceState::ServiceState() : wanted_(underServiceManager()) {
  if (!wanted_) return;
  if (std::optional<std::chrono::microseconds> every = serviceWatchdogInterval()) {
    pingEvery_ = std::chrono::duration_cast<Clock::duration>(*every);
    nextPing_ = Clock::now() + *pingEvery_;
  }
}

void ServiceState::ready(const BatchResult& counts) {
  if (!wanted_) return;
  status_ = serviceStatusLine(counts);
  statusSent_ = Clock::now();
  tellServiceReady(status_);
  ready_ = true;
  pingIfDue(Clock::now());
}

std::optional<std::chrono::milliseconds> ServiceState::idle(const BatchResult& counts) {
  if (!wanted_) return std::nullopt;
  Clock::time_point now = Clock::now();
  pingIfDue(now);
  std::optional<Clock::time_point> next;
  if (pingEvery_) next = nextPing_;
  std::string line = serviceStatusLine(counts);
  if (line != status_) {
    // A change that comes too soon is held back, and the wait shortened to match: with the last
    // line sent 0.4 s ago, the watch wakes in 0.6 s at the latest.
    if (!statusSent_ || now - *statusSent_ >= kStatusEvery) {
      status_ = line;
      statusSent_ = now;
      tellServiceStatus(status_);
    } else if (!next || *statusSent_ + kStatusEvery < *next) {
      next = *statusSent_ + kStatusEvery;
    }
  }
  if (!next) return std::nullopt;
  // Rounded up, as a wait rounded down could end just before the due time with nothing to send
  // yet.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(*next - now));
}

void ServiceState::progress() {
  if (!wanted_) return;
  Clock::time_point now = Clock::now();
  pingIfDue(now);
  if (!ready_ && (!extended_ || now - *extended_ >= kExtendEvery)) {
    extended_ = now;
    tellServiceMoreTime(kStartExtension);
  }
}

void ServiceState::stopping() {
  if (wanted_) tellServiceStopping();
}

void ServiceState::pingIfDue(Clock::time_point now) {
  if (!pingEvery_ || now < nextPing_) return;
  tellServiceAlive();
  // Counted from now, not from the missed due time, so a late ping brings no burst after it.
  nextPing_ = now + *pingEvery_;
}

}  // namespace xrit::tovimar
