#pragma once
// What the run loop needs of a port mapper, and the one this build has: it maps nothing, reports
// no external address and shuts down at once. The real NAT-PMP/UPnP mapper replaces it.

#include <concepts>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_cli::startup {

template <class P>
concept PortMapperLike = requires(P& mapper, korvalen_base::task::Context& cx) {
  // The next external address; never ready once the mapping task has ended.
  { mapper.poll_address(cx) } -> std::same_as<korvalen_base::task::Poll<korvalen_base::net::IpAddr>>;
  // A future that completes once the mappings are removed (at once after the first call).
  { mapper.shutdown() } -> korvalen_base::task::Future;
};

class NoPortMapper {
 public:
  korvalen_base::task::Poll<korvalen_base::net::IpAddr> poll_address(korvalen_base::task::Context&) {
    return korvalen_base::task::Pending;
  }
  korvalen_base::task::Ready<korvalen_base::task::Unit> shutdown() {
    return korvalen_base::task::Ready<korvalen_base::task::Unit>(korvalen_base::task::Unit{});
  }
};

static_assert(PortMapperLike<NoPortMapper>);

}  // namespace korvalen_cli::startup
