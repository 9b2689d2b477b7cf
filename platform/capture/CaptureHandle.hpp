// Opens the packet captures the usage tool reads: every interface ("any"), Linux cooked
// frames (v2, which name the interface), headers only unless asked, with a filter applied.
#pragma once

#include <string>

#include <pcap/pcap.h>

namespace vantry::usage {

struct CaptureOptions {
  const char* filter = "";  // a capture filter expression
  int timeoutMs = 100;      // how long the kernel may gather packets before handing them over
  bool immediate = false;   // hand over every packet as it comes
  int bufferBytes = 0;      // the kernel buffer; 0 keeps libpcap's default
  int snapBytes = 128;      // bytes kept of each frame: headers only unless raised
};

// The activated capture, or nullptr with `error` set to libpcap's message.
pcap_t* openCookedCapture(const CaptureOptions& options, std::string& error);

}  // namespace vantry::usage
