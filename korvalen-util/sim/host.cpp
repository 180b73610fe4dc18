/*
 * Traffic to loopback or the unspecified address gets a loopback source, all other traffic the
 * host's own IP, whose family also limits binds.
 */
#include "korvalen-util/sim/host.hpp"

namespace korvalen_util::sim {

net::IpAddr Host::source_for(const net::IpAddr& destination) const {
  if (is_loopback(destination)) return destination;
  if (is_unspecified(destination)) return loopback_like(destination);
  return ip_;
}

bool Host::owns(const net::IpAddr& ip) const {
  if (ip.is_v4() != ip_.is_v4()) return false;
  return ip == ip_ || is_unspecified(ip) || is_loopback(ip);
}

}  // namespace korvalen_util::sim
