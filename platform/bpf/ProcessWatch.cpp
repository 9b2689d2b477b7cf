/*
 * Delivers the kernel programs' process records as ProcessEvents on the thread that calls drain();
 * it has no thread of its own. start() settles first which credential program the kernel accepts,
 * then attaches the three programs it cannot do without and opens the ring. Each drain() consumes
 * the ring, which calls onRecord() for every record before returning, and then compares the
 * kernel's loss counter with the last value seen. The link, ring and object handles belong to the
 * watch, so a failed start() releases them through the destructor.
 */
#include "platform/bpf/ProcessWatch.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/bpf/ProcessWatchProgram.hpp"

extern "C" {
#include "platform/bpf/ProcessChangeEvent.h"
#include "platform/bpf/BpfFailure.hpp"
}

namespace vantry {
namespace {

// True when this process lives in the machine's own pid namespace: its status then names
// one pid only, the one the kernel programs report.
bool inInitialPidNamespace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    int count = 0;
    std::string pid;
    while (fields >> pid) ++count;
    return count == 1;
  }
  return true;  // a kernel without pid namespaces
}

}  // namespace

std::unique_ptr<ProcessWatch> ProcessWatch::start(std::string& error) {
  if (!inInitialPidNamespace()) {
    error = "the process watch sees the machine's pids, and this is another pid namespace";
    return nullptr;
  }
  libbpf_set_print(nullptr);
  // The credential programs are tried one at a time, the cheaper first; without either,
  // the rest loads on its own.
  constexpr const char* kCredentialPrograms[] = {"onCommitCredsEntry", "onCommitCreds"};
  std::unique_ptr<ProcessWatch> watch;
  const char* credentials = nullptr;
  int result = 0;
  // Choice 0 loads onCommitCredsEntry, choice 1 onCommitCreds, choice 2 neither. A program that
  // loads but does not attach also moves on to the next choice. Each round opens a fresh object,
  // because autoload can only be set before loading; reset() destroys the previous one.
  for (int choice = 0; choice <= 2; ++choice) {
    watch.reset(new ProcessWatch);
    watch->object_ = bpf_object__open_mem(kProcessWatchProgram, sizeof kProcessWatchProgram, nullptr);
    if (!watch->object_) {
      error = bpfFailure("opening the process watch", errno);
      return nullptr;
    }
    for (int other = 0; other < 2; ++other) {
      if (bpf_program* program = bpf_object__find_program_by_name(watch->object_, kCredentialPrograms[other]))
        bpf_program__set_autoload(program, other == choice);
    }
    result = bpf_object__load(watch->object_);
    if (result != 0) continue;
    if (choice == 2) break;
    bpf_program* program = bpf_object__find_program_by_name(watch->object_, kCredentialPrograms[choice]);
    if (bpf_link* link = program ? bpf_program__attach(program) : nullptr) {
      watch->links_.push_back(link);
      credentials = kCredentialPrograms[choice];
      break;
    }
  }
  // Still nonzero only when the last choice failed too, so the programs do not load even without a
  // credential hook.
  if (result != 0) {
    error = bpfFailure("loading the process watch", result);
    return nullptr;
  }
  watch->credentials_ = credentials != nullptr;
  // Unlike the credential hook, each of these is required: one failure gives up the whole watch,
  // and the links made so far go with it.
  for (const char* name : {"onFork", "onExec", "onExit"}) {
    bpf_program* program = bpf_object__find_program_by_name(watch->object_, name);
    bpf_link* link = program ? bpf_program__attach(program) : nullptr;
    if (!link) {
      // A program that was not found sets no errno of its own here, so ENOENT stands in for it.
      error = bpfFailure("attaching the process watch", program ? errno : ENOENT);
      return nullptr;
    }
    watch->links_.push_back(link);
  }
  int events = bpf_object__find_map_fd_by_name(watch->object_, "processEvents");
  // Both map descriptors belong to object_ and close with it, so the destructor does not close
  // them separately.
  watch->lostMap_ = bpf_object__find_map_fd_by_name(watch->object_, "lostEvents");
  if (events < 0 || watch->lostMap_ < 0) {
    error = "the process watch has no event buffer";
    return nullptr;
  }
  watch->ring_ = ring_buffer__new(events, &ProcessWatch::onRecord, watch.get(), nullptr);
  if (!watch->ring_) {
    error = bpfFailure("reading the process watch", errno);
    return nullptr;
  }
  return watch;
}

ProcessWatch::~ProcessWatch() {
  if (ring_) ring_buffer__free(ring_);
  for (bpf_link* link : links_) bpf_link__destroy(link);
  if (object_) bpf_object__close(object_);
}

// The descriptor belongs to ring_: a caller may poll it but must not close it, and it ends with
// the watch.
int ProcessWatch::wakeFd() const { return ring_buffer__epoll_fd(ring_); }

ProcessEventFeed::Drained ProcessWatch::drain(const std::function<void(const ProcessEvent&)>& onEvent) {
  // onRecord() reaches the caller's function through this pointer, which is cleared after the
  // consume because the function need not outlive the call.
  onEvent_ = &onEvent;
  drained_ = 0;
  const int result = ring_buffer__consume(ring_);
  onEvent_ = nullptr;
  if (result < 0 && result != -EINTR) throw std::system_error(-result, std::generic_category(), "reading process events");
  Drained drained;
  drained.events = drained_;
  const std::uint32_t zero = 0;
  std::uint64_t lost = 0;
  // The kernel's counter only grows, so a loss shows as a difference. If it reads 3 after 0, this
  // drain reports a loss and remembers 3; the next one reports none unless it has moved on.
  if (bpf_map_lookup_elem(lostMap_, &zero, &lost) == 0 && lost != lostSeen_) {
    lostSeen_ = lost;
    drained.lost = true;
  }
  return drained;
}

int ProcessWatch::onRecord(void* context, void* data, std::size_t size) {
  if (size < sizeof(ProcessChangeEvent)) return 0;
  ProcessChangeEvent record;
  std::memcpy(&record, data, sizeof record);
  ProcessEvent event;
  switch (record.kind) {
    case kProcessForked: event.kind = ProcessEventKind::fork; break;
    case kProcessExeced: event.kind = ProcessEventKind::exec; break;
    // The kernel program sends this for group changes too, so both user ids may equal the earlier
    // ones.
    case kProcessCredentials: event.kind = ProcessEventKind::uid; break;
    case kProcessExited: event.kind = ProcessEventKind::exit; break;
    // An unknown kind is dropped before it is counted, so drained.events matches the number of
    // calls made to the caller's function.
    default: return 0;
  }
  event.pid = record.pid;
  event.tgid = record.tgid;
  // Only a fork fills in the parent fields; for other kinds they are 0, as the kernel program
  // clears each record first. The user ids are likewise 0 except on a credential change.
  event.parentPid = record.parentPid;
  event.parentTgid = record.parentTgid;
  event.realID = record.realID;
  event.effectiveID = record.effectiveID;
  auto* self = static_cast<ProcessWatch*>(context);
  ++self->drained_;
  if (self->onEvent_) (*self->onEvent_)(event);
  return 0;
}

}  // namespace vantry
