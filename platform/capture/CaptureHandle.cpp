/*
 * Configures, activates and filters one libpcap handle, which the caller must close; failures
 * close it here.
 */
#include "platform/capture/CaptureHandle.hpp"

namespace vantry::usage {
namespace {

constexpr int kLinuxSll2 = 276;  // DLT_LINUX_SLL2

}  // namespace

pcap_t* openCookedCapture(const CaptureOptions& options, std::string& error) {
  char message[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_create("any", message);
  if (!handle) {
    error = message;
    return nullptr;
  }
  // These settings take effect only before activation.
  pcap_set_snaplen(handle, options.snapBytes);
  if (options.bufferBytes > 0) pcap_set_buffer_size(handle, options.bufferBytes);
  if (options.immediate) pcap_set_immediate_mode(handle, 1);
  pcap_set_timeout(handle, options.timeoutMs);
  // Only negative results are errors; positive ones are warnings, and the capture still runs.
  if (pcap_activate(handle) < 0) {
    error = pcap_geterr(handle);
    pcap_close(handle);
    return nullptr;
  }
  // Chosen before compiling, because the filter's offsets depend on the link type.
  pcap_set_datalink(handle, kLinuxSll2);
  bpf_program program;
  if (pcap_compile(handle, &program, options.filter, 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(handle, &program) != 0) {
    error = pcap_geterr(handle);
    pcap_close(handle);
    return nullptr;
  }
  pcap_freecode(&program);
  return handle;
}

}  // namespace vantry::usage
