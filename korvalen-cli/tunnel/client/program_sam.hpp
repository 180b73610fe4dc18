/*
 * Fits the SAM client to the `Sam` parameter of ClientTunnelManager. The manager creates one
 * session and then asks for an opener per tunnel run; both paths await the client's own future and
 * turn its error into a CliError through `sam_error`, so the tunnel code sees a single error type.
 */
#pragma once
// The client tunnels' SAM side on the program's SAM client: one stream session "i2p-tunnel"
// with 4 tunnels each way and no published lease set, and one new bridge connection per stream.

#include <cstdint>
#include <string>
#include <utility>

#include "korvalen-base/task/async.hpp"
#include "korvalen-cli/sam_client/client.hpp"
#include "korvalen-cli/tunnel/sam_error.hpp"

namespace korvalen_cli::tunnel::client {

inline constexpr std::string_view kSessionNickname = "i2p-tunnel";
inline constexpr int kTunnelQuantity = 4;

inline sam_client::SessionOptions client_session_options(std::uint16_t sam_port) {
  sam_client::SessionOptions options;
  options.nickname = std::string(kSessionNickname);
  options.sam_port = sam_port;
  options.publish = false;
  options.inbound_quantity = kTunnelQuantity;
  options.outbound_quantity = kTunnelQuantity;
  return options;
}

template <class R>
struct ProgramSam {
  using Session = sam_client::SamSession<R>;
  using Stream = sam_client::SamStream<R>;

  static korvalen_base::task::Async<korvalen_base::result::Result<Session, config::CliError>> create_session(
      std::uint16_t sam_port) {
    auto created = co_await Session::create(client_session_options(sam_port));
    if (!created.ok()) co_return korvalen_base::result::err(sam_error(created.error()));
    co_return std::move(created).value();
  }

  // A plain function, not a coroutine: `open_stream` is called at once, while the references are
  // valid, and only the future it returns is passed on.
  static korvalen_base::task::Async<korvalen_base::result::Result<Stream, config::CliError>> prepare_connect(
      Session& session, const std::string& destination, std::uint16_t to_port, std::uint16_t from_port) {
    return opened(session.open_stream(destination, to_port, from_port));
  }

 private:
  // Takes the future by value, so the coroutine owns it until the tunnel task awaits it, after
  // `prepare_connect` has long returned.
  static korvalen_base::task::Async<korvalen_base::result::Result<Stream, config::CliError>> opened(
      korvalen_base::task::Async<sam_client::SamResult<Stream>> open) {
    auto stream = co_await open;
    if (!stream.ok()) co_return korvalen_base::result::err(sam_error(stream.error()));
    co_return std::move(stream).value();
  }
};

}  // namespace korvalen_cli::tunnel::client
