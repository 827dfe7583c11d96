#include "trellum/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace trellum {

std::optional<std::string> first_ipv4_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool shown =
      inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  if (!shown) return std::nullopt;
  return std::string(text);
}

Lookup lookup_until(const std::string& host, Deadline deadline,
                    const Resolver& resolve) {
  // Shared by the caller and the lookup's thread; the last of the two to
  // let go frees it, so an abandoned lookup touches nothing of the caller.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;                   // guarded by mu
    std::optional<std::string> address;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, host, resolve] {
      std::optional<std::string> found;
      try {
        found = resolve(host);
      } catch (...) {
        // No address: the caller has nothing to connect to either way.
      }
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->address = std::move(found);
        state->done = true;
      }
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {std::nullopt, std::string("lookup not started: ") + e.what()};
  }
  std::unique_lock<std::mutex> lock(state->mu);
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    return {std::nullopt, "time-out resolving " + host};
  }
  if (!state->address) return {std::nullopt, "no IPv4 address"};
  return {std::move(state->address), ""};
}

}  // namespace trellum
