// main() of the daemon's unit tests and the end-to-end tests, in place of
// GoogleTest's own.
//
// It ignores SIGPIPE first, as the daemon's start-up does: the store's Redis
// client writes with write(2), and a test that ends its redis-server must
// see a failed command, not the end of the test program. The event
// library's tests keep GoogleTest's main() and the default disposition,
// since that library promises never to raise SIGPIPE.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
