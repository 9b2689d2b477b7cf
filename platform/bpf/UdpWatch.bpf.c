// Runs in the kernel. Counts every UDP datagram at the socket that sends or receives it,
// keyed by the socket's cookie, with the socket's owner taken when the socket is made:
// the bytes of a process that exits within a millisecond keep their owner, as the entry
// outlives the socket until the tool has read it. Datagrams with a loopback end are not
// counted: they never leave the machine.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/types.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "CurrentProcess.bpf.h"
#include "UdpUsage.h"

// The network namespace the tool counts in (its cookie), written once before the programs
// are attached.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} watchedNamespace SEC(".maps");

// Every UDP socket of that namespace that was made or carried a datagram while the watch
// ran; the tool removes an entry once it has read it closed. Entries are allocated as
// sockets come, not all at once.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u64);
  __type(value, struct UdpUsage);
} udpSockets SEC(".maps");

// Room for one fresh entry, too large for the program's stack beside the rest.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct UdpUsage);
} scratch SEC(".maps");

static __always_inline int watched(__u64 namespaceCookie) {
  __u32 zero = 0;
  __u64* wanted = bpf_map_lookup_elem(&watchedNamespace, &zero);
  return wanted && *wanted == namespaceCookie;
}

static __always_inline struct UdpUsage* freshEntry(void) {
  __u32 zero = 0;
  struct UdpUsage* entry = bpf_map_lookup_elem(&scratch, &zero);
  if (!entry) return 0;
  __builtin_memset(entry, 0, sizeof *entry);
  return entry;
}

SEC("cgroup/sock_create")
int onSocketCreate(struct bpf_sock* sk) {
  if (sk->protocol != IPPROTO_UDP || !watched(bpf_get_netns_cookie(sk))) return 1;
  struct UdpUsage* entry = freshEntry();
  if (!entry) return 1;
  entry->pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  entry->cgroup = bpf_get_current_cgroup_id();
  bpf_get_current_comm(entry->comm, sizeof entry->comm);
  currentExecutableName(entry->exe, sizeof entry->exe);
  __u64 cookie = bpf_get_socket_cookie(sk);
  bpf_map_update_elem(&udpSockets, &cookie, entry, BPF_ANY);
  return 1;
}

SEC("cgroup/sock_release")
int onSocketRelease(struct bpf_sock* sk) {
  if (sk->protocol != IPPROTO_UDP) return 1;
  __u64 cookie = bpf_get_socket_cookie(sk);
  struct UdpUsage* entry = bpf_map_lookup_elem(&udpSockets, &cookie);
  if (entry) entry->closed = 1;
  return 1;
}

// The datagram's payload bytes, or 0 when it is not to be counted (loopback, or not IP).
// The packet starts at its IP header in both directions; a datagram the kernel will cut
// into fragments, or one put together from them, passes here whole.
static __always_inline __u64 countedPayload(struct __sk_buff* skb) {
  __u32 headers = 0;
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    __u8 first = 0;
    __u8 ends[8];
    if (bpf_skb_load_bytes(skb, 0, &first, 1) != 0 || bpf_skb_load_bytes(skb, 12, ends, 8) != 0) return 0;
    if (ends[0] == 127 || ends[4] == 127) return 0;
    headers = (first & 0x0f) * 4 + 8;
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    __u32 ends[8];
    if (bpf_skb_load_bytes(skb, 8, ends, sizeof ends) != 0) return 0;
    const __u32 one = bpf_htonl(1);
    if ((ends[0] | ends[1] | ends[2]) == 0 && ends[3] == one) return 0;
    if ((ends[4] | ends[5] | ends[6]) == 0 && ends[7] == one) return 0;
    headers = 40 + 8;
  } else {
    return 0;
  }
  return skb->len > headers ? skb->len - headers : 0;
}

static __always_inline void count(struct __sk_buff* skb, int sent) {
  struct bpf_sock* sk = skb->sk;
  if (!sk) return;
  sk = bpf_sk_fullsock(sk);
  if (!sk || sk->protocol != IPPROTO_UDP) return;
  __u64 payload = countedPayload(skb);
  if (payload == 0) return;
  __u64 cookie = bpf_get_socket_cookie(skb);
  struct UdpUsage* entry = bpf_map_lookup_elem(&udpSockets, &cookie);
  if (!entry) {
    // A socket made before the watch started: counted from now on, its owner left to the
    // tool, which finds who holds it.
    if (!watched(bpf_get_netns_cookie(skb))) return;
    struct UdpUsage* fresh = freshEntry();
    if (!fresh) return;
    bpf_map_update_elem(&udpSockets, &cookie, fresh, BPF_NOEXIST);
    entry = bpf_map_lookup_elem(&udpSockets, &cookie);
    if (!entry) return;
  }
  if (sent) {
    __sync_fetch_and_add(&entry->bytesOut, payload);
  } else {
    __sync_fetch_and_add(&entry->bytesIn, payload);
  }
}

SEC("cgroup_skb/egress")
int onEgress(struct __sk_buff* skb) {
  count(skb, 1);
  return 1;
}

SEC("cgroup_skb/ingress")
int onIngress(struct __sk_buff* skb) {
  count(skb, 0);
  return 1;
}

char LICENSE[] SEC("license") = "GPL";
