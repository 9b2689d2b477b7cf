// Runs in the kernel. Each time connect() moves a TCP socket from CLOSE to SYN_SENT,
// reports the socket's cookie and the process that called connect(): the tracepoint
// fires in the caller's own context, so the owner is known before a single byte moves,
// however short the connection turns out to be.
#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ConnectEvent.h"

struct sock;

enum { kTcpSynSent = 2, kTcpClose = 7 };

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} connectEvents SEC(".maps");

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(onStateChange, struct sock* sk, int oldstate, int newstate) {
  if (oldstate != kTcpClose || newstate != kTcpSynSent) return 0;
  struct ConnectEvent* event = bpf_ringbuf_reserve(&connectEvents, sizeof *event, 0);
  if (!event) return 0;  // the reader is behind: this connection stays for the capture
  event->cookie = bpf_get_socket_cookie(sk);
  event->pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  bpf_get_current_comm(event->comm, sizeof event->comm);
  bpf_ringbuf_submit(event, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
