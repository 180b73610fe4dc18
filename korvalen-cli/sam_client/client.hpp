#pragma once
// The SAMv3 client of the program's front ends (HTTP proxy, client and server tunnels): each
// operation opens its own TCP connection to the router's bridge at 127.0.0.1 and starts it with
// "HELLO VERSION". The operations are coroutines that do nothing until awaited, so a stream
// open can be prepared in one task and awaited in another. No operation has a time limit of
// its own.
//
//   auto session = co_await SamSession<R>::create(options);       // SESSION CREATE
//   auto stream = co_await connect_stream<R>(port, "id", "x.i2p", 0, 80);  // STREAM CONNECT
//   auto keys = co_await generate_destination<R>(port);           // DEST GENERATE

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-base/task/async.hpp"
#include "korvalen-cli/sam_client/commands.hpp"
#include "korvalen-cli/sam_client/connection.hpp"
#include "korvalen-cli/sam_client/stream.hpp"

namespace korvalen_cli::sam_client {

struct GeneratedDestination {
  std::string public_destination;  // PUB
  std::string private_keys;        // PRIV: the destination followed by its private keys
};

// Opens a stream to `target` (a .i2p name, a .b32.i2p address or a base64 destination) on the
// session `id`.
template <class R>
korvalen_base::task::Async<SamResult<SamStream<R>>> connect_stream(std::uint16_t sam_port, std::string id,
                                                                    std::string target, std::uint16_t from_port,
                                                                    std::uint16_t to_port) {
  using korvalen_base::result::err;
  auto connection = co_await SamConnection<R>::open(sam_port);
  if (!connection.ok()) co_return err(std::move(connection).error());
  auto status = co_await connection->request(stream_connect_line(id, target, from_port, to_port), "STREAM", "STATUS");
  if (!status.ok()) co_return err(std::move(status).error());
  auto first_bytes = connection->take_pending();
  co_return SamStream<R>(std::move(connection->stream()), std::move(first_bytes));
}

// A new destination from the bridge; the connection is closed afterwards.
template <class R>
korvalen_base::task::Async<SamResult<GeneratedDestination>> generate_destination(std::uint16_t sam_port) {
  using korvalen_base::result::err;
  auto connection = co_await SamConnection<R>::open(sam_port);
  if (!connection.ok()) co_return err(std::move(connection).error());
  auto written = co_await connection->write_all(dest_generate_line());
  if (!written.ok()) co_return err(std::move(written).error());
  auto line = co_await connection->read_line();
  if (!line.ok()) co_return err(std::move(line).error());
  auto reply = parse_reply(*line);
  if (!reply || reply->first != "DEST" || reply->second != "REPLY") {
    co_return err(SamClientError{SamClientError::Kind::Malformed, reply ? reply->first + " " + reply->second : ""});
  }
  auto pub = reply->get("PUB");
  auto priv = reply->get("PRIV");
  if (!pub || !priv || pub->empty() || priv->empty()) {
    std::string detail(reply->get("RESULT").value_or("no PUB or PRIV"));
    co_return err(SamClientError{SamClientError::Kind::Refused, std::move(detail)});
  }
  co_return GeneratedDestination{std::string(*pub), std::string(*priv)};
}

// A stream session: its control connection lives as long as the session.
template <class R>
class SamSession {
 public:
  static korvalen_base::task::Async<SamResult<SamSession>> create(SessionOptions options) {
    using korvalen_base::result::err;
    auto connection = co_await SamConnection<R>::open(options.sam_port);
    if (!connection.ok()) co_return err(std::move(connection).error());
    auto status = co_await connection->request(session_create_line(options), "SESSION", "STATUS");
    if (!status.ok()) co_return err(std::move(status).error());
    co_return SamSession(std::move(options), std::move(*connection));
  }

  const std::string& id() const { return options_.nickname; }
  std::uint16_t sam_port() const { return options_.sam_port; }

  // A prepared stream open for one stream; it copies what it needs and does not refer to the
  // session, so it may outlive it.
  korvalen_base::task::Async<SamResult<SamStream<R>>> open_stream(std::string target, std::uint16_t to_port,
                                                                   std::uint16_t from_port = 0) const {
    return connect_stream<R>(options_.sam_port, options_.nickname, std::move(target), from_port, to_port);
  }

  // Registers the forwarding of the session's inbound streams to `port` on the local host; the
  // connection that carries it is kept (a later forward replaces, and so closes, it).
  korvalen_base::task::Async<SamResult<korvalen_base::result::Ok>> forward(std::uint16_t port) {
    using korvalen_base::result::err;
    auto connection = co_await SamConnection<R>::open(options_.sam_port);
    if (!connection.ok()) co_return err(std::move(connection).error());
    auto status = co_await connection->request(stream_forward_line(options_.nickname, port), "STREAM", "STATUS");
    if (!status.ok()) co_return err(std::move(status).error());
    forward_.emplace(std::move(*connection));
    co_return korvalen_base::result::Ok{};
  }

  SamConnection<R>& control() { return control_; }

 private:
  SamSession(SessionOptions options, SamConnection<R> control)
      : options_(std::move(options)), control_(std::move(control)) {}

  SessionOptions options_;
  SamConnection<R> control_;
  std::optional<SamConnection<R>> forward_;
};

}  // namespace korvalen_cli::sam_client
