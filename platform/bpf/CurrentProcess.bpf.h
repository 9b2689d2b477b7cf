// Kernel-side facts about the process running now, for the watch programs: the file name
// of its executable, read from the kernel's own structures (placed by the kernel's type
// information when the program loads), so a process is named in full even when it is gone
// before the tool looks.
#pragma once

#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

struct qstr___vantry {
  const unsigned char* name;
} __attribute__((preserve_access_index));
struct dentry___vantry {
  struct qstr___vantry d_name;
} __attribute__((preserve_access_index));
struct path___vantry {
  struct dentry___vantry* dentry;
} __attribute__((preserve_access_index));
struct file___vantry {
  struct path___vantry f_path;
} __attribute__((preserve_access_index));
struct mm_struct___vantry {
  struct file___vantry* exe_file;
} __attribute__((preserve_access_index));
struct task_struct___vantry {
  struct mm_struct___vantry* mm;
} __attribute__((preserve_access_index));

// Writes the executable's file name into `name` (NUL-terminated); leaves it empty for a
// kernel thread or when the name cannot be read.
static __always_inline void currentExecutableName(char* name, __u32 size) {
  name[0] = 0;
  struct task_struct___vantry* task = (struct task_struct___vantry*)bpf_get_current_task();
  struct mm_struct___vantry* mm = BPF_CORE_READ(task, mm);
  if (!mm) return;
  struct file___vantry* exe = BPF_CORE_READ(mm, exe_file);
  if (!exe) return;
  const unsigned char* text = BPF_CORE_READ(exe, f_path.dentry, d_name.name);
  if (!text) return;
  if (bpf_probe_read_kernel_str(name, size, text) < 0) name[0] = 0;
}
