// The built program, run as a second process with a temporary HOME.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "https_test_server.hpp"
#include "korvalen-cli/config/config.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-runtime/su3/testing/su3_writer.hpp"
#include "korvalen-runtime/su3/testing/test_signer.hpp"
#include "korvalen-runtime/su3/testing/zip_writer.hpp"
#include "program_runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvalen_cli::startup::testing::ProgramRunner;
using korvalen_runtime::reseeder::testing::HttpsTestServer;
using korvalen_runtime::reseeder::testing::TestCa;
using korvalen_runtime::reseeder::testing::TestResponse;

// Names the certificate file in SetUpTestSuite() and fills the signer id in bundle(), so both
// sides agree on who signed.
constexpr const char* kSigner = "test@reseed.example";

// A missing file gives an empty vector rather than an exception, so a comparison with expected
// bytes fails as an ordinary test failure.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One blocking HTTP exchange with a server on loopback.
std::string http_get(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays empty when the connection fails, so it is the caller's check of the status line that
  // reports it.
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Reads until the server closes the connection or an error occurs; the response's own length
    // is not looked at.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response;
}

// Gives the suite one shared directory, holding the CA and signer certificates, and each test a
// home of its own below it. A typical test writes router.toml, by prepared_base() or by hand,
// starts a ProgramRunner on it, and then checks exit status, output and files.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa(TestCa::generate());
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = new fs::path(fs::temp_directory_path() / ("korvalen-program-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_ / "signers");
    std::ofstream(*dir_ / "ca.pem") << ca_->ca_pem;
    // The certificate comes from the same TestSigner::rsa4096() that signs in bundle(); with
    // another key the two would not match.
    std::ofstream(*dir_ / "signers" / (std::string(kSigner) + ".crt"))
        << korvalen_runtime::su3::testing::TestSigner::rsa4096().certificate_pem();
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    home_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(home_);
  }

  // The production program; it knows nothing of the test CA or signer.
  std::map<std::string, std::string> plain_environment() const {
    // This is the child's whole environment, since the runner passes it to execve and adds
    // nothing. Variables of the test process, KORVALEN_TEST_NETNS among them, do not reach the
    // program.
    return {{"HOME", home_.string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
  }
  std::map<std::string, std::string> hooked_environment() const {
    auto env = plain_environment();
    // These paths must match the files that SetUpTestSuite() wrote.
    env["KORVALEN_TEST_RESEED_CA_FILE"] = (*dir_ / "ca.pem").string();
    env["KORVALEN_TEST_RESEED_SIGNERS_DIR"] = (*dir_ / "signers").string();
    return env;
  }
  // An existing base directory: not a first run, so the options apply. Its router.toml runs
  // NTCP2 alone on a port of the system's choosing, so that tests never collide on ports.
  fs::path prepared_base(bool with_reseed) const {
    const fs::path base = home_ / "base";
    fs::create_directories(base);
    // The stream is closed when the function returns, so the text is on disk before a caller
    // appends tables or starts the program. With no [port-forwarding] table in it, the runner's
    // check lets the router start.
    std::ofstream toml(base / "router.toml");
    toml << "[ntcp2]\nport = 0\n\n[transit]\nmax_tunnels = 10\n";
    if (with_reseed) toml << "\n[reseed]\nreseed_threshold = 25\n";
    return base;
  }

  static std::string bundle(const std::vector<korvalen_runtime::su3::testing::ZipMember>& members) {
    korvalen_runtime::su3::testing::Su3Fields fields;
    fields.signer_id = kSigner;
    fields.content = korvalen_runtime::su3::testing::write_zip(members);
    // The zip archive becomes the content of a signed su3 file, which is returned as a string
    // because TestResponse takes the body in that form.
    const auto bytes = korvalen_runtime::su3::testing::write_su3(fields, korvalen_runtime::su3::testing::TestSigner::rsa4096());
    return std::string(bytes.begin(), bytes.end());
  }

  // Static because the suite-wide set-up runs without a test object; home_ is set afresh for each
  // test.
  static TestCa* ca_;
  static fs::path* dir_;
  fs::path home_;
};
TestCa* ProgramTest::ca_ = nullptr;
fs::path* ProgramTest::dir_ = nullptr;

TEST_F(ProgramTest, CommandLineAnswersAndRejections) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* in_stdout;
    const char* in_stderr;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: korvalen [OPTIONS]", ""},
      {{"-h"}, 0, "Usage: korvalen [OPTIONS]", ""},
      {{"--version"}, 0, "0.2.0", ""},
      {{"--no-such-option"}, 2, "", "unexpected argument '--no-such-option'"},
      {{"--net-id", "300"}, 2, "", "--net-id"},
  };
  for (const auto& c : cases) {
    // The home directory holds no router.toml, so with Start::Router these runs would count as
    // first runs and be refused outside the namespace.
    ProgramRunner program(KORVALEN_PROGRAM, c.arguments, plain_environment(), ProgramRunner::Start::CommandLineOnly);
    // A timeout or a death by signal gives an empty optional, which equals no status, so both fail
    // here too.
    EXPECT_EQ(program.wait_exit(10s), c.status) << c.arguments[0];
    EXPECT_NE(program.standard_output().find(c.in_stdout), std::string::npos) << program.standard_output();
    EXPECT_NE(program.standard_error().find(c.in_stderr), std::string::npos) << program.standard_error();
  }
  EXPECT_FALSE(fs::exists(home_ / ".korvalen")) << "answering the command line must not touch the base directory";
}

