/*
 * Checks how a second start of a machine reaches the instance that already runs, over a Unix
 * socket named after the machine's folder and the user. A request blocks until it is answered, and
 * the listener answers only inside Poll, so the first test runs the request on another thread
 * while its own thread polls.
 */
#include "platform/instance_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace instance_socket_test {

namespace {

using Clock = std::chrono::steady_clock;

// Polls the listener until the request running on another thread has its answer.
bool ServeUntilAnswered(platform::InstanceListener& listener, std::future<bool>& request, int* taken) {
  // Waits up to 10 ms between polls, so the loop does not spin. The final get() uses up the
  // future, so each request can be passed here once.
  while (request.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    *taken += listener.Poll();
  return request.get();
}

TEST(InstanceSocket, ASecondStartReachesTheListenerOfItsMachineOnly) {
  kvtest::TempDir machine, other;
  platform::InstanceListener listener(machine.path());
  ASSERT_TRUE(listener.Listening()) << std::strerror(listener.Error());

  auto request = std::async(std::launch::async, [&] { return platform::RequestActivation(machine.path(), 2000); });
  int taken = 0;
  EXPECT_TRUE(ServeUntilAnswered(listener, request, &taken));
  // Poll may have run many times, but the single request is counted once.
  EXPECT_EQ(taken, 1);

  // Nobody listens for the other machine: the request gives up after its time.
  auto start = Clock::now();
  EXPECT_FALSE(platform::RequestActivation(other.path(), 150));
  auto spent = Clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(150));
  EXPECT_LT(spent, std::chrono::milliseconds(1500));
  // The request for the other folder must not have reached this listener.
  EXPECT_EQ(listener.Poll(), 0);
}

TEST(InstanceSocket, OneListenerPerMachineAndNoneLeftBehind) {
  kvtest::TempDir machine;
  {
    platform::InstanceListener first(machine.path());
    ASSERT_TRUE(first.Listening());
    // The same folder spelled another way is the same machine.
    platform::InstanceListener second(machine.path() + "/.");
    EXPECT_FALSE(second.Listening());
    EXPECT_EQ(second.Error(), EADDRINUSE);
  }
  // Both listeners are gone at the end of the block, so the name can be taken again.
  platform::InstanceListener again(machine.path());
  EXPECT_TRUE(again.Listening());
}

TEST(InstanceSocket, NamesDependOnTheFolderAndTheUser) {
  kvtest::TempDir a, b;
  EXPECT_EQ(platform::InstanceSocketName(a.path()), platform::InstanceSocketName(a.path() + "/"));
  EXPECT_NE(platform::InstanceSocketName(a.path()), platform::InstanceSocketName(b.path()));
  EXPECT_NE(platform::InstanceSocketName(a.path()).find("-" + std::to_string(::getuid()) + "-"),
            std::string::npos);
}

TEST(InstanceSocket, AnyOtherRequestIsNotCountedNorAnswered) {
  kvtest::TempDir machine;
  platform::InstanceListener listener(machine.path());
  ASSERT_TRUE(listener.Listening());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = platform::InstanceSocketName(machine.path());
  // The name goes after a zero first byte, which puts it in Linux's abstract namespace, with no
  // file on disk. The length given to connect covers that byte and the name, without a final zero.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())), 0);
  ASSERT_EQ(::send(fd, "shutdown\n", 9, 0), 9);
  // The connection and its nine bytes are already waiting, so one poll is enough to take the
  // request and reject it.
  EXPECT_EQ(listener.Poll(), 0);
  char answer[4];
  EXPECT_EQ(::recv(fd, answer, sizeof answer, 0), 0);  // closed without an answer
  ::close(fd);
}

}  // namespace

}  // namespace instance_socket_test
