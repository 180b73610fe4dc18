// Request rewriting, the head parser, body framing and the error pages, from bytes to bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-cli/proxy/http/head_parser.hpp"
#include "korvalen-cli/proxy/http/request.hpp"
#include "korvalen-cli/proxy/http/response.hpp"
#include "korvalen-cli/proxy/http/url.hpp"

using namespace korvalen_cli::proxy::http;
using Kind = HttpProxyError::Kind;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

ParseResult parse(const std::string& head) { return parse_request(bytes(head)); }

std::string rewritten(const std::string& head) {
  auto result = parse(head);
  if (auto* error = std::get_if<HttpProxyError>(&result)) return "error " + error->debug();
  return text(std::get<ProxyRequest>(result).bytes);
}

// Kept first in this file: the lines are rate-limited per process, and this test needs the
// first of each kind to go out.
TEST(RequestRewriting, LogsHeaderNamesButNeverTheirValues) {
  korvalen_base::log::CaptureLogs logs;
  auto out = rewritten(
      "GET / HTTP/1.1\r\nHost: a.i2p\r\nProxy-Authorization: Basic c2VjcmV0LXBhc3N3b3Jk\r\n"
      "Referer: http://tracker.example/private-history-page\r\n\r\n");
  EXPECT_EQ(out, "GET / HTTP/1.1\r\nHost: a.i2p\r\n\r\n");
  auto illegal = logs.find("skipping illegal header");
  auto referer = logs.find("skipping invalid `Referer`");
  ASSERT_TRUE(illegal);
  ASSERT_TRUE(referer);
  EXPECT_EQ(illegal->field("name"), "Proxy-Authorization");
  EXPECT_EQ(referer->field("name"), "Referer");
  for (const auto& event : logs.events()) {
    for (const auto& field : event.fields) {
      EXPECT_EQ(field.value.find("c2VjcmV0"), std::string::npos) << event.message;
      EXPECT_EQ(field.value.find("private-history"), std::string::npos) << event.message;
    }
  }
}

TEST(RequestRewriting, RewritesHeadsAsTheTableSays) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      // Absolute targets to origin form; an empty query keeps its "?"; the fragment goes.
      {"GET http://a.i2p:8080/a/b?x=1#frag HTTP/1.1\r\nHost: a.i2p\r\n\r\n", "GET /a/b?x=1 HTTP/1.1\r\nHost: a.i2p\r\n\r\n"},
      {"GET http://a.i2p HTTP/1.1\r\nHost: a.i2p\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\n\r\n"},
      {"GET http://a.i2p/? HTTP/1.1\r\nHost: a.i2p\r\n\r\n", "GET /? HTTP/1.1\r\nHost: a.i2p\r\n\r\n"},
      {"GET /a HTTP/1.0\r\nHost: a.i2p\r\n\r\n", "GET /a HTTP/1.1\r\nHost: a.i2p\r\n\r\n"},
      // www. cut for the stream only; Host forwarded as received.
      {"GET / HTTP/1.1\r\nHost: www.a.i2p\r\n\r\n", "GET / HTTP/1.1\r\nHost: www.a.i2p\r\n\r\n"},
      // The header table, top to bottom.
      {"GET / HTTP/1.1\r\nhost: a.i2p\r\nUser-Agent: Firefox\r\nuser-agent: x\r\nAccept: */*\r\nAccept-Language: en\r\n"
       "accept-encoding: gzip\r\nConnection: keep-alive\r\nCookie: c=1\r\n\r\n",
       "GET / HTTP/1.1\r\nhost: a.i2p\r\nUser-Agent: MYOB/6.66 (AN/ON)\r\nUser-Agent: MYOB/6.66 (AN/ON)\r\n"
       "Accept-Encoding: gzip\r\nConnection: close\r\nCookie: c=1\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nConnection: Upgrade\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\nConnection: upgrade\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nConnection: keep-alive, Upgrade\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.i2p\r\nConnection: close\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nX-Forwarded-For: 1.2.3.4\r\nProxy-Connection: x\r\nDNT: 1\r\nFrom: me\r\n"
       "Via: v\r\nForwarded: f\r\nX-Requested-With: r\r\nReferer-Policy: p\r\nX-Other: kept\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.i2p\r\nX-Other: kept\r\n\r\n"},
      // Two Host headers: the first decides, both are forwarded.
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nHost: example.com\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\nHost: example.com\r\n\r\n"},
      // A Referer is kept only when its host is this site's, with or without www.
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://a.i2p/x\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://a.i2p/x\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://www.a.i2p/\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://www.a.i2p/\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://xa.i2p/\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://b.i2p/?a.i2p\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\nReferer: http://a.i2p.evil.example/\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\n\r\n"},
      // A POST's body bytes follow the head unchanged, as far as Content-Length reaches.
      {"POST /f HTTP/1.1\r\nHost: a.i2p\r\nContent-Length: 4\r\n\r\nbodyGET /next HTTP/1.1\r\n",
       "POST /f HTTP/1.1\r\nHost: a.i2p\r\nContent-Length: 4\r\n\r\nbody"},
      {"POST /f HTTP/1.1\r\nHost: a.i2p\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n",
       "POST /f HTTP/1.1\r\nHost: a.i2p\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.i2p\r\n\r\nGET /smuggled HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: a.i2p\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.in), c.out) << c.in;
}

