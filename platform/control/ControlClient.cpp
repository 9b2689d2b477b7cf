/*
 * Carries one request to the filter over a fresh Unix stream socket and returns the first whole
 * reply frame, or a text naming the step that failed. call() fixes one deadline at its start and
 * measures connect, send and receive against it; the socket is non-blocking, so each step tries
 * its system call first and waits only if that cannot finish. push() sends a policy's JSON through
 * call(), and readPushReply() sorts the answer.
 */
#include "platform/control/ControlClient.hpp"
#include "platform/system/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/control/FilterControl.hpp"
#include "platform/control/Framing.hpp"
#include "support/SystemError.hpp"

namespace vantry {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; an error text or "".
std::string waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Taken afresh on each pass, so a signal that interrupts poll() does not lengthen the wait.
    // The cast drops fractions: 0.9 ms left becomes 0 and counts as timed out. A negative
    // time-out, which would make poll() wait for ever, is never passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "timed out";
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return "";
    if (ready < 0 && errno != EINTR) return errorText(errno);
  }
}

}  // namespace

ControlClient::ControlClient(std::filesystem::path socketPath, double timeoutSeconds)
    : socketPath_(std::move(socketPath)), timeoutSeconds_(timeoutSeconds) {}

std::variant<std::string, ControlError> ControlClient::call(std::string_view method,
                                                            std::string_view argument) const {
  // Method and argument travel as separate frames, so the limit holds for each, not for their sum.
  if (method.size() > Framing::maxFrameBytes || argument.size() > Framing::maxFrameBytes) {
    return ControlError{"request too large"};
  }
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeoutSeconds_));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = socketPath_.string();
  // One byte must remain for the terminating zero copied below: in Linux's 108-byte sun_path, 107
  // characters fit and 108 do not.
  if (path.size() >= sizeof address.sun_path) return ControlError{"socket path too long"};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return ControlError{"socket: " + errorText(errno)};
  // A Unix socket's EAGAIN means the listener's backlog is full and nothing was started
  // (the socket stays unconnected), so the connect is tried again until the deadline.
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EAGAIN) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return ControlError{"cannot connect to " + path + ": timed out"};
      }
      std::this_thread::sleep_for(
          std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
      continue;
    }
    if (errno != EINPROGRESS) {
      return ControlError{"cannot connect to " + path + ": " + errorText(errno)};
    }
    if (auto error = waitFor(fd.get(), POLLOUT, deadline); !error.empty()) {
      return ControlError{"cannot connect to " + path + ": " + error};
    }
    // Writable only means that the attempt has ended; SO_ERROR says whether it succeeded.
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length);
    if (soError != 0) return ControlError{"cannot connect to " + path + ": " + errorText(soError)};
    break;
  }

  std::string request = Framing::frame(method) + Framing::frame(argument);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a SIGPIPE, which by default ends the
    // process. A short write resumes at `sent`: after 4096 of 10000 bytes the next send offers
    // 5904.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto error = waitFor(fd.get(), POLLOUT, deadline); !error.empty()) {
        return ControlError{"cannot send: " + error};
      }
    } else {
      return ControlError{"cannot send: " + errorText(errno)};
    }
  }

  Framing::Reader reader;
  char buffer[16384];
  for (;;) {
    // Asked before each recv, so a reply split over several reads is returned once its last byte
    // is fed. Bytes after that frame go with the reader.
    if (auto reply = reader.next()) return *reply;
    if (reader.tooLarge()) return ControlError{"reply too large"};
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      return ControlError{"the filter closed the connection"};
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto error = waitFor(fd.get(), POLLIN, deadline); !error.empty()) {
        return ControlError{"no reply: " + error};
      }
    } else {
      return ControlError{"cannot receive: " + errorText(errno)};
    }
  }
}

std::variant<FilterStatus, ControlError, PolicyHolder> ControlClient::push(const FilterPolicy& policy) const {
  return readPushReply(call(FilterControl::applyMethod, policy.toJSON()));
}

std::variant<FilterStatus, ControlError, PolicyHolder> ControlClient::readPushReply(
    std::variant<std::string, ControlError> reply) {
  if (auto* error = std::get_if<ControlError>(&reply)) return *error;
  // A refusal arrives as an ordinary reply, not as a ControlError, so it is looked for before the
  // text is read as a status.
  if (auto holder = PolicyHolder::fromRefusal(std::get<std::string>(reply))) return *holder;
  auto status = FilterStatus::fromJSON(std::get<std::string>(reply));
  if (auto* error = std::get_if<JsonReadError>(&status)) {
    return ControlError{"unreadable status: " + error->message};
  }
  return std::get<FilterStatus>(status);
}

}  // namespace vantry
