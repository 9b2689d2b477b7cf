// What the kernel tells about processes as it happens: every fork, exec, exit and change
// of user or group on the machine, read from the netlink process connector. It lets a
// cache of process facts be dropped at the moment it goes stale instead of re-reading
// /proc to check. Needs root (CAP_NET_ADMIN) in the initial user and network namespaces:
// the kernel offers the connector nowhere else.
//
// Not synchronised: one thread at a time calls drain(). wakeFd() may be handed to an event
// loop (poll, an asio descriptor) that calls drain() when it becomes readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "platform/system/UniqueFd.hpp"

namespace vantry {

enum class ProcessEventKind { fork, exec, uid, gid, exit };

struct ProcessEvent {
  ProcessEventKind kind = ProcessEventKind::exec;
  // The thread the event is about (the new child for fork) and its process. An exec or a
  // credential change of a process is reported for the thread that made it; its tgid
  // names the process.
  std::int32_t pid = 0;
  std::int32_t tgid = 0;
  // fork: the thread and process that forked.
  std::int32_t parentPid = 0;
  std::int32_t parentTgid = 0;
  // uid and gid: the new real and effective ids.
  std::uint32_t realID = 0;
  std::uint32_t effectiveID = 0;
  // exit: the wait status the parent will see.
  std::uint32_t exitCode = 0;

  bool operator==(const ProcessEvent&) const = default;
};

// A source of process events: something an event loop waits on (wakeFd()) and then
// drains. Not synchronised: one thread at a time.
class ProcessEventFeed {
 public:
  virtual ~ProcessEventFeed() = default;

  // Readable while events wait or a loss is to be reported. Owned by the feed.
  virtual int wakeFd() const = 0;

  struct Drained {
    std::size_t events = 0;  // how many were handed to the callback
    // True iff the kernel dropped events since the last drain because they were not read
    // in time: whatever the caller knows of processes may be stale.
    bool lost = false;
  };
  // Hands every waiting event to `onEvent`, in the kernel's order, without blocking, and
  // returns once none waits. Throws std::system_error for a read error other than loss.
  virtual Drained drain(const std::function<void(const ProcessEvent&)>& onEvent) = 0;
};

class ProcessEvents final : public ProcessEventFeed {
 public:
  static constexpr int defaultReceiveBuffer = 4 * 1024 * 1024;

  // Subscribes to the events of `kinds`; the kernel's other events (session, comm, ptrace,
  // core dump) are filtered out in the socket. Events wait in a receive buffer of about
  // `receiveBufferBytes` until drained. Throws std::system_error when the connector cannot
  // be reached: not root, another network namespace (ECONNREFUSED), or a kernel built
  // without it.
  explicit ProcessEvents(std::initializer_list<ProcessEventKind> kinds = {
                             ProcessEventKind::fork, ProcessEventKind::exec, ProcessEventKind::uid,
                             ProcessEventKind::gid, ProcessEventKind::exit},
                         int receiveBufferBytes = defaultReceiveBuffer);
  // Unsubscribes and closes the socket.
  ~ProcessEvents() override;
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;
  // The moved-from object holds no subscription.
  ProcessEvents(ProcessEvents&&) noexcept = default;
  ProcessEvents& operator=(ProcessEvents&&) = delete;

  int wakeFd() const override { return socket_.get(); }
  // A loss is the socket's ENOBUFS.
  Drained drain(const std::function<void(const ProcessEvent&)>& onEvent) override;

 private:
  UniqueFd socket_;
};

}  // namespace vantry
