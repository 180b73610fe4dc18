/*
 * Runs a loopback TLS server for the tests, with one accepting thread and one further thread per
 * connection. Each connection thread reads a request head, records it, asks the handler for a
 * response and then sends it, or stalls until the server is torn down. `mutex_` guards the stop
 * flag, the recorded requests and the list of threads. The destructor raises the flag, wakes
 * stalled connections and joins every thread before it releases the socket and the TLS context
 * they use.
 */
#include "https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>

namespace korvalen_runtime::reseeder::testing {

HttpsTestServer::HttpsTestServer(const TestCa& ca, Handler handler) : handler_(std::move(handler)) {
  // Writes to a peer that hung up must fail with EPIPE, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate(ctx_, ca.server_certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, ca.server_key.get()) != 1) {
    throw std::runtime_error("TLS server set-up failed");
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one; getsockname reads it back for base_url().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the new thread uses the listener and the TLS context right away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  // The acceptor is joined first: after that nothing can add to `connections_`, so the loop below
  // may walk it without the lock.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  close(listener_);
  SSL_CTX_free(ctx_);
}

std::string HttpsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsTestServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd pfd{listener_, POLLIN, 0};
    // Waiting at most 50 ms at a time lets the loop notice the stop flag even when no client
    // connects.
    if (poll(&pfd, 1, 50) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsTestServer::wait_for_stop() {
  std::unique_lock lock(mutex_);
  // The predicate covers a stop that was signalled before the wait began, and the 60 seconds bound
  // a stall if no stop comes.
  stopped_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
}

void HttpsTestServer::serve(int fd) {
  // A client that connects and then stays silent would otherwise block this thread, and with it
  // the destructor's join.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  std::string head;
  if (SSL_accept(ssl) == 1) {
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the response, so that stalled requests are counted too.
      requests_.push_back(head);
    }
    const std::size_t path_start = head.find(' ') + 1;
    // For "GET /a HTTP/1.1" the path starts at 4 and the next space is at 6, which gives "/a".
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    // Called without the lock and on the connection's own thread, so a handler may run for several
    // requests at once.
    const TestResponse response = handler_(path);
    auto send = [&](const std::string& data) {
      if (!data.empty()) SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    };
    if (response.stall == TestResponse::Stall::BeforeResponse) {
      wait_for_stop();
    } else {
      std::string headers = "HTTP/1.1 " + std::to_string(response.status) + " Whatever\r\nConnection: close\r\n";
      if (response.send_content_length) {
        // The announced length can differ from the real one, which lets a test claim a huge body
        // and send a few bytes.
        headers += "Content-Length: " + std::to_string(response.content_length.value_or(response.body.size())) + "\r\n";
      }
      headers += "\r\n";
      if (response.stall == TestResponse::Stall::AfterHeaders) {
        // The headers promise the whole body but only half is sent, so the client has a status and
        // keeps waiting for the rest.
        send(headers + response.body.substr(0, response.body.size() / 2));
        wait_for_stop();
      } else {
        send(headers + response.body);
        SSL_shutdown(ssl);
      }
    }
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace korvalen_runtime::reseeder::testing
