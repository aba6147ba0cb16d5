#include "solverproto/connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "solverproto/vocabulary.h"

namespace orvane::solverproto {

Result<void> ConnectBack(const std::string& where) {
  const char* ticket_env = std::getenv(kEnvTicket);
  const std::string ticket = ticket_env != nullptr ? ticket_env : "";
  ::unsetenv(kEnvTicket);
  if (ticket.size() != kTicketSize) {
    return Fail(std::string("no valid ticket in ") + kEnvTicket);
  }
  const std::size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Fail(std::string(kOptConnect) + " needs HOST:PORT, not \"" + where + "\"");
  }
  std::string host = where.substr(0, colon);
  const std::string port = where.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(where + ": " + ::gai_strerror(rc));
  }
  int sock = -1;
  int why = 0;
  for (addrinfo* a = found; a != nullptr && sock < 0; a = a->ai_next) {
    sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (sock >= 0 && ::connect(sock, a->ai_addr, a->ai_addrlen) != 0) {
      why = errno;
      ::close(sock);
      sock = -1;
    }
  }
  ::freeaddrinfo(found);
  if (sock < 0) return Fail("cannot connect to " + where + ": " + std::strerror(why));
  // Frames are written whole and answered at once: waiting to fill a segment only adds delay.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::size_t sent = 0;
  while (sent < ticket.size()) {
    const ssize_t n = ::write(sock, ticket.data() + sent, ticket.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(sock);
      return Fail(std::string("cannot send the ticket: ") + std::strerror(e));
    }
    sent += static_cast<std::size_t>(n);
  }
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
