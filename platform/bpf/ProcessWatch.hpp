// Every fork, exec and exit of a process on the machine (not of its further threads) and
// every change of a process's user or group,
// from small kernel programs on the scheduler's process tracepoints and on the kernel's
// installing of new credentials. It stands in for the netlink process connector where
// that cannot be reached (any network namespace but the initial one), and reports the
// same events. Needs root (CAP_BPF and CAP_PERFMON), a kernel with BTF, and the initial
// pid namespace (the kernel programs see the machine's pids); where one is missing,
// start() fails. Credential changes need a kprobe as well; without one the watch still
// starts and says so through reportsCredentials().
//
// Not synchronised: one thread at a time calls drain(), when wakeFd() is readable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/ProcessEvents.hpp"

struct bpf_object;
struct bpf_link;
struct ring_buffer;

namespace vantry {

class ProcessWatch final : public ProcessEventFeed {
 public:
  // Loads and attaches the programs; absent (with the reason in `error`) when the kernel
  // refuses them.
  static std::unique_ptr<ProcessWatch> start(std::string& error);
  ~ProcessWatch() override;  // detaches the programs
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  int wakeFd() const override;
  // A loss is an event the kernel program found no room for since the last drain.
  Drained drain(const std::function<void(const ProcessEvent&)>& onEvent) override;

  bool reportsCredentials() const { return credentials_; }

 private:
  ProcessWatch() = default;
  static int onRecord(void* context, void* data, std::size_t size);

  bpf_object* object_ = nullptr;
  std::vector<bpf_link*> links_;
  ring_buffer* ring_ = nullptr;
  int lostMap_ = -1;
  std::uint64_t lostSeen_ = 0;
  bool credentials_ = false;
  // Set for the length of one drain().
  const std::function<void(const ProcessEvent&)>* onEvent_ = nullptr;
  std::size_t drained_ = 0;
};

}  // namespace vantry
