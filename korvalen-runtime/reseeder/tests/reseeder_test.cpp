/*
 * Drives the reseeder end to end against local TLS servers that answer well, badly, too slowly or
 * too much. The suite creates one CA, its PEM file and one signed bundle, and settings() builds a
 * configuration that trusts both the CA and the bundle's signer. Each test then varies the host
 * list, the server's handler or a few settings, and judges the outcome by the result, the requests
 * the server recorded and the captured log events. Several tests let one server play many hosts by
 * giving each base URL its own path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "https_test_server.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/reseeder/reseeder.hpp"
#include "korvalen-runtime/su3/testing/su3_writer.hpp"
#include "korvalen-runtime/su3/testing/test_signer.hpp"
#include "korvalen-runtime/su3/testing/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::reseeder::Reseeder;
using korvalen_runtime::reseeder::ReseederSettings;
using korvalen_runtime::reseeder::ReseedError;
using korvalen_runtime::reseeder::RESEED_SERVERS;
using korvalen_runtime::reseeder::testing::HttpsTestServer;
using korvalen_runtime::reseeder::testing::TestCa;
using korvalen_runtime::reseeder::testing::TestResponse;
using korvalen_runtime::su3::testing::Su3Fields;
using korvalen_runtime::su3::testing::TestSigner;

constexpr const char* kSigner = "test@reseed.example";

// The CA, its file and the bundle are static, so they are made once for the suite; tests only read
// them.
class ReseederTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa(TestCa::generate());
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's file.
    ca_file_ = new fs::path(fs::temp_directory_path() / ("reseeder-test-ca-" + std::to_string(getpid()) + ".pem"));
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before curl opens it.
    std::ofstream(*ca_file_) << ca_->ca_pem;
    Su3Fields fields;
    fields.signer_id = kSigner;
    fields.content = korvalen_runtime::su3::testing::write_zip({
        {"routerInfo-AAAA.dat", {'r', 'i', '1'}},
        {"routerInfo-BBBB.dat", {'r', 'i', '2'}},
    });
    const auto bytes = korvalen_runtime::su3::testing::write_su3(fields, TestSigner::rsa4096());
    bundle_ = new std::string(bytes.begin(), bytes.end());
  }
  static void TearDownTestSuite() {
    fs::remove(*ca_file_);
    delete ca_;
    delete ca_file_;
    delete bundle_;
  }

  // Starts from short time-outs so that a hanging test ends soon; tests receive their own copy to
  // adjust.
  static ReseederSettings settings() {
    ReseederSettings s;
    s.ca_file = ca_file_->string();
    s.signers = std::make_shared<const korvalen_runtime::certificates::SignerTable>(TestSigner::rsa4096().table(kSigner));
    s.connect_timeout = 2s;
    s.total_timeout = 10s;
    return s;
  }
  // Counts events by target only, so messages logged under another target, such as those about an
  // unknown signer, do not disturb tests that expect silence here.
  static std::size_t reseeder_events(const CaptureLogs& logs) {
    std::size_t n = 0;
    for (const auto& event : logs.events()) n += event.target == "korvalen::reseeder";
    return n;
  }

  static TestCa* ca_;
  static fs::path* ca_file_;
  static std::string* bundle_;
};
TestCa* ReseederTest::ca_ = nullptr;
fs::path* ReseederTest::ca_file_ = nullptr;
std::string* ReseederTest::bundle_ = nullptr;

TEST_F(ReseederTest, FetchesAndReturnsTheBundlesRouterInfos) {
  HttpsTestServer server(*ca_, [](const std::string&) { return TestResponse{200, *bundle_}; });
  // The added slash exercises plain joining of base URL and file name, which the double slash in
  // the request line below confirms.
  auto result = Reseeder(settings()).reseed(std::vector<std::string>{server.base_url() + "/"});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].name, "routerInfo-AAAA.dat");
  EXPECT_EQ((*result)[1].bytes, (std::vector<std::uint8_t>{'r', 'i', '2'}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(requests[0].rfind("GET //i2pseeds.su3 HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Wget/1.11.4\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(ReseederTest, AsksEachFailingHostOnceAndAtMostFive) {
  HttpsTestServer server(*ca_, [](const std::string&) { return TestResponse{404, "no such file"}; });
  // Three hosts run out before the attempts do, and eight outnumber the five attempts, so both
  // ways of ending the loop are covered.
  for (std::size_t count : {3u, 8u}) {
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < count; ++i) hosts.push_back(server.base_url() + "/host" + std::to_string(i));
    // The server lives through both rounds and its request list keeps growing; the second round
    // therefore starts counting at 3.
    const std::size_t before = server.requests().size();
    CaptureLogs logs;
    auto result = Reseeder(settings()).reseed(hosts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to reseed server");

    const auto requests = server.requests();
    std::set<std::string> paths;
    // Skips the four characters of "GET " and reads up to the next space, giving for example
    // "/host2/i2pseeds.su3".
    for (std::size_t i = before; i < requests.size(); ++i) paths.insert(requests[i].substr(4, requests[i].find(' ', 4) - 4));
    const std::size_t expected = std::min<std::size_t>(count, 5);
    EXPECT_EQ(requests.size() - before, expected);
    EXPECT_EQ(paths.size(), expected) << "a host was asked twice";
    EXPECT_EQ(logs.count("request to reseed server failed"), expected);
    EXPECT_EQ(logs.find("request to reseed server failed")->field("status"), "404");
  }
}

TEST_F(ReseederTest, EmptyListFailsWithoutARequest) {
  CaptureLogs logs;
  // An empty list is still a given list; passing no list at all would turn to the public servers.
  auto result = Reseeder(settings()).reseed(std::vector<std::string>{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to reseed server");
  EXPECT_EQ(reseeder_events(logs), 0u);
}

// Each case has a single host and must fail before any HTTP status arrives, which is what selects
// the "failed to reseed" message.
TEST_F(ReseederTest, RequestFailuresAreLoggedAndTheNextHostIsAsked) {
  struct Case {
    const char* what;
    std::string host;
    bool trust_test_ca;
  };
  HttpsTestServer server(*ca_, [](const std::string&) { return TestResponse{200, *bundle_}; });
  const Case cases[] = {
      {"no scheme", "127.0.0.1:1", true},
      {"not a URL", "https://", true},
      {"file scheme", "file:///etc/passwd", true},
      {"connection refused", "https://127.0.0.1:1", true},
      {"untrusted certificate", server.base_url(), false},
  };
  for (const auto& c : cases) {
    auto s = settings();
    // Points to a path that the fixture never writes, so the test CA is not loaded in this case.
    if (!c.trust_test_ca) s.ca_file = fs::path(*ca_file_).replace_extension(".missing").string();
    CaptureLogs logs;
    EXPECT_FALSE(Reseeder(s).reseed(std::vector<std::string>{c.host})) << c.what;
    auto event = logs.find("failed to reseed");
    ASSERT_TRUE(event) << c.what;
    // The logged server is the base URL as it was given, without the file name added to it.
    EXPECT_EQ(event->field("server"), c.host);
  }
}

TEST_F(ReseederTest, BadBundleLeadsToTheNextHostSilently) {
  HttpsTestServer server(*ca_, [](const std::string& path) {
    if (path.starts_with("/bad")) return TestResponse{200, "this is not an su3 file"};
    return TestResponse{200, *bundle_};
  });
  // Hosts are drawn at random, so each round has an even chance of asking the bad one first. Over
  // four rounds the chance of never meeting it is 1 in 16.
  for (int round = 0; round < 4; ++round) {
    CaptureLogs logs;
    auto result = Reseeder(settings()).reseed(std::vector<std::string>{server.base_url() + "/bad", server.base_url() + "/good"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 2u);
    EXPECT_EQ(reseeder_events(logs), 0u);
  }
}

TEST_F(ReseederTest, BundleFromAnUnknownSignerIsRefused) {
  HttpsTestServer server(*ca_, [](const std::string&) { return TestResponse{200, *bundle_}; });
  auto s = settings();
  s.signers.reset();  // the built-in signers, which do not include the test signer
  CaptureLogs logs;
  EXPECT_FALSE(Reseeder(s).reseed(std::vector<std::string>{server.base_url()}));
  // The download itself succeeds; the refusal comes from looking up the bundle's signer id.
  EXPECT_TRUE(logs.contains("public key for signer id not found"));
}

TEST_F(ReseederTest, StalledAndOversizedServersAreAbandoned) {
  struct Case {
    const char* what;
    TestResponse response;
    const char* message;
  };
  const std::string big(64 * 1024, 'x');
  // The expected message depends on how far the response got: with no status the failure belongs
  // to the request, and after a 200 it belongs to the body.
  const Case cases[] = {
      {"stall before the response", {200, *bundle_, true, std::nullopt, TestResponse::Stall::BeforeResponse},
       "failed to reseed"},
      {"stall inside the body", {200, *bundle_, true, std::nullopt, TestResponse::Stall::AfterHeaders},
       "failed to get response from reseeed server"},
      {"announced length over the cap", {200, "short", true, 1u << 30}, "failed to get response from reseeed server"},
      {"unannounced body over the cap", {200, big, false}, "failed to get response from reseeed server"},
  };
  for (const auto& c : cases) {
    // A new server per case; its destructor at the end of the iteration releases a connection that
    // is still stalled.
    HttpsTestServer server(*ca_, [&](const std::string&) { return c.response; });
    auto s = settings();
    s.total_timeout = 1500ms;
    s.max_body_size = 16 * 1024;
    CaptureLogs logs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Reseeder(s).reseed(std::vector<std::string>{server.base_url()})) << c.what;
    // Well above the 1.5 second time-out to allow for slow machines, yet far below the server's 60
    // second stall.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.what;
    EXPECT_TRUE(logs.contains(c.message)) << c.what;
  }
}

TEST_F(ReseederTest, AbortFlagEndsAStalledReseed) {
  HttpsTestServer server(*ca_, [](const std::string&) {
    return TestResponse{200, "", true, std::nullopt, TestResponse::Stall::BeforeResponse};
  });
  auto s = settings();
  // Both limits are raised to 60 seconds so that neither can end the stalled transfer within the 5
  // seconds checked below; only the abort can.
  s.total_timeout = 60s;
  s.low_speed_time = 60s;
  Reseeder reseeder(s);
  // The captured copy shares its state with the reseeder's flag, so aborting through it reaches
  // the running transfer.
  std::thread interrupter([flag = reseeder.abort_flag()] {
    std::this_thread::sleep_for(300ms);
    flag.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  // The second host is there to be left alone: a single recorded request shows that the abort
  // ended the loop instead of counting as one more failure.
  auto result = reseeder.reseed(std::vector<std::string>{server.base_url() + "/a", server.base_url() + "/b"});
  interrupter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ReseedError::Kind::Aborted);
  EXPECT_EQ(result.error().message(), "reseed aborted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(server.requests().size(), 1u) << "no further host after an abort";
}

TEST(ReseedServers, AreThirteenHttpsBaseUrls) {
  // A set drops duplicates, so 13 entries here mean that no server is listed twice.
  std::set<std::string_view> unique(RESEED_SERVERS.begin(), RESEED_SERVERS.end());
  EXPECT_EQ(unique.size(), 13u);
  for (auto url : RESEED_SERVERS) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/")) << url;
  }
}

}  // namespace
