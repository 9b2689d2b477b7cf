// Runs in the kernel. Reports every fork, exec and exit on the machine, and every change
// of a process's user or group, from the scheduler's process tracepoints and the kernel's
// one place that installs new credentials. Unlike the netlink process connector it works
// in any network namespace.
#include <asm/ptrace.h>  // the registers a kprobe reads its arguments from
#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ProcessChangeEvent.h"

struct id___vantry {
  unsigned int val;
};
struct cred___vantry {
  struct id___vantry uid;
  struct id___vantry gid;
  struct id___vantry euid;
  struct id___vantry egid;
} __attribute__((preserve_access_index));
struct task_struct___vantry {
  int pid;
  int tgid;
  const struct cred___vantry* real_cred;
} __attribute__((preserve_access_index));

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 21);
} processEvents SEC(".maps");

// Changes the reader was too slow to take: counted, so it knows its picture is stale.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lostEvents SEC(".maps");

static __always_inline struct ProcessChangeEvent* reserve(__u32 kind) {
  struct ProcessChangeEvent* event = bpf_ringbuf_reserve(&processEvents, sizeof *event, 0);
  if (!event) {
    __u32 zero = 0;
    __u64* lost = bpf_map_lookup_elem(&lostEvents, &zero);
    if (lost) __sync_fetch_and_add(lost, 1);
    return 0;
  }
  __builtin_memset(event, 0, sizeof *event);
  event->kind = kind;
  return event;
}

static __always_inline void current(struct ProcessChangeEvent* event) {
  const __u64 ids = bpf_get_current_pid_tgid();
  event->pid = (__s32)(__u32)ids;
  event->tgid = (__s32)(ids >> 32);
}

// New threads and the ends of threads other than a process's first change no process,
// and a busy machine makes many: they are left out here rather than woken for.
SEC("raw_tp/sched_process_fork")
int BPF_PROG(onFork, struct task_struct___vantry* parent, struct task_struct___vantry* child) {
  const int pid = BPF_CORE_READ(child, pid);
  const int tgid = BPF_CORE_READ(child, tgid);
  if (pid != tgid) return 0;
  struct ProcessChangeEvent* event = reserve(kProcessForked);
  if (!event) return 0;
  event->pid = pid;
  event->tgid = tgid;
  event->parentPid = BPF_CORE_READ(parent, pid);
  event->parentTgid = BPF_CORE_READ(parent, tgid);
  bpf_ringbuf_submit(event, 0);
  return 0;
}

SEC("raw_tp/sched_process_exec")
int BPF_PROG(onExec) {
  struct ProcessChangeEvent* event = reserve(kProcessExeced);
  if (!event) return 0;
  current(event);
  bpf_ringbuf_submit(event, 0);
  return 0;
}

SEC("raw_tp/sched_process_exit")
int BPF_PROG(onExit) {
  const __u64 ids = bpf_get_current_pid_tgid();
  if ((__u32)ids != (__u32)(ids >> 32)) return 0;
  struct ProcessChangeEvent* event = reserve(kProcessExited);
  if (!event) return 0;
  current(event);
  bpf_ringbuf_submit(event, 0);
  return 0;
}

// Every exec installs credentials too, most of them the same as before: only a change of
// a real or effective user or group is reported.
static __always_inline int credentialsInstalled(const struct cred___vantry* fresh) {
  struct task_struct___vantry* task = (struct task_struct___vantry*)bpf_get_current_task();
  const struct cred___vantry* old = BPF_CORE_READ(task, real_cred);
  const unsigned int uid = BPF_CORE_READ(fresh, uid.val);
  const unsigned int euid = BPF_CORE_READ(fresh, euid.val);
  if (old && uid == BPF_CORE_READ(old, uid.val) && euid == BPF_CORE_READ(old, euid.val) &&
      BPF_CORE_READ(fresh, gid.val) == BPF_CORE_READ(old, gid.val) &&
      BPF_CORE_READ(fresh, egid.val) == BPF_CORE_READ(old, egid.val))
    return 0;
  struct ProcessChangeEvent* event = reserve(kProcessCredentials);
  if (!event) return 0;
  current(event);
  event->realID = uid;
  event->effectiveID = euid;
  bpf_ringbuf_submit(event, 0);
  return 0;
}

// The same hook two ways: a function entry probe where the kernel has its trampolines,
// else a kprobe. The tool loads the first the kernel takes.
SEC("fentry/commit_creds")
int BPF_PROG(onCommitCredsEntry, const struct cred___vantry* fresh) { return credentialsInstalled(fresh); }

SEC("kprobe/commit_creds")
int BPF_KPROBE(onCommitCreds, const struct cred___vantry* fresh) { return credentialsInstalled(fresh); }

char LICENSE[] SEC("license") = "GPL";
