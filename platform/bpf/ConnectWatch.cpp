/*
 * Turns connect() calls seen in the kernel into socket owners that the tool can look up by cookie.
 * start() loads the program, sets its namespace, attaches it and only then opens the ring and
 * starts the reading thread. That thread sleeps in poll, and consuming the ring calls onEvent(),
 * which files an owner in opened_ until take() collects it. FIN cookies skip the thread:
 * takePeerFinReceived() reads them straight from the kernel map. A failed step in start() drops
 * the half-built watch, and the destructor releases whatever exists by then.
 */
#include "platform/bpf/ConnectWatch.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/bpf/ConnectWatchProgram.hpp"
#include "platform/netlink/SocketOwners.hpp"
#include "support/ThreadName.hpp"

extern "C" {
#include "platform/bpf/ConnectEvent.h"
#include "platform/bpf/BpfFailure.hpp"
}

namespace vantry::usage {
namespace {

// The file name of the process's executable, as the kernel read it at connect(); else
// the calling thread's name.
std::string processName(const ConnectEvent& event) {
  // strnlen stops at the array's end, so a name that fills its array without a NUL is not read
  // past it.
  std::string_view exe(event.exe, ::strnlen(event.exe, sizeof event.exe));
  if (!exe.empty()) return SocketOwners::printableName(exe);
  return SocketOwners::printableName(std::string_view(event.comm, ::strnlen(event.comm, sizeof event.comm)));
}

}  // namespace

std::unique_ptr<ConnectWatch> ConnectWatch::start(std::string& error) {
  // libbpf's own messages would land in the tool's diagnostics; the outcome
  // says enough.
  libbpf_set_print(nullptr);
  std::unique_ptr<ConnectWatch> watch(new ConnectWatch);
  watch->object_ = bpf_object__open_mem(kConnectWatchProgram, sizeof kConnectWatchProgram, nullptr);
  if (!watch->object_) {
    error = bpfFailure("opening the connect watch", errno);
    return nullptr;
  }
  if (int result = bpf_object__load(watch->object_); result != 0) {
    error = bpfFailure("loading the connect watch", result);
    return nullptr;
  }
  // Only this process's network namespace, from before the first event.
  struct stat ownNamespace {};
  int namespaces = bpf_object__find_map_fd_by_name(watch->object_, "watchedNamespace");
  if (namespaces < 0 || ::stat("/proc/self/ns/net", &ownNamespace) != 0) {
    error = "the connect watch cannot tell its network namespace";
    return nullptr;
  }
  const std::uint32_t zero = 0;
  const auto inode = static_cast<std::uint32_t>(ownNamespace.st_ino);
  // The entry starts at 0, which the kernel program takes as every namespace, so attaching before
  // this write would let foreign sockets into the ring and the FIN map.
  if (bpf_map_update_elem(namespaces, &zero, &inode, BPF_ANY) != 0) {
    error = bpfFailure("setting the connect watch's namespace", errno);
    return nullptr;
  }
  bpf_program* program = bpf_object__find_program_by_name(watch->object_, "onStateChange");
  if (!program) {
    error = "the connect watch has no program";
    return nullptr;
  }
  watch->link_ = bpf_program__attach(program);
  if (!watch->link_) {
    error = bpfFailure("attaching the connect watch", errno);
    return nullptr;
  }
  int events = bpf_object__find_map_fd_by_name(watch->object_, "connectEvents");
  if (events < 0) {
    error = "the connect watch has no event buffer";
    return nullptr;
  }
  watch->peerFins_ = bpf_object__find_map_fd_by_name(watch->object_, "peerFinReceived");
  if (watch->peerFins_ < 0) {
    error = "the connect watch has no FIN map";
    return nullptr;
  }
  // The callback gets the bare pointer, which stays valid because the watch lives on the heap and
  // the destructor ends the thread before freeing the ring. Records submitted since the attach
  // wait in the ring.
  watch->ring_ = ring_buffer__new(events, &ConnectWatch::onEvent, watch.get(), nullptr);
  if (!watch->ring_) {
    error = bpfFailure("reading the connect watch", errno);
    return nullptr;
  }
  watch->stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!watch->stopFd_) {
    error = bpfFailure("creating the connect watch's stop event", errno);
    return nullptr;
  }
  // Sleeps until events arrive or the destructor asks it to end, so an idle host
  // costs no wakeups.
  watch->thread_ = std::thread([raw = watch.get()] {
    nameThisThread("connect-watch");
    pollfd ready[2] = {{ring_buffer__epoll_fd(raw->ring_), POLLIN, 0}, {raw->stopFd_.get(), POLLIN, 0}};
    while (!raw->stopping_.load()) {
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop event is looked at before the ring, so records still unread at shutdown are left
      // there.
      if (ready[1].revents != 0) break;
      int result = ring_buffer__consume(raw->ring_);
      if (result < 0 && result != -EINTR) break;
    }
  });
  return watch;
}

// The write ends a poll that has no timeout; without it the join could wait forever on an idle
// host. The ring goes only after the join, since the thread uses it until then.
ConnectWatch::~ConnectWatch() {
  stopping_.store(true);
  if (stopFd_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stopFd_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (ring_) ring_buffer__free(ring_);
  if (link_) bpf_link__destroy(link_);
  if (object_) bpf_object__close(object_);
}

bool ConnectWatch::takePeerFinReceived(std::uint64_t cookie) {
  std::uint8_t received = 0;
  if (bpf_map_lookup_elem(peerFins_, &cookie, &received) != 0) return false;
  // Deleting makes a second call for the same cookie answer false, and frees room in the map's
  // 65536 entries.
  bpf_map_delete_elem(peerFins_, &cookie);
  return received != 0;
}

int ConnectWatch::onEvent(void* context, void* data, std::size_t size) {
  // A full record is 296 bytes: 8 for the cookie, 4 for the pid, 4 of padding, 8 for the cgroup,
  // 16 and 256 for the names. Returning 0 lets libbpf go on to the next record; a negative value
  // would stop it.
  if (size < sizeof(ConnectEvent)) return 0;
  ConnectEvent event;
  std::memcpy(&event, data, sizeof event);
  auto* self = static_cast<ConnectWatch*>(context);
  const auto pid = static_cast<std::int32_t>(event.pid);
  self->opened_.name(event.cookie, Owner{pid, processName(event), event.cgroup});
  return 0;
}

}  // namespace vantry::usage
