// A request held in memory, handled once on the thread that builds a server: httplib
// builds its request-line parser on first use, behind a guard a race detector cannot see
// inside the library, so the first request must not race another.
#pragma once

#include <algorithm>
#include <string>

#include <httplib.h>

namespace vantry {

class WarmUpRequest final : public httplib::Stream {
 public:
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* data, size_t size) override {
    const std::size_t count = std::min(size, request_.size() - offset_);
    std::copy_n(request_.data() + offset_, count, data);
    offset_ += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  const std::string request_ = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t offset_ = 0;
};

}  // namespace vantry
