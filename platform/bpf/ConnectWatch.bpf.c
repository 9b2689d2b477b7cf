// Runs in the kernel. Each time connect() moves a TCP socket from CLOSE to SYN_SENT,
// reports the socket's cookie and the process that called connect() (its executable's
// name and its cgroup included): the tracepoint
// fires in the caller's own context, so the owner is known before a single byte moves,
// however short the connection turns out to be. When a socket closes after its peer's
// FIN arrived, notes its cookie, because the kernel's received-byte counter holds that
// FIN and the closed socket's own state no longer tells.
#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ConnectEvent.h"
#include "CurrentProcess.bpf.h"

struct sock;

// The socket's flags, placed by the kernel's own type information when the program
// loads: newer kernels keep them in the common part of the socket, older ones in the
// socket itself.
struct ns_common___vantry {
  unsigned int inum;
} __attribute__((preserve_access_index));
struct net___vantry {
  struct ns_common___vantry ns;
} __attribute__((preserve_access_index));
struct sock_common___vantry {
  union {
    unsigned long skc_flags;
  };
  struct {
    struct net___vantry* net;
  } skc_net;
} __attribute__((preserve_access_index));
struct sock___vantry {
  struct sock_common___vantry __sk_common;
} __attribute__((preserve_access_index));
struct sock___vantry_old {
  unsigned long sk_flags;
} __attribute__((preserve_access_index));

static unsigned long socketFlags(struct sock* sk) {
  struct sock___vantry* common = (struct sock___vantry*)sk;
  if (bpf_core_field_exists(common->__sk_common.skc_flags)) return BPF_CORE_READ(common, __sk_common.skc_flags);
  return BPF_CORE_READ((struct sock___vantry_old*)sk, sk_flags);
}

// The inode number of the network namespace the tool counts in, written once before the
// program is attached; 0 watches every namespace.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} watchedNamespace SEC(".maps");

// Sockets of other namespaces are left alone: the tool cannot count them, and on a busy
// host their connections would wake it and crowd its own closed sockets out of the map.
static int inWatchedNamespace(struct sock* sk) {
  __u32 zero = 0;
  __u32* wanted = bpf_map_lookup_elem(&watchedNamespace, &zero);
  if (!wanted || *wanted == 0) return 1;
  struct sock___vantry* common = (struct sock___vantry*)sk;
  if (!bpf_core_field_exists(common->__sk_common.skc_net.net)) return 1;  // one namespace only
  return BPF_CORE_READ(common, __sk_common.skc_net.net, ns.inum) == *wanted;
}

enum { kTcpSynSent = 2, kTcpClose = 7 };
// The socket flag the kernel sets when it takes the peer's FIN (enum sock_flags).
enum { kSockDone = 1 };

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} connectEvents SEC(".maps");

// Cookies of closed sockets whose peer's FIN was received; the tool removes each entry
// as it settles the socket, and the oldest go first should it fall behind.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, __u8);
} peerFinReceived SEC(".maps");

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(onStateChange, struct sock* sk, int oldstate, int newstate) {
  if (!inWatchedNamespace(sk)) return 0;
  if (newstate == kTcpClose && oldstate != kTcpSynSent) {
    unsigned long flags = socketFlags(sk);
    if (flags & (1UL << kSockDone)) {
      __u64 cookie = bpf_get_socket_cookie(sk);
      __u8 received = 1;
      bpf_map_update_elem(&peerFinReceived, &cookie, &received, BPF_ANY);
    }
    return 0;
  }
  if (oldstate != kTcpClose || newstate != kTcpSynSent) return 0;
  struct ConnectEvent* event = bpf_ringbuf_reserve(&connectEvents, sizeof *event, 0);
  if (!event) return 0;  // the reader is behind: this connection stays for the capture
  event->cookie = bpf_get_socket_cookie(sk);
  event->pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  event->cgroup = bpf_get_current_cgroup_id();
  bpf_get_current_comm(event->comm, sizeof event->comm);
  currentExecutableName(event->exe, sizeof event->exe);
  bpf_ringbuf_submit(event, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
