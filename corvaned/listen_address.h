// The address of a listening socket as an operator writes it on the
// command line. Pure; may be called from any thread.
#ifndef CORVANED_LISTEN_ADDRESS_H_
#define CORVANED_LISTEN_ADDRESS_H_

#include <string>

namespace corvaned {

// "ADDR:PORT" as --metrics takes it: an IPv4 address or host name, or an
// IPv6 address in brackets, and a port from 1 to 65535.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Throws std::invalid_argument naming what is wrong with `text`.
ListenAddress parse_listen_address(const std::string& text);

}  // namespace corvaned

#endif  // CORVANED_LISTEN_ADDRESS_H_
