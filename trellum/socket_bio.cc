#include "trellum/socket_bio.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace trellum {
namespace {

struct SocketBioState {
  int fd;
  Deadline deadline = Deadline::max();
  int last_error = 0;
};

SocketBioState* state_of(BIO* bio) {
  return static_cast<SocketBioState*>(BIO_get_data(bio));
}

// Both directions: send() or recv() once the socket is ready, waiting in
// poll() until the deadline. No retry flag is ever set, so OpenSSL treats a
// failure as final, as it would on a blocking socket.
template <typename Io>
int transfer(BIO* bio, short events, Io io) {
  BIO_clear_retry_flags(bio);
  SocketBioState* s = state_of(bio);
  for (;;) {
    const ssize_t n = io(s->fd);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      s->last_error = errno;
      return -1;
    }
    if (wait_for_socket(s->fd, events, s->deadline) == 0) {
      s->last_error = ETIMEDOUT;
      return -1;
    }
  }
}

int bio_write(BIO* bio, const char* data, int size) {
  if (size <= 0) return 0;
  return transfer(bio, POLLOUT, [&](int fd) {
    return ::send(fd, data, static_cast<size_t>(size),
                  MSG_NOSIGNAL | MSG_DONTWAIT);
  });
}

int bio_read(BIO* bio, char* data, int size) {
  if (size <= 0) return 0;
  return transfer(bio, POLLIN, [&](int fd) {
    return ::recv(fd, data, static_cast<size_t>(size), MSG_DONTWAIT);
  });
}

int bio_puts(BIO* bio, const char* text) {
  int size = 0;
  while (text[size] != '\0' && size < INT_MAX) ++size;
  return bio_write(bio, text, size);
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket, so there is never anything to flush;
  // every other control is unsupported.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

int bio_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  delete state_of(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

BIO_METHOD* make_method() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                               "trellum socket");
  if (m == nullptr) return nullptr;
  BIO_meth_set_write(m, bio_write);
  BIO_meth_set_read(m, bio_read);
  BIO_meth_set_puts(m, bio_puts);
  BIO_meth_set_ctrl(m, bio_ctrl);
  BIO_meth_set_create(m, bio_create);
  BIO_meth_set_destroy(m, bio_destroy);
  return m;
}

}  // namespace

Deadline time_after(Deadline start, std::chrono::milliseconds wait) noexcept {
  using Ticks = Deadline::duration;
  // The longest waits that convert to the clock's ticks without overflow.
  constexpr auto MOST =
      std::chrono::duration_cast<std::chrono::milliseconds>(Ticks::max());
  constexpr auto LEAST =
      std::chrono::duration_cast<std::chrono::milliseconds>(Ticks::min());
  if (wait.count() >= 0) {  // not against Ticks::zero(): that converts
    if (wait > MOST) return Deadline::max();
    const Ticks ticks = wait;
    return start > Deadline::max() - ticks ? Deadline::max() : start + ticks;
  }
  if (wait < LEAST) return Deadline::min();
  const Ticks ticks = wait;
  return start < Deadline::min() - ticks ? Deadline::min() : start + ticks;
}

short wait_for_socket(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Deadline::max()) {
      const auto now = std::chrono::steady_clock::now();
      // Compared first: a deadline far back would overflow the difference.
      if (deadline <= now) return 0;
      const auto left = deadline - now;
      // Round up, so that the wait never ends just short of the deadline
      // and spins on a zero timeout.
      const auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

BIO* new_socket_bio(int fd) {
  // Made once and kept for the life of the process, as OpenSSL's own
  // methods are.
  static BIO_METHOD* const method = make_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new SocketBioState{fd});
  BIO_set_init(bio, 1);
  return bio;
}

void set_bio_deadline(BIO* bio, Deadline deadline) {
  state_of(bio)->deadline = deadline;
}

int bio_last_error(BIO* bio) { return state_of(bio)->last_error; }

}  // namespace trellum
