/*
 * Loads the embedded kernel programs, points them at this process's network namespace, attaches
 * them to the cgroup hierarchy and turns their map into per-socket totals. start() fills a watch
 * step by step, and a failing step returns null, leaving the destructor to undo what the earlier
 * ones did. Afterwards the kernel side and read() meet only in the udpSockets map: the programs
 * add bytes and mark releases there, while read() copies entries out and deletes the released
 * ones.
 */
#include "platform/bpf/UdpWatch.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/bpf/CgroupPaths.hpp"
#include "platform/bpf/UdpWatchProgram.hpp"

extern "C" {
#include "platform/bpf/UdpUsage.h"
#include "platform/bpf/BpfFailure.hpp"
}

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace vantry::usage {
namespace {

// A socket reports the namespace it was made in, so a throwaway one that is never connected is
// enough. Absent when the kernel does not know the option, which makes start() fail.
std::optional<std::uint64_t> ownNamespaceCookie() {
  const UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  std::uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) != 0) return std::nullopt;
  return cookie;
}

// Stops at the first NUL or at `size`, so a name that fills its field without a terminator is not
// read past the end.
std::string text(const char* bytes, std::size_t size) {
  return std::string(bytes, ::strnlen(bytes, size));
}

}  // namespace

std::unique_ptr<UdpWatch> UdpWatch::start(std::string& error) {
  libbpf_set_print(nullptr);
  std::unique_ptr<UdpWatch> watch(new UdpWatch);
  std::string hierarchy;
  watch->cgroup_.reset(openUnifiedHierarchy(hierarchy));
  if (!watch->cgroup_) {
    error = hierarchy;
    return nullptr;
  }
  std::optional<std::uint64_t> namespaceCookie = ownNamespaceCookie();
  if (!namespaceCookie) {
    error = bpfFailure("reading the network namespace's cookie", errno);
    return nullptr;
  }
  watch->object_ = bpf_object__open_mem(kUdpWatchProgram, sizeof kUdpWatchProgram, nullptr);
  if (!watch->object_) {
    error = bpfFailure("opening the UDP watch", errno);
    return nullptr;
  }
  if (int result = bpf_object__load(watch->object_); result != 0) {
    error = bpfFailure("loading the UDP watch", result);
    return nullptr;
  }
  // The maps have descriptors only once the object is loaded.
  int namespaces = bpf_object__find_map_fd_by_name(watch->object_, "watchedNamespace");
  watch->sockets_ = bpf_object__find_map_fd_by_name(watch->object_, "udpSockets");
  if (namespaces < 0 || watch->sockets_ < 0) {
    error = "the UDP watch lacks its maps";
    return nullptr;
  }
  const std::uint32_t zero = 0;
  // Must precede attaching: until it is written the slot holds 0, which matches no real cookie, so
  // new sockets would be passed over.
  if (bpf_map_update_elem(namespaces, &zero, &*namespaceCookie, BPF_ANY) != 0) {
    error = bpfFailure("setting the UDP watch's namespace", errno);
    return nullptr;
  }
  // Release first and packets before creation: a socket is never made without its
  // release being watched, and its first datagram finds its entry.
  for (const char* name : {"onSocketRelease", "onEgress", "onIngress", "onSocketCreate"}) {
    bpf_program* program = bpf_object__find_program_by_name(watch->object_, name);
    if (!program) {
      error = std::string("the UDP watch has no program ") + name;
      return nullptr;
    }
    bpf_link* link = bpf_program__attach_cgroup(program, watch->cgroup_.get());
    if (!link) {
      error = bpfFailure(std::string("attaching the UDP watch's ") + name + " to " + hierarchy, errno);
      return nullptr;
    }
    // Stored at once, so that if a later program fails to attach, the destructor still detaches
    // this one.
    watch->links_.push_back(link);
  }
  return watch;
}

UdpWatch::~UdpWatch() {
  for (bpf_link* link : links_) bpf_link__destroy(link);
  if (object_) bpf_object__close(object_);
  // The hierarchy's descriptor closes after the programs attached to it are gone.
}

std::vector<UdpSocketUsage> UdpWatch::read() {
  std::vector<UdpSocketUsage> sockets;
  std::vector<std::uint64_t> closed;
  std::uint64_t key = 0;
  bool first = true;
  UdpUsage entry{};
  while (true) {
    std::uint64_t next = 0;
    // A null key asks for the first entry; failure ends the walk.
    if (bpf_map_get_next_key(sockets_, first ? nullptr : &key, &next) != 0) break;
    first = false;
    key = next;
    if (bpf_map_lookup_elem(sockets_, &key, &entry) != 0) continue;  // removed meanwhile
    UdpSocketUsage usage;
    usage.cookie = key;
    // A pid of 0 marks an entry made by a datagram rather than by socket creation, so the owner
    // stays absent.
    if (entry.pid != 0) {
      std::string name = text(entry.exe, sizeof entry.exe);
      if (name.empty()) name = text(entry.comm, sizeof entry.comm);
      usage.owner = Owner{static_cast<std::int32_t>(entry.pid), SocketOwners::printableName(name)};
      usage.owner->cgroup = entry.cgroup;
    }
    // Running totals, not differences: 100 bytes, then 50 more, read as 100 and then 150.
    usage.bytesIn = entry.bytesIn;
    usage.bytesOut = entry.bytesOut;
    usage.closed = entry.closed != 0;
    if (usage.closed) closed.push_back(key);
    sockets.push_back(std::move(usage));
  }
  // Removed only after the walk, which a removal would otherwise send back to the start.
  for (std::uint64_t cookie : closed) bpf_map_delete_elem(sockets_, &cookie);
  return sockets;
}

}  // namespace vantry::usage
