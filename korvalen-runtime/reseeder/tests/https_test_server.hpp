#pragma once
// Test-only: a small HTTPS server on 127.0.0.1 that answers each request through a handler and
// can stall like a broken reseed server.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace korvalen_runtime::reseeder::testing {

struct TestResponse {
  enum class Stall { None, BeforeResponse, AfterHeaders };
  TestResponse(int status_, std::string body_, bool send_content_length_ = true,
               std::optional<std::size_t> content_length_ = std::nullopt, Stall stall_ = Stall::None)
      : status(status_), body(std::move(body_)), send_content_length(send_content_length_),
        content_length(content_length_), stall(stall_) {}

  int status = 200;
  std::string body;
  bool send_content_length = true;
  std::optional<std::size_t> content_length;  // announced instead of the body's size
  Stall stall = Stall::None;
};

class HttpsTestServer {
 public:
  using Handler = std::function<TestResponse(const std::string& path)>;

  HttpsTestServer(const TestCa& ca, Handler handler);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // The head of every request received so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  void wait_for_stop();

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace korvalen_runtime::reseeder::testing