TEST(RequestRewriting, RefusesInOrder) {
  struct Case {
    std::string in;
    Kind kind;
  };
  const std::vector<Case> cases{
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", Kind::InvalidHost},
      {"GET / HTTP/1.1\r\nHost: a.I2P\r\n\r\n", Kind::InvalidHost},
      {"GET / HTTP/1.1\r\nHost: a.i2p:80\r\n\r\n", Kind::InvalidHost},
      {"GET / HTTP/1.1\r\nHost: a b.i2p\r\n\r\n", Kind::InvalidHost},
      {"GET / HTTP/1.1\r\nHost: Www.a.i2p:1\r\n\r\n", Kind::InvalidHost},
      {"GET / HTTP/1.1\r\nX: y\r\n\r\n", Kind::InvalidHost},
      {"GET / HTTP/1.1\r\nHost: \xff.i2p\r\n\r\n", Kind::Malformed},
      {"PUT / HTTP/1.1\r\nHost: a.i2p\r\n\r\n", Kind::MethodNotSupported},
      {"HEAD / HTTP/1.1\r\nHost: a.i2p\r\n\r\n", Kind::MethodNotSupported},
      {"CONNECT a.i2p:443 HTTP/1.1\r\nHost: a.i2p\r\n\r\n", Kind::MethodNotSupported},
      {"get / HTTP/1.1\r\nHost: a.i2p\r\n\r\n", Kind::MethodNotSupported},
      {"PUT / HTTP/1.1\r\nHost: example.com\r\n\r\n", Kind::MethodNotSupported},  // the method is checked first
      {"GET / HTTP/2.0\r\nHost: a.i2p\r\n\r\n", Kind::Malformed},
      {"GET  / HTTP/1.1\r\nHost: a.i2p\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Kind::Malformed},
      {"POST / HTTP/1.1\r\nHost: a.i2p\r\nContent-Length: 1x\r\n\r\n", Kind::Malformed},
      {"POST / HTTP/1.1\r\nHost: a.i2p\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Kind::Malformed},
      {"POST / HTTP/1.1\r\nHost: a.i2p\r\nTransfer-Encoding: gzip\r\n\r\n", Kind::Malformed},
  };
  for (const auto& c : cases) {
    auto result = parse(c.in);
    ASSERT_TRUE(std::holds_alternative<HttpProxyError>(result)) << c.in;
    EXPECT_EQ(std::get<HttpProxyError>(result).kind, c.kind) << c.in;
  }
  std::string many = "GET / HTTP/1.1\r\nHost: a.i2p\r\n";
  for (int i = 0; i < 63; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(std::holds_alternative<ProxyRequest>(parse(many + "\r\n")));
  EXPECT_EQ(std::get<HttpProxyError>(parse(many + "X-64: v\r\n\r\n")).kind, Kind::Malformed);
  auto b32 = parse("GET / HTTP/1.1\r\nHost: www.abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst.b32.i2p\r\n\r\n");
  EXPECT_EQ(std::get<ProxyRequest>(b32).host, "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst.b32.i2p");
}

TEST(HeadParser, CompleteOnlyAtTheEmptyLine) {
  std::string head = "GET /x HTTP/1.1\r\nHost: a.i2p\r\nA:  b  \r\n\r\nrest";
  RequestHead parsed;
  for (std::size_t n = 0; n < head.size() - 4; ++n) {
    auto b = bytes(head.substr(0, n));
    EXPECT_EQ(parse_head(b, parsed), HeadStatus::Partial) << n;
  }
  auto b = bytes(head);
  ASSERT_EQ(parse_head(b, parsed), HeadStatus::Complete);
  EXPECT_EQ(parsed.length, head.size() - 4);
  ASSERT_EQ(parsed.headers.size(), 2u);
  EXPECT_EQ(std::string(parsed.headers[1].value.begin(), parsed.headers[1].value.end()), "b");
}

TEST(BodyFraming, ChunkedEndsAfterTheTrailers) {
  std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\nAFTER";
  for (std::size_t step : {1u, 3u, 1000u}) {
    auto framing = BodyFraming::chunked();
    std::size_t taken = 0;
    for (std::size_t i = 0; i < body.size(); i += step) {
      auto piece = bytes(body.substr(i, step));
      taken += framing.take(piece);
    }
    EXPECT_TRUE(framing.complete()) << step;
    EXPECT_EQ(taken, body.size() - 5) << step;
  }
  auto broken = BodyFraming::chunked();
  auto b = bytes("zz\r\n");
  broken.take(b);
  EXPECT_TRUE(broken.failed());
}

TEST(ErrorResponse, PagesHaveTheirExactSizes) {
  auto page = response::error_response("Malformed request", response::kBadRequest);
  EXPECT_EQ(page.substr(0, page.find("\r\n\r\n")),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 283");
  EXPECT_EQ(page.size() - page.find("\r\n\r\n") - 4, 283u);
  EXPECT_NE(response::error_response("Only .i2p and .b32.i2p hosts are supported", response::kBadRequest)
                .find("Content-Length: 308\r\n"),
            std::string::npos);
  EXPECT_NE(response::error_response("Failed to establish connection to ab.i2p", response::kInternalServerError)
                .find("Content-Length: 326\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("\n                <p>Malformed request</p>\n            </body>\n            </html>\n        "),
            std::string::npos);
}

}  // namespace
