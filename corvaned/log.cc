#include "corvaned/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace corvaned {
namespace {

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by log_mutex().
std::function<void(std::string_view)>& capture_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void log_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(log_mutex());
  if (capture_sink()) {
    capture_sink()(line);
    return;
  }
  std::string whole(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void die(int status, std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fflush(stdout);
    std::string whole(message);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
  }
  // Other threads may be inside the queues or a check: skip destructors.
  std::_Exit(status);
}

void die_on_stdout(int status, std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(log_mutex());
    std::string whole(message);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(status);
}

ScopedLogCapture::ScopedLogCapture(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(log_mutex());
  previous_ = std::exchange(capture_sink(), std::move(sink));
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard<std::mutex> lock(log_mutex());
  capture_sink() = std::move(previous_);
}

}  // namespace corvaned
