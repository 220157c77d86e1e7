// The watch run as a systemd service (Type=notify): the built Tovimar
// --watch with NOTIFY_SOCKET naming a datagram socket that the test binds,
// as the service manager does, and WATCHDOG_USEC / WATCHDOG_PID set. It
// says READY=1 after its first pass with a STATUS= line of its counts, a
// new STATUS= line when they change, WATCHDOG=1 while it waits for files,
// and STOPPING=1 on SIGTERM; no ping when the watchdog is meant for
// another process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;

// The service manager's end: a datagram socket bound in the test's folder,
// and every message received on it, in order.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // Receives until a message satisfies `wanted` (true), or until `within`
  // passes (false).
  bool receiveUntil(const std::function<bool(const std::string&)>& wanted,
                    std::chrono::seconds within = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd one{fd_, POLLIN, 0};
      if (::poll(&one, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0) continue;
      messages.emplace_back(buffer, static_cast<size_t>(got));
      if (wanted(messages.back())) return true;
    }
    return false;
  }
  // What is waiting on the socket now.
  void drain() {
    receiveUntil([](const std::string&) { return false; }, std::chrono::seconds(0));
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
      messages.emplace_back(buffer, static_cast<size_t>(got));
    }
  }
  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const std::string& one : messages) n += one == message;
    return n;
  }

  std::vector<std::string> messages;

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The watch started with the service manager's variables: WATCHDOG_PID is
// the watch's own process (the shell's, which exec keeps) unless
// `watchdogPid` names another.
struct ServiceRun {
  ServiceRun(const std::string& socket, const std::vector<std::string>& args,
             const std::string& watchdogPid = "$$") {
    ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms
    std::vector<std::string> shell = {"-c", "WATCHDOG_PID=" + watchdogPid + " exec \"$0\" \"$@\"",
                                      TOVIMAR_PATH};
    shell.insert(shell.end(), args.begin(), args.end());
    run = std::make_unique<RunningProgram>("/bin/sh", shell);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
  std::unique_ptr<RunningProgram> run;
};

TEST(WatchService, TellsReadyItsCountsThatItIsAliveAndThatItStops) {
  TempDir dir;
  std::string table = write(dir, "keys.dec", keyTable());
  const Bytes first = xrit::fixtures::jpegLikeData(3000, 1),
              second = xrit::fixtures::jpegLikeData(3000, 2);
  std::string input = write(dir, "rx/first.lrit", xritFile(first));
  write(dir, "rx/nokey.lrit", xritFile(xrit::fixtures::jpegLikeData(3000, 3), 7));
  NotifySocket socket(dir.file("notify"));
  ASSERT_TRUE(socket.bound());
  ServiceRun service(dir.file("notify"), {"-k", table, "--watch", "--settle", "0", dir.file("rx")});

  // READY=1 comes once the first pass is done: its output is on the disk.
  bool outputThen = false;
  ASSERT_TRUE(socket.receiveUntil([&](const std::string& message) {
    outputThen = hasOutput(input + ".dec", first);
    return message.starts_with("READY=1");
  })) << ::testing::PrintToString(socket.messages);
  EXPECT_EQ(socket.messages.back(), "READY=1\nSTATUS=1 decrypted, 0 failed, 1 waiting for a key");
  EXPECT_TRUE(outputThen);

  // A file that arrives changes the counts: a new STATUS= line.
  write(dir, "rx/second.lrit", xritFile(second));
  EXPECT_TRUE(socket.receiveUntil([](const std::string& message) {
    return message == "STATUS=2 decrypted, 0 failed, 1 waiting for a key";
  })) << ::testing::PrintToString(socket.messages);

  // While it waits for files, the pings go on.
  size_t before = socket.count("WATCHDOG=1");
  size_t pings = 0;
  EXPECT_TRUE(socket.receiveUntil([&](const std::string& message) {
    pings += message == "WATCHDOG=1";
    return pings == 3;
  })) << ::testing::PrintToString(socket.messages);
  EXPECT_GE(socket.count("WATCHDOG=1"), before + 3);

  // A stop: STOPPING=1, and the watch ends with 0.
  auto result = stop(*service.run);
  socket.drain();
  ASSERT_FALSE(socket.messages.empty());
  EXPECT_EQ(socket.count("STOPPING=1"), 1u) << ::testing::PrintToString(socket.messages);
  size_t stopping = 0;
  for (size_t i = 0; i < socket.messages.size(); ++i) {
    if (socket.messages[i] == "STOPPING=1") stopping = i;
  }
  // Nothing but pings after it (none is sent once the loop has ended).
  for (size_t i = stopping + 1; i < socket.messages.size(); ++i) {
    EXPECT_EQ(socket.messages[i], "WATCHDOG=1");
  }
  // Every message is one the protocol knows, and none holds a key.
  for (const std::string& message : socket.messages) {
    EXPECT_TRUE(message.starts_with("READY=1\nSTATUS=") || message.starts_with("STATUS=") ||
                message == "WATCHDOG=1" || message == "STOPPING=1" ||
                message.starts_with("EXTEND_TIMEOUT_USEC="))
        << message;
    EXPECT_FALSE(contains(message, "0123456789")) << message;
  }
  EXPECT_TRUE(contains(result.out, okLine(dir.file("rx/second.lrit")))) << result.out;
}

TEST(WatchService, NoPingWhenTheWatchdogIsAnotherProcess) {
  TempDir dir;
  std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clear = xrit::fixtures::jpegLikeData(3000, 1);
  write(dir, "rx/first.lrit", xritFile(clear));
  NotifySocket socket(dir.file("notify"));
  ASSERT_TRUE(socket.bound());
  // The shell's parent: a process that is not the watch.
  ServiceRun service(dir.file("notify"), {"-k", table, "--watch", "--settle", "0", dir.file("rx")},
                     std::to_string(::getpid()));
  ASSERT_TRUE(socket.receiveUntil(
      [](const std::string& message) { return message.starts_with("READY=1"); }));
  // A file decrypted while it runs, over many of the pings it would send.
  write(dir, "rx/later.lrit", xritFile(clear));
  EXPECT_TRUE(socket.receiveUntil([](const std::string& message) {
    return message == "STATUS=2 decrypted, 0 failed, 0 waiting for a key";
  }));
  stop(*service.run);
  socket.drain();
  EXPECT_EQ(socket.count("WATCHDOG=1"), 0u) << ::testing::PrintToString(socket.messages);
  EXPECT_EQ(socket.count("STOPPING=1"), 1u);
}

}  // namespace
