// A serial task queue with delayed execution, standing in for the platform's dispatch
// queues: tasks run one at a time, in order of their due time. `schedule` may be called
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <asio.hpp>

namespace vantry {

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  // Runs `task` on the queue `delaySeconds` from now (at once when not positive).
  virtual void schedule(double delaySeconds, std::function<void()> task) = 0;
};

// A serial queue on one thread of its own, running an Asio context; also the executor
// for asynchronous I/O that must run on the queue. The destructor stops the thread and
// joins it; tasks not yet due are dropped.
class AsioSerialQueue final : public SerialQueue {
 public:
  // The thread is named `threadName` when given, else after the label's tail.
  explicit AsioSerialQueue(std::string label, std::optional<std::string> threadName = std::nullopt);
  ~AsioSerialQueue() override;
  AsioSerialQueue(const AsioSerialQueue&) = delete;
  AsioSerialQueue& operator=(const AsioSerialQueue&) = delete;

  void schedule(double delaySeconds, std::function<void()> task) override;
  // Stops the thread and joins it (at most once; later tasks never run). Objects that use
  // the context may then be destroyed from the calling thread.
  void stop();
  asio::io_context& context() { return context_; }
  const std::string& label() const { return label_; }
  // Whether the caller is running on this queue's thread.
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::string label_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vantry
