#include "platform/process/ProcessEvents.hpp"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libmnl/libmnl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "support/SystemError.hpp"

namespace vantry {
namespace {

constexpr std::uint32_t kindBit(ProcessEventKind kind) {
  switch (kind) {
    case ProcessEventKind::fork: return proc_event::PROC_EVENT_FORK;
    case ProcessEventKind::exec: return proc_event::PROC_EVENT_EXEC;
    case ProcessEventKind::uid: return proc_event::PROC_EVENT_UID;
    case ProcessEventKind::gid: return proc_event::PROC_EVENT_GID;
    case ProcessEventKind::exit: return proc_event::PROC_EVENT_EXIT;
  }
  return 0;
}

// Where the event's `what` lies in a datagram: after the netlink header and the
// connector's message header.
constexpr std::uint32_t whatOffset = NLMSG_HDRLEN + sizeof(cn_msg) + offsetof(proc_event, what);

// A socket filter that keeps the wanted kinds only, so the kernel's other events (and other
// listeners' subscription acknowledgements, which go to every listener) never fill the
// receive buffer. Classic BPF loads words in network order; `what` is in host order.
std::vector<sock_filter> filterFor(std::initializer_list<ProcessEventKind> kinds) {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, whatOffset));
  const auto count = static_cast<std::uint8_t>(kinds.size());
  std::uint8_t index = 0;
  for (ProcessEventKind kind : kinds) {
    // On a match, jump over the remaining tests and the drop to the keep.
    const auto toKeep = static_cast<std::uint8_t>(count - index);
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(kindBit(kind)), toKeep, 0));
    ++index;
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));
  return program;
}

// Sends a listen or ignore request for the process events to the kernel.
int sendControl(int fd, proc_cn_mcast_op op) {
  // The connector's header ends in a flexible array, so the request is laid out by hand.
  alignas(nlmsghdr) char request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = sizeof request;
  header->nlmsg_type = NLMSG_DONE;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  std::memcpy(message->data, &op, sizeof op);
  for (;;) {
    if (::send(fd, &request, sizeof request, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::optional<ProcessEvent> eventOf(const proc_event& raw) {
  ProcessEvent event;
  switch (raw.what) {
    case proc_event::PROC_EVENT_FORK:
      event.kind = ProcessEventKind::fork;
      event.pid = raw.event_data.fork.child_pid;
      event.tgid = raw.event_data.fork.child_tgid;
      event.parentPid = raw.event_data.fork.parent_pid;
      event.parentTgid = raw.event_data.fork.parent_tgid;
      return event;
    case proc_event::PROC_EVENT_EXEC:
      event.kind = ProcessEventKind::exec;
      event.pid = raw.event_data.exec.process_pid;
      event.tgid = raw.event_data.exec.process_tgid;
      return event;
    case proc_event::PROC_EVENT_UID:
    case proc_event::PROC_EVENT_GID:
      event.kind = raw.what == proc_event::PROC_EVENT_UID ? ProcessEventKind::uid : ProcessEventKind::gid;
      event.pid = raw.event_data.id.process_pid;
      event.tgid = raw.event_data.id.process_tgid;
      event.realID = raw.event_data.id.r.ruid;
      event.effectiveID = raw.event_data.id.e.euid;
      return event;
    case proc_event::PROC_EVENT_EXIT:
      event.kind = ProcessEventKind::exit;
      event.pid = raw.event_data.exit.process_pid;
      event.tgid = raw.event_data.exit.process_tgid;
      event.exitCode = raw.event_data.exit.exit_code;
      return event;
    default:
      return std::nullopt;
  }
}

}  // namespace

ProcessEvents::ProcessEvents(std::initializer_list<ProcessEventKind> kinds, int receiveBufferBytes)
    : socket_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR)) {
  if (!socket_) throw posixError("cannot open the process connector", errno);
  // A machine that starts many processes at once outruns a small buffer between two
  // drains; root may raise it past the system's default limit.
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes,
                   sizeof receiveBufferBytes) != 0) {
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  std::vector<sock_filter> program = filterFor(kinds);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    throw posixError("cannot filter the process events", errno);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;  // the kernel picks a unique port
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw posixError("cannot join the process events", errno);
  }
  if (int error = sendControl(socket_.get(), PROC_CN_MCAST_LISTEN); error != 0) {
    throw posixError("cannot subscribe to the process events", error);
  }
}

ProcessEvents::~ProcessEvents() {
  // The kernel counts listeners machine-wide and stops sending when none is left.
  if (socket_) sendControl(socket_.get(), PROC_CN_MCAST_IGNORE);
}

ProcessEvents::Drained ProcessEvents::drain(const std::function<void(const ProcessEvent&)>& onEvent) {
  Drained drained;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t length = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The kernel dropped what did not fit; later events still arrive.
        drained.lost = true;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return drained;
      throw posixError("cannot read the process events", errno);
    }
    int left = static_cast<int>(length);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); mnl_nlmsg_ok(header, left);
         header = mnl_nlmsg_next(header, &left)) {
      if (header->nlmsg_type == NLMSG_NOOP) continue;
      if (mnl_nlmsg_get_payload_len(header) < sizeof(cn_msg) + sizeof(proc_event)) continue;
      const auto* payload = static_cast<const char*>(mnl_nlmsg_get_payload(header));
      cn_msg message;
      std::memcpy(&message, payload, sizeof message);
      if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC) continue;
      proc_event raw;
      std::memcpy(&raw, payload + sizeof(cn_msg), sizeof raw);
      if (auto event = eventOf(raw)) {
        ++drained.events;
        onEvent(*event);
      }
    }
  }
}

}  // namespace vantry
