/* One record of the connect watch's ring buffer, shared by the kernel program (C) and
   the tool that reads it (C++). */
#pragma once

#include <linux/types.h>

#include "ExecutableName.h"

struct ConnectEvent {
  __u64 cookie;  /* the socket's cookie, as sock_diag reports it */
  __u32 pid;     /* the process (thread group) that called connect() */
  __u64 cgroup;  /* the caller's cgroup (unified hierarchy) at connect() */
  char comm[16]; /* the calling thread's name, used when the executable cannot be read */
  char exe[VANTRY_EXE_NAME_BYTES]; /* the file name of the caller's executable */
};
