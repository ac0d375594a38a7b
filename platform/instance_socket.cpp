/*
 * Carries a one-line request and its answer between two processes over an abstract Unix stream
 * socket. Both sides derive the same address from the user id and the resolved folder, so they
 * meet without sharing a file. RequestActivation connects, sends and waits for the answer, which
 * comes only when the listening process calls Poll. That process must therefore call Poll
 * regularly, within the time its callers allow.
 */
#include "platform/instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {

namespace {

constexpr char kRequest[] = "activate\n";
constexpr char kAnswer[] = "ok\n";
// The terminating NUL is not sent: 9 bytes for the request, 3 for the answer.
constexpr size_t kRequestLength = sizeof kRequest - 1;
constexpr size_t kAnswerLength = sizeof kAnswer - 1;
// How long the listener waits for the request line of a connection it accepted.
constexpr int kRequestWaitMs = 200;
constexpr int kRetryPauseMs = 50;
constexpr int kBacklog = 8;

// FNV-1a, 64 bits.
uint64_t HashText(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Resolves links and relative parts so that different spellings of one folder hash alike; a folder
// that cannot be resolved is used as written.
std::string AbsoluteFolder(const std::string& folder) {
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return folder;
  std::string out = real;
  free(real);
  return out;
}

// The address of the socket; its length in `length`.
sockaddr_un Address(const std::string& machineFolder, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = InstanceSocketName(machineFolder);
  // sun_path[0] stays NUL: the abstract namespace.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name is delimited by this length, not by a NUL, so bind and connect must both pass
  // exactly these bytes; counting the zeroed rest of sun_path would make another name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// Reads exactly `size` bytes within `timeoutMs`; false on end, error or time-out.
bool ReadWithin(int fd, char* buffer, size_t size, int timeoutMs) {
  // One deadline covers the whole read, so bytes that trickle in do not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // Zero still polls once, so a time-out of 0 can take bytes that have already arrived.
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buffer + got, size - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// An abstract socket has no file permissions, so the kernel's record of the peer's user id
// decides.
bool SameUser(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::string InstanceSocketName(const std::string& machineFolder) {
  char name[64];
  // At most 8 + 10 + 1 + 16 = 35 characters, which fits both this buffer and sun_path.
  std::snprintf(name, sizeof name, "kelvane-%u-%016llx", static_cast<unsigned>(::getuid()),
                static_cast<unsigned long long>(HashText(AbsoluteFolder(machineFolder))));
  return name;
}

InstanceListener::InstanceListener(const std::string& machineFolder) {
  // Non-blocking, so that accept4 in Poll ends with EAGAIN once the queue is empty.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  socklen_t length = 0;
  sockaddr_un addr = Address(machineFolder, length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd, kBacklog) != 0) {
    error_ = errno;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

InstanceListener::~InstanceListener() {
  if (fd_ >= 0) ::close(fd_);
}

int InstanceListener::Poll() {
  if (fd_ < 0) return 0;
  int requests = 0;
  while (true) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: nobody waiting
    }
    char line[kRequestLength];
    if (SameUser(client) && ReadWithin(client, line, sizeof line, kRequestWaitMs) &&
        std::memcmp(line, kRequest, kRequestLength) == 0) {
      // Counted before the answer goes out, so a request still counts when its sender has already
      // gone.
      ++requests;
      (void)!::send(client, kAnswer, kAnswerLength, MSG_NOSIGNAL);
    }
    ::close(client);
  }
  return requests;
}

bool RequestActivation(const std::string& machineFolder, int timeoutMs) {
  socklen_t length = 0;
  sockaddr_un addr = Address(machineFolder, length);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 &&
        ::send(fd, kRequest, kRequestLength, MSG_NOSIGNAL) == static_cast<ssize_t>(kRequestLength)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      char answer[kAnswerLength];
      // With the time used up, 0 is passed rather than a negative wait, which would fail before
      // looking for an answer.
      bool taken = ReadWithin(fd, answer, sizeof answer, left > 0 ? static_cast<int>(left) : 0) &&
                   std::memcmp(answer, kAnswer, kAnswerLength) == 0;
      ::close(fd);
      // Once the request is sent there is no second attempt, even without an answer.
      return taken;
    }
    ::close(fd);
    // Checked after the attempt, so a timeoutMs of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
  }
}

}  // namespace platform
