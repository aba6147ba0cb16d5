/*
 * Turns a solver's standard input and output into a TCP connection to an address given on the
 * command line. TakeConnectOption removes the option from the arguments, and its value is what
 * ConnectBack expects. ConnectBack checks ticket and address before opening a socket, then sends
 * the ticket as the first bytes, ahead of anything written through standard output.
 */
#include "solverproto/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "solverproto/vocabulary.h"
#include "utils/fd.h"

namespace orvane::solverproto {

Result<void> ConnectBack(const std::string& where) {
  const char* ticket_env = std::getenv(kEnvTicket);
  // Copied before unsetenv, which may invalidate the pointer getenv returned.
  const std::string ticket = ticket_env != nullptr ? ticket_env : "";
  ::unsetenv(kEnvTicket);
  if (ticket.size() != kTicketSize) {
    return Fail(std::string("no valid ticket in ") + kEnvTicket);
  }
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets are dropped below because inet_pton rejects them.
  const std::size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Fail(std::string(kOptConnect) + " needs HOST:PORT, not \"" + where + "\"");
  }
  std::string host = where.substr(0, colon);
  const std::string port = where.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A numeric address only (the server sends the one it listens on): no name lookup, which in
  // a statically linked solver would depend on the libraries of the machine it runs on.
  char* end = nullptr;
  const unsigned long port_number = std::strtoul(port.c_str(), &end, 10);
  // strtoul stops at the first character it can't use, so "80x" leaves end at 'x' and is refused,
  // as are 0 and 70000.
  if (port.empty() || *end != '\0' || port_number == 0 || port_number > 65535) {
    return Fail(where + ": not a port number");
  }
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port_number));
    addr_len = sizeof *in4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port_number));
    addr_len = sizeof *in6;
  } else {
    return Fail(where + ": not a numeric address");
  }
  int sock = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    // Saved first because close may overwrite errno.
    const int why = errno;
    if (sock >= 0) ::close(sock);
    return Fail("cannot connect to " + where + ": " + std::strerror(why));
  }
  // Frames are written whole and answered at once: waiting to fill a segment only adds delay.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (auto sent = utils::WriteAll(sock, ticket, "send the ticket"); !sent) {
    ::close(sock);
    return Fail(sent.error());
  }
  // The descriptors dup2 makes don't inherit close-on-exec, so they stay open across an exec.
  if (::dup2(sock, STDIN_FILENO) < 0 || ::dup2(sock, STDOUT_FILENO) < 0) {
    const int e = errno;
    ::close(sock);
    return Fail(std::string("cannot use the connection: ") + std::strerror(e));
  }
  ::close(sock);
  return {};
}

std::string TakeConnectOption(std::vector<std::string>& args) {
  std::string where;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option without a value after it stays in args, and the result is empty.
    if (args[i] == kOptConnect && i + 1 < args.size()) {
      where = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  return where;
}

}  // namespace orvane::solverproto
