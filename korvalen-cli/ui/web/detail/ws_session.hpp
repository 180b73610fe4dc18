#pragma once
// Internal to the console: the status feed of one browser, once its upgrade was allowed.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "korvalen-cli/ui/web/detail/hub.hpp"

namespace korvalen_cli::ui::web::detail {

void start_websocket(ConnectionSlot slot, boost::asio::ip::tcp::socket socket,
                     boost::beast::http::request<boost::beast::http::empty_body> request);

}  // namespace korvalen_cli::ui::web::detail
