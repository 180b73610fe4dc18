#include "korvalen-cli/startup/bind_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvalen_cli::startup {

std::vector<PlannedSocket> planned_sockets(const config::Config& config) {
  std::vector<PlannedSocket> out;
  // The transports listen on every interface; the host only goes into the router info.
  if (config.ntcp2_config) out.push_back({BoundBy::Ntcp2, "ntcp2 listener", true, "0.0.0.0", config.ntcp2_config->port});
  if (config.ssu2_config) out.push_back({BoundBy::Ssu2, "ssu2 socket", false, "0.0.0.0", config.ssu2_config->port});
  if (config.i2cp_config) {
    out.push_back({BoundBy::I2cp, "i2cp listener", true, config.i2cp_config->host, config.i2cp_config->port});
  }
  if (config.sam_config) {
    out.push_back({BoundBy::Sam, "sam listener", true, config.sam_config->host, config.sam_config->tcp_port});
    out.push_back({BoundBy::Sam, "sam datagram socket", false, config.sam_config->host, config.sam_config->udp_port});
  }
  return out;
}

namespace {

// The errno of binding the socket, or 0 when it binds.
int bind_error(const PlannedSocket& planned) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, planned.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(planned.port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, planned.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(planned.port);
    length = sizeof *v6;
  } else {
    return EADDRNOTAVAIL;
  }
  const int fd = ::socket(storage.ss_family, (planned.stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1;
  // As the router's listeners do, so that a closed connection's waiting port counts as free.
  if (planned.stream) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

}  // namespace

namespace {

ProcessError cannot_bind(const PlannedSocket& planned, int error) {
  const bool v6 = planned.host.find(':') != std::string::npos;
  const std::string address =
      v6 ? fmt::format("[{}]:{}", planned.host, planned.port) : fmt::format("{}:{}", planned.host, planned.port);
  ProcessError named{fmt::format("cannot bind the {} to {}", planned.name, address), {}};
  if (error != 0) named.causes.push_back(fmt::format("{} (os error {})", std::strerror(error), error));
  return named;
}

}  // namespace

std::optional<ProcessError> unbindable_socket(const std::vector<PlannedSocket>& sockets, BoundBy part) {
  const PlannedSocket* first = nullptr;
  // Only this part's sockets: another part's may still be held by its own server, which the
  // failed creation left to wind down.
  for (const auto& planned : sockets) {
    if (planned.part != part) continue;
    if (first == nullptr) first = &planned;
    if (const int error = bind_error(planned); error != 0) return cannot_bind(planned, error);
  }
  if (first == nullptr) return std::nullopt;
  return cannot_bind(*first, 0);
}

}  // namespace korvalen_cli::startup
