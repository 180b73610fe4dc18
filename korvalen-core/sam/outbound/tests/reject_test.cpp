// The CANT_REACH_PEER writer over real loopback connections: every client reads exactly the
// 37-byte line and then the end of the stream, and a client that is already gone stops nobody.
#include "korvalen-core/sam/outbound/reject.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/tests/support.hpp"

namespace {

using namespace runtime_test;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using R = AsyncRuntime;
using Socket = korvalen_core::sam::socket::SamSocket<R>;

TEST(RejectStreams, EachClientReadsCantReachPeerThenTheEnd) {
  ASSERT_EQ(korvalen_core::sam::outbound::kCantReachPeer.size(), 37u);
  korvalen_runtime::runtime::Executor executor(2);
  auto heard = executor.block_on([]() -> Async<std::vector<std::string>> {
    auto listener = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 0));
    if (!listener) co_return std::vector<std::string>{};
    std::vector<R::TcpStream> clients;
    std::vector<Socket> sockets;
    for (int i = 0; i < 4; ++i) {
      auto client = co_await R::TcpStream::connect(*listener->local_address());
      auto accepted = co_await accept(*listener);
      if (!client || !accepted) co_return std::vector<std::string>{};
      clients.push_back(std::move(*client));
      sockets.emplace_back(std::move(accepted->first));
    }
    // The second client has gone before its line is written.
    clients.erase(clients.begin() + 1);
    R::spawn(korvalen_core::sam::outbound::reject_streams<R>(std::move(sockets)));
    std::vector<std::string> out;
    for (auto& client : clients) out.push_back(co_await read_text(client, 1024));
    co_return out;
  }());
  executor.shutdown();
  ASSERT_TRUE(heard);
  ASSERT_EQ(heard->size(), 3u);
  for (const auto& text : *heard) EXPECT_EQ(text, "STREAM STATUS RESULT=CANT_REACH_PEER\n");
}

}  // namespace
