#include "corvaned/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace corvaned {
namespace {

bool is_numeric(const std::string& host) {
  unsigned char ignored[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), ignored) == 1 ||
         inet_pton(AF_INET6, host.c_str(), ignored) == 1;
}

// The first address of `family` for `host`, or the resolver's error code.
int first_of_family(const std::string& host, int family, std::string& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return rc;
  if (found == nullptr) return EAI_NONAME;
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      family == AF_INET
          ? static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)
                     ->sin6_addr);
  const bool shown = inet_ntop(family, addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  if (!shown) return EAI_FAMILY;
  out = text;
  return 0;
}

}  // namespace

ResolvedHost resolve_with_system(const std::string& host) {
  // IPv4 first, as the Redis client library tries them: a Redis client
  // can't afford to probe for IPv6 connectivity on every connect.
  std::string address;
  if (first_of_family(host, AF_INET, address) == 0) return {address, ""};
  const int rc = first_of_family(host, AF_INET6, address);
  if (rc == 0) return {address, ""};
  return {std::nullopt, gai_strerror(rc)};
}

ResolvedHost resolve_within(const std::string& host,
                            std::chrono::milliseconds bound,
                            const Resolver& resolve) {
  if (is_numeric(host)) return {host, ""};
  // Shared by the caller and the lookup's thread; the last of the two to
  // let go frees it, so an abandoned lookup touches nothing of the caller.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;    // guarded by mu
    ResolvedHost answer;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, host, resolve] {
      ResolvedHost answer;
      try {
        answer = resolve(host);
      } catch (const std::exception& e) {
        answer = {std::nullopt, e.what()};
      } catch (...) {
        answer = {std::nullopt, "lookup failed"};
      }
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->answer = std::move(answer);
        state->done = true;
      }
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {std::nullopt, std::string("lookup not started: ") + e.what()};
  }
  // A bound too long for the clock to count waits for the answer.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline =
      bound >= std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::time_point::max() - now)
          ? std::chrono::steady_clock::time_point::max()
          : now + bound;
  std::unique_lock<std::mutex> lock(state->mu);
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    return {std::nullopt, "time-out resolving " + host};
  }
  return std::move(state->answer);
}

}  // namespace corvaned
