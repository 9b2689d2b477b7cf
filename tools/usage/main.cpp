// vantry-usage: per-process network byte counts for this machine.
#include <cstdio>

int main() {
  std::fputs("vantry-usage: not built yet\n", stderr);
  return 1;
}
