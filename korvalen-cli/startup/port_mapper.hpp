#pragma once
// What the run loop needs of a port mapper, and the one this build has: it maps nothing, reports
// no external address and shuts down at once. The real NAT-PMP/UPnP mapper replaces it.

#include <concepts>

#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/net.hpp"

namespace korvalen_cli::startup {

template <class P>
concept PortMapperLike = requires(P& mapper, korvalen_util::task::Context& cx) {
  // The next external address; never ready once the mapping task has ended.
  { mapper.poll_address(cx) } -> std::same_as<korvalen_util::task::Poll<korvalen_util::net::IpAddr>>;
  // A future that completes once the mappings are removed (at once after the first call).
  { mapper.shutdown() } -> korvalen_util::task::Future;
};

class NoPortMapper {
 public:
  korvalen_util::task::Poll<korvalen_util::net::IpAddr> poll_address(korvalen_util::task::Context&) {
    return korvalen_util::task::Pending;
  }
  korvalen_util::task::Ready<korvalen_util::task::Unit> shutdown() {
    return korvalen_util::task::Ready<korvalen_util::task::Unit>(korvalen_util::task::Unit{});
  }
};

static_assert(PortMapperLike<NoPortMapper>);

}  // namespace korvalen_cli::startup
