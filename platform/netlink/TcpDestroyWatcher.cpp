/*
 * Turns the kernel's socket-destroy messages into a list that callers drain. A background thread
 * waits on a netlink socket, parses each read into a private batch, then appends the batch to the
 * shared list under the mutex, which also guards the overflow count. A pipe carries the stop
 * signal: the destructor writes one byte, the thread's poll() wakes, and the join finishes before
 * the members it uses are destroyed.
 */
#include "platform/netlink/TcpDestroyWatcher.hpp"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/ThreadName.hpp"

namespace vantry::usage {

std::unique_ptr<TcpDestroyWatcher> TcpDestroyWatcher::start() {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  bool joined = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Once one step has failed, && skips the later ones, so both groups are joined or start() gives
  // up.
  for (int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}) {
    joined = joined && ::setsockopt(socket.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
  }
  if (!joined) return nullptr;
  PipeEnds stop = makePipe();
  if (!stop.read) return nullptr;
  // Bursts of closing connections arrive faster than one read each: give the queue room.
  int room = 8 << 20;
  // The forced variant may exceed the system's receive buffer limit but needs a privilege; the
  // plain one is capped at that limit.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  std::unique_ptr<TcpDestroyWatcher> watcher(
      new TcpDestroyWatcher(std::move(socket), std::move(stop.read), std::move(stop.write)));
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
  // joins before the object goes.
  watcher->thread_ = std::thread([raw = watcher.get()] {
    nameThisThread("tcp-destroyed");
    raw->run();
  });
  return watcher;
}

TcpDestroyWatcher::TcpDestroyWatcher(UniqueFd socket, UniqueFd stopRead, UniqueFd stopWrite)
    : socket_(std::move(socket)), stopRead_(std::move(stopRead)), stopWrite_(std::move(stopWrite)) {}

TcpDestroyWatcher::~TcpDestroyWatcher() {
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(stopWrite_.get(), &byte, 1);
  if (thread_.joinable()) thread_.join();
}

std::vector<TcpSocket> TcpDestroyWatcher::takeDestroyed() {
  MutexLock lock(mutex_);
  std::vector<TcpSocket> taken;
  taken.swap(destroyed_);
  return taken;
}

std::uint64_t TcpDestroyWatcher::overflows() const {
  MutexLock lock(mutex_);
  return overflows_;
}

void TcpDestroyWatcher::run() {
  std::vector<char> buffer(1 << 16);
  std::vector<TcpSocket> batch;
  while (true) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a steady stream of messages cannot delay the stop.
    if (fds[1].revents != 0) return;
    // Without MSG_DONTWAIT a wakeup with nothing to read would block here, where the stop pipe
    // goes unseen.
    ssize_t received = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0) {
      // Netlink reports a queue overflow this way; the socket stays usable, so the loop goes on.
      if (errno == ENOBUFS) {
        MutexLock lock(mutex_);
        ++overflows_;
      }
      continue;
    }
    batch.clear();
    int remaining = static_cast<int>(received);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
         mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
      if (auto socket = parseTcpMessage(message)) batch.push_back(*socket);
    }
    if (!batch.empty()) {
      MutexLock lock(mutex_);
      destroyed_.insert(destroyed_.end(), batch.begin(), batch.end());
    }
  }
}

}  // namespace vantry::usage
