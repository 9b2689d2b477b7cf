/* One record of the process watch's ring buffer, shared by the kernel program (C) and
   the tool that reads it (C++). */
#pragma once

#include <linux/types.h>

enum { kProcessForked = 0, kProcessExeced = 1, kProcessCredentials = 2, kProcessExited = 3 };

struct ProcessChangeEvent {
  __u32 kind;
  __s32 pid;        /* the thread the change is about (the new child of a fork) */
  __s32 tgid;       /* its process */
  __s32 parentPid;  /* a fork's forking thread */
  __s32 parentTgid; /* and its process */
  __u32 realID;     /* a credential change's new real uid */
  __u32 effectiveID; /* and its new effective uid */
};
