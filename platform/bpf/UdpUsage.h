/* One UDP socket's entry in the UDP watch's map, shared by the kernel program (C) and the
   tool that reads it (C++). */
#pragma once

#include <linux/types.h>

#include "ExecutableName.h"

struct UdpUsage {
  __u64 bytesIn;  /* payload received, the UDP header not included */
  __u64 bytesOut; /* payload sent */
  __u64 cgroup;   /* the creator's cgroup (unified hierarchy) when the socket was made */
  __u32 pid;      /* the process (thread group) that made the socket; 0 when unknown */
  __u32 closed;   /* set once the socket is released: no byte follows */
  char comm[16];  /* the creating thread's name */
  char exe[VANTRY_EXE_NAME_BYTES]; /* the file name of the creator's executable */
};