// The runner starts no router that could map ports on the real gateway: router.toml must come
// first, and a [port-forwarding] table must name loopback fakes; a first run only inside the
// loopback-only namespace.
TEST_F(ProgramTest, RunnerRefusesRoutersThatCouldReachTheRealGateway) {
  const fs::path base = home_ / "base";
  const std::vector<std::string> arguments{"--base-path", base.string()};
  const char* netns = std::getenv("KORVALEN_TEST_NETNS");
  // refusal() reads this variable from the test process, so the cases below have to change it for
  // real. The value is copied because setenv may invalidate the pointer from getenv.
  const std::optional<std::string> saved = netns ? std::optional<std::string>(netns) : std::nullopt;
  const std::string fakes = "[port-forwarding]\nnat_pmp = true\nupnp = true\nname = \"k\"\n";
  struct Case {
    const char* what;
    std::optional<std::string> toml;  // absent: no router.toml
    bool in_netns;
    std::vector<std::string> extra;
    bool refused;
  };
  const Case cases[] = {
      {"first run", std::nullopt, false, {}, true},
      {"first run in the namespace", std::nullopt, true, {}, false},
      {"no table", "[ntcp2]\nport = 0\n", false, {}, false},
      {"table without keys", fakes, false, {}, true},
      {"only one key", fakes + "nat_pmp_gateway = \"127.0.0.1:5351\"\n", false, {}, true},
      {"keys at the fakes", fakes + "nat_pmp_gateway = \"127.0.0.1:5351\"\nupnp_igd_url = \"http://127.0.0.1:9/r.xml\"\n",
       false, {}, false},
      {"a real gateway", fakes + "nat_pmp_gateway = \"192.168.1.1\"\nupnp_igd_url = \"http://127.0.0.1:9/r.xml\"\n",
       false, {}, true},
      {"inline table", "port-forwarding = { nat_pmp = true, upnp = true, name = \"k\" }\n", false, {}, true},
      {"overwritten with the default", "[ntcp2]\nport = 0\n", false, {"--overwrite-config"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a router.toml from the case before would turn a first run into an ordinary
    // one.
    fs::remove_all(base);
    if (c.toml) {
      fs::create_directories(base);
      std::ofstream(base / "router.toml") << *c.toml;
    }
    if (c.in_netns) {
      ::setenv("KORVALEN_TEST_NETNS", "1", 1);
    } else {
      ::unsetenv("KORVALEN_TEST_NETNS");
    }
    auto args = arguments;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Asking refusal() directly checks the accepted cases without starting a router for them.
    EXPECT_EQ(ProgramRunner::refusal(args, plain_environment()).has_value(), c.refused);
    if (c.refused) {
      // The constructor throws before it forks, so no process is left behind. The start argument
      // is left at its default, Router, which turns the check on.
      EXPECT_THROW(ProgramRunner(KORVALEN_PROGRAM, args, plain_environment()), std::runtime_error);
    }
  }
  if (saved) {
    ::setenv("KORVALEN_TEST_NETNS", saved->c_str(), 1);
  } else {
    ::unsetenv("KORVALEN_TEST_NETNS");
  }
  // Without --base-path the base directory is $HOME/.korvalen.
  ::unsetenv("KORVALEN_TEST_NETNS");
  // HOME is home_ and nothing has created .korvalen there, so this counts as a first run; the
  // variable had to be unset again for it to be refused.
  EXPECT_TRUE(ProgramRunner::refusal({}, plain_environment()).has_value());
  if (saved) ::setenv("KORVALEN_TEST_NETNS", saved->c_str(), 1);
  EXPECT_FALSE(fs::exists(home_ / ".korvalen"));
}

TEST_F(ProgramTest, ReseedStoresTheBundlesRouterInfosUnderNetDb) {
  const std::string id = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGw~=";
  const std::vector<std::uint8_t> first{'r', 'i', '1'};
  const std::vector<std::uint8_t> second{'r', 'i', '2'};
  // Three kinds of member: a name with .dat, a name without it, and one lacking the routerInfo-
  // prefix. The first two are expected on disk, both ending in .dat; the third is only reported as
  // malformed.
  const std::string body = bundle({{"routerInfo-" + id + ".dat", first}, {"routerInfo-abc", second}, {"router.dat", {'x'}}});
  // The handler holds body by reference, so body must be declared before the server and outlive
  // it.
  HttpsTestServer server(*ca_, [&](const std::string&) { return TestResponse{200, body}; });
  const fs::path base = prepared_base(true);

  // The host is passed with a trailing slash here and without one in the other reseed tests, so
  // both spellings are exercised.
  ProgramRunner program(KORVALEN_HOOKED_PROGRAM, {"--base-path", base.string(), "--reseed-hosts", server.base_url() + "/"},
                        hooked_environment());
  // Whatever comes after the reseed, the router infos are on disk once the router is started.
  // The router of the same run starts with them; its profile storage drops what does not parse.
  ASSERT_TRUE(program.wait_for_output("initialize profile storage num_routers=3 num_profiles=0", 20s))
      << program.standard_output();
  ASSERT_TRUE(program.wait_for_output("starting korvalen", 20s)) << program.standard_output();
  program.send_signal(SIGINT);
  // Waiting for the exit first also waits for the reader threads, so the copy of the output taken
  // next is complete.
  EXPECT_EQ(program.wait_exit(30s), 0) << program.standard_output();

  const std::string out = program.standard_output();
  EXPECT_NE(out.find("INFO korvalen: reseed router num_routers=0 forced_reseed=false"), std::string::npos) << out;
  EXPECT_NE(out.find("malformed router info name, cannot store on disk name=router.dat"), std::string::npos) << out;
  // The subdirectory is r plus the first character after routerInfo-: an id beginning with Z lands
  // in rZ, and abc in ra.
  EXPECT_EQ(read_file(base / "netDb" / "rZ" / ("routerInfo-" + id + ".dat")), first);
  EXPECT_EQ(read_file(base / "netDb" / "ra" / "routerInfo-abc.dat"), second);
  EXPECT_EQ(korvalen_cli::config::Config::load_router_infos(base).size(), 2u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProgramTest, FailedReseedWithNothingStoredEndsWithNoRoutersAvailable) {
  HttpsTestServer server(*ca_, [](const std::string&) { return TestResponse{404, "gone"}; });
  const fs::path base = prepared_base(true);
  ProgramRunner program(KORVALEN_HOOKED_PROGRAM, {"--base-path", base.string(), "--reseed-hosts", server.base_url()},
                        hooked_environment());
  EXPECT_EQ(program.wait_exit(30s), 1);
  // Compares the whole stream, so any further line on standard error fails the test; log lines are
  // looked for on standard output.
  EXPECT_EQ(program.standard_error(), "Error: no routers available\n");
  const std::string out = program.standard_output();
  EXPECT_NE(out.find("ERROR korvalen: failed to reseed and no routers available error=failed to reseed server"),
            std::string::npos)
      << out;
}

// Stored files that hold no usable router info do not count: 30 of them under a threshold of 25
// still reseed.
TEST_F(ProgramTest, UnparseableStoredFilesDoNotKeepTheRouterFromReseeding) {
  HttpsTestServer server(*ca_, [](const std::string&) { return TestResponse{404, "gone"}; });
  const fs::path base = prepared_base(true);
  // The names begin with A after routerInfo-, so they belong in rA, where the program would store
  // such files itself.
  fs::create_directories(base / "netDb" / "rA");
  for (int i = 0; i < 30; ++i) std::ofstream(base / "netDb" / "rA" / ("routerInfo-A" + std::to_string(i) + ".dat")) << "junk";
  ProgramRunner program(KORVALEN_HOOKED_PROGRAM, {"--base-path", base.string(), "--reseed-hosts", server.base_url()},
                        hooked_environment());
  // The server answers 404, so the attempted reseed brings nothing and the run ends with status 1.
  EXPECT_EQ(program.wait_exit(30s), 1);
  EXPECT_NE(program.standard_output().find("INFO korvalen: reseed router num_routers=0 forced_reseed=false"),
            std::string::npos)
      << program.standard_output();
  EXPECT_EQ(program.standard_error(), "Error: no routers available\n");
}

TEST_F(ProgramTest, CtrlCEndsAStalledReseed) {
  HttpsTestServer server(*ca_, [](const std::string&) {
    return TestResponse{200, "", true, std::nullopt, TestResponse::Stall::BeforeResponse};
  });
  const fs::path base = prepared_base(true);
  ProgramRunner program(KORVALEN_HOOKED_PROGRAM, {"--base-path", base.string(), "--reseed-hosts", server.base_url()},
                        hooked_environment());
  ASSERT_TRUE(program.wait_for_output("reseed router", 20s)) << program.standard_output();
  // The log line shows that the reseed has begun, not that its request is waiting on the server.
  // The pause gives it time to get there, so that the signal meets a stalled request.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(10s), 0);
  // The limit is shorter than the 10 seconds given to wait_exit(), so an exit after, say, 7
  // seconds still returns its status and fails here as too slow.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(program.standard_output().find("korvalen shut down"), std::string::npos) << program.standard_output();
  EXPECT_EQ(program.standard_error(), "");
}

TEST_F(ProgramTest, CtrlCShutsTheRouterDownAndTheIdentityOutlivesIt) {
  // Made once, outside the loop, so the second run finds the keys that the first one stored.
  const fs::path base = prepared_base(false);
  std::vector<std::string> router_ids;
  for (int interrupts : {1, 2}) {
    ProgramRunner program(KORVALEN_PROGRAM, {"--base-path", base.string()}, plain_environment());
    ASSERT_TRUE(program.wait_for_output("starting korvalen", 20s)) << program.standard_output();
    // Two signals sent back to back may arrive as one, because a pending standard signal is not
    // queued. The checks for the second run therefore hold either way, and the absence of
    // "shutting down router" is demanded only after a single interrupt.
    for (int i = 0; i < interrupts; ++i) program.send_signal(SIGINT);
    EXPECT_EQ(program.wait_exit(20s), 0) << program.standard_output();

    const std::string out = program.standard_output();
    const auto graceful = out.find("INFO korvalen::router: starting graceful shutdown");
    const auto shut_down = out.find("INFO korvalen: korvalen shut down");
    ASSERT_NE(graceful, std::string::npos) << out;
    ASSERT_NE(shut_down, std::string::npos) << out;
    EXPECT_LT(graceful, shut_down);
    // The router's tasks end with the process, not one by one after the router has gone: no
    // tunnel pool finds its owner gone, nothing fails.
    EXPECT_EQ(out.find("failed to sent shutdown confirmation to tunnel pool owner"), std::string::npos) << out;
    EXPECT_EQ(out.find(" ERROR "), std::string::npos) << out;
    EXPECT_EQ(program.standard_error(), "");
    if (interrupts == 1) {
      EXPECT_EQ(out.find("shutting down router"), std::string::npos) << out;
    }
    const auto id_at = out.find("local_router_id=");
    ASSERT_NE(id_at, std::string::npos);
    // Takes the text from the key up to the next space, so "local_router_id=abc " gives
    // "local_router_id=abc". At the end of the output find returns npos, and substr then stops at
    // the last character.
    router_ids.push_back(out.substr(id_at, out.find(' ', id_at) - id_at));

    // router.info is written at every start and holds the router's own signed router info.
    EXPECT_TRUE(korvalen_core::primitives::RouterInfo::parse(read_file(base / "router.info")).has_value());
  }
  // Both entries exist here: a failed ASSERT inside the loop would have left the test before this
  // line.
  EXPECT_EQ(router_ids[0], router_ids[1]) << "the second start must keep the stored keys";
}

// With the SAM bridge running, the tunnels start after the router and are no longer named as
// unavailable. The bridge refuses every client here: the client tunnel manager ends with its
// error, and a key file that holds no key is left as it is.
TEST_F(ProgramTest, TunnelsStartOnTheRoutersSamBridgeAndABadKeyFileIsLeftAlone) {
  const fs::path base = prepared_base(false);
  std::ofstream(base / "broken.dat") << "not a key\nSESSION CREATE";
  // Appending works because each piece opens its own table, so the keys do not fall into the
  // [transit] table that prepared_base() wrote last. Port 0 leaves the choice of the bridge's
  // ports to the system.
  std::ofstream(base / "router.toml", std::ios::app)
      << "\n[sam]\ntcp_port = 0\nudp_port = 0\n"
         "\n[[client-tunnels]]\nname = \"echo\"\nport = 0\ndestination = \"echo.i2p\"\n"
         "\n[[server-tunnels]]\nname = \"broken\"\nport = 1\ndestination_path = \"broken.dat\"\n";
  ProgramRunner program(KORVALEN_PROGRAM, {"--base-path", base.string()}, plain_environment());
  // The client manager's session waits on the bridge for tunnels this lone router cannot build.
  ASSERT_TRUE(program.wait_for_output("starting client tunnel manager", 20s)) << program.standard_output();
  // The two messages may come in either order, since wait_for_output() searches all the output
  // collected so far.
  ASSERT_TRUE(program.wait_for_output("failed to load or create destination for server tunnel", 20s))
      << program.standard_output();
  const std::string out = program.standard_output();
  // A missing "starting sam server" fails as well: find then returns npos, the largest value,
  // which is not less than any position.
  EXPECT_LT(out.find("starting sam server"), out.find("starting client tunnel manager")) << out;
  EXPECT_NE(out.find("WARN korvalen::server-tunnel: invalid destination key file"), std::string::npos) << out;
  EXPECT_EQ(out.find("configured front ends are not available"), std::string::npos) << out;
  std::ifstream in(base / "broken.dat");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a key\nSESSION CREATE");
  program.send_signal(SIGINT);
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.standard_output();
}

TEST_F(ProgramTest, UnreadableConfigurationEndsNamingTheFileAndTheReason) {
  const fs::path base = home_ / "base";
  fs::create_directories(base);
  // The header lacks its closing bracket. The characters [ntcp2 fill columns 1 to 6, so the parser
  // meets the line break at column 7, the position expected in the message below.
  std::ofstream(base / "router.toml") << "[ntcp2\nport = \"nope\"\n";
  ProgramRunner program(KORVALEN_PROGRAM, {"--base-path", base.string()}, plain_environment());
  EXPECT_EQ(program.wait_exit(20s), 1);
  EXPECT_EQ(program.standard_error(), "Error: invalid configuration file " + (base / "router.toml").string() +
                                          "\n\nCaused by:\n    Error while parsing table header: expected ']', saw "
                                          "'\\n' at line 1 column 7\n");
  EXPECT_NE(program.standard_output().find(
                "WARN korvalen: invalid router config, pass `--overwrite-config` to create new config error=InvalidData"),
            std::string::npos)
      << program.standard_output();
}

TEST_F(ProgramTest, RouterWithoutTransportEndsWithTheCoresError) {
  const fs::path base = home_ / "base";
  fs::create_directories(base);
  // Valid TOML, but without the [ntcp2] table that prepared_base() writes, which leaves the router
  // no transport to start.
  std::ofstream(base / "router.toml") << "[transit]\nmax_tunnels = 10\n";
  ProgramRunner program(KORVALEN_PROGRAM, {"--base-path", base.string()}, plain_environment());
  EXPECT_EQ(program.wait_exit(20s), 1);
  EXPECT_EQ(program.standard_error(), "Error: no transport\n");
  EXPECT_NE(program.standard_output().find("cannot start router, no active transport protocol"), std::string::npos);
  // A successful start writes router.info, so its absence shows that the run failed before that
  // point.
  EXPECT_FALSE(fs::exists(base / "router.info"));
}

}  // namespace

// With a SAM bridge configured the proxy and the address book's download start; while the bridge
// holds the proxy's session the download waits for the proxy, and the router runs on.
TEST_F(ProgramTest, ProxyWaitingForItsSessionLeavesTheRouterRunning) {
  const fs::path base = prepared_base(false);
  std::ofstream(base / "router.toml", std::ios::app)
      << "\n[sam]\ntcp_port = 0\nudp_port = 0\nhost = \"127.0.0.1\"\n"
         "\n[http-proxy]\nhost = \"127.0.0.1\"\nport = 0\n"
         "\n[address-book]\ndefault = \"http://hosts.i2p/hosts.txt\"\n";
  ProgramRunner program(KORVALEN_PROGRAM, {"--base-path", base.string()}, plain_environment());
  // A lone router builds no tunnels, so the bridge holds the proxy's session unanswered.
  ASSERT_TRUE(program.wait_for_output("start constructing new session session_id=http-proxy", 20s))
      << program.standard_output();
  // A snapshot of a program still running: the checks for absent text cover only what had been
  // logged by this moment.
  const std::string out = program.standard_output();
  EXPECT_NE(out.find("starting http proxy"), std::string::npos) << out;
  EXPECT_EQ(out.find("hosts.txt downloaded"), std::string::npos) << out;
  EXPECT_EQ(out.find("were not started"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(base / "addressbook" / "addresses"));
  program.send_signal(SIGINT);
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.standard_output();
}

// A scrape right after start lists every tunnel metric with its help text, the histograms with
// their buckets at zero, before anything has been recorded.
TEST_F(ProgramTest, MetricsPortListsEveryTunnelMetricFromTheStart) {
  const fs::path base = prepared_base(false);
  std::ofstream(base / "router.toml", std::ios::app) << "\n[metrics]\nport = 0\n";
  ProgramRunner program(KORVALEN_PROGRAM, {"--base-path", base.string()}, plain_environment());
  ASSERT_TRUE(program.wait_for_output("starting prometheus server", 20s)) << program.standard_output();
  const std::string out = program.standard_output();
  const auto started = out.find("starting prometheus server");
  ASSERT_NE(started, std::string::npos) << out;
  const auto colon = out.find(':', out.find("address=127.0.0.1", started));
  ASSERT_NE(colon, std::string::npos) << out;
  const auto port = static_cast<std::uint16_t>(std::stoul(out.substr(colon + 1)));

  const std::string response = http_get(port, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix.
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  std::vector<korvalen_base::metrics::MetricType> tunnel_metrics;
  // Names, help texts and kinds are taken from the core's own registration, so the loop follows
  // the metrics as they are defined there.
  korvalen_core::tunnel::register_tunnel_metrics(tunnel_metrics);
  // Adding or removing a tunnel metric means changing this count; it also keeps the loop from
  // passing on an empty list.
  ASSERT_EQ(tunnel_metrics.size(), 19u);
  for (const auto& metric : tunnel_metrics) {
    const std::string name(metric.name());
    EXPECT_NE(response.find("# HELP " + name + " " + std::string(metric.description()) + "\n"), std::string::npos)
        << name << "\n" << response;
    const bool histogram = std::holds_alternative<korvalen_base::metrics::MetricType::Histogram>(metric.value());
    // A histogram has no sample under its bare name, so its _count series is checked instead. The
    // leading line break ties the name to the start of a line, where it cannot match the tail of a
    // longer name.
    EXPECT_NE(response.find("\n" + name + (histogram ? "_count 0\n" : " 0\n")), std::string::npos) << name;
  }
  // The doubled suffix is intended: this metric's own name ends in _bucket, and the Prometheus
  // text format adds another _bucket for each histogram bucket. The next metric's name has no such
  // ending, so its suffix appears once.
  EXPECT_NE(response.find("tunnel_test_durations_bucket_bucket{le=\"1000\"} 0\n"), std::string::npos) << response;
  EXPECT_NE(response.find("tunnel_num_fragments_bucket{le=\"50\"} 0\n"), std::string::npos) << response;

  program.send_signal(SIGINT);
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(20s), 0) << program.standard_output();
}
