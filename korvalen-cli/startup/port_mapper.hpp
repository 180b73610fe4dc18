#pragma once
// What the run loop needs of a port mapper (the program's is port_mapper::PortMapper), and one that
// maps nothing, reports no external address and shuts down at once, for tests of the loop alone.

#include <concepts>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-cli/port_mapper/port_mapper.hpp"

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
static_assert(PortMapperLike<port_mapper::PortMapper>);

}  // namespace korvalen_cli::startup
