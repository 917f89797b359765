// Receiver ports for tests that run beside each other on one machine.
//
// Tests that start a fresh receiver take the first free port from the
// bottom of the range, as the service does. Tests that restart a receiver on
// its stored port store one from the top band instead, picked at random, so
// that a fresh start elsewhere cannot take it between the stop and the
// restart. Test processes running beside each other reserve a band port
// with a lock file held until they exit, so two of them never pick the same
// one. Header-only; for tests.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_PORT_TESTING_H_
#define PARVEL_INTERNAL_OTELRECEIVER_PORT_TESTING_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>
#include <string>

#include "tests/fakes/test_locks.h"

namespace parvel::otelreceiver {

// Restart tests use 43250 to 43278 (43279 is the range's edge case).
inline constexpr int kRestartBandFirst = 43250;
inline constexpr int kRestartBandLast = 43278;

// Whether 127.0.0.1 can bind port now.
inline bool ReceiverPortBindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// Takes port for this process until it exits: a lock on a file named after
// it, which other test processes cannot take meanwhile. A port this process
// already holds is its own to reuse (its tests run one after another).
inline bool ReserveReceiverPort(int port) {
  static std::mutex mu;
  static std::set<int> held;
  std::lock_guard lock(mu);
  if (held.contains(port)) return true;
  if (!fakes::HoldTestLockFile("/tmp/parvel-test-receiver-port-" + std::to_string(port) +
                               ".lock")) {
    return false;
  }
  held.insert(port);
  return true;
}

// A port of [first, last] that 127.0.0.1 can bind now and no other test
// process holds, starting the search at a random place; 0 when none can.
inline int PickFreeReceiverPort(int first = kRestartBandFirst, int last = kRestartBandLast) {
  const int span = last - first + 1;
  const int start = static_cast<int>(std::random_device()() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = first + (start + i) % span;
    if (ReserveReceiverPort(port) && ReceiverPortBindable(port)) return port;
  }
  return 0;
}

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_PORT_TESTING_H_
