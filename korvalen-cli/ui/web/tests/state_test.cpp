// The console's state: what the router's events make of it and the status message it gives,
// checked against nlohmann-json's own serializer of an object built from the same values.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvalen-cli/ui/web/command.hpp"
#include "korvalen-cli/ui/web/state.hpp"
#include "korvalen-cli/ui/web/upgrade_check.hpp"

namespace {

using namespace korvalen_cli::ui::web;
using korvalen_base::task::Unit;
using korvalen_core::events::RouterEvent;
using namespace std::chrono_literals;
using Clock = RouterUiState::Clock;

// Each counter gets its own offset from base, so a message that shows one counter in another's
// place has the wrong number.
RouterEvent snapshot(std::uint64_t base, std::vector<std::string> clients,
                     std::vector<std::pair<std::string, std::string>> servers) {
  RouterEvent::Status s;
  s.bandwidth = base;
  s.num_routers = base + 1;
  s.num_transit_tunnels = base + 2;
  s.num_tunnel_build_failures = base + 3;
  s.num_tunnels_built = base + 4;
  s.transit_bandwidth = base + 5;
  s.client_destinations = std::move(clients);
  s.server_destinations = std::move(servers);
  return RouterEvent{std::move(s)};
}

// start and channel must stay declared before state, whose initializer uses both. Tests pass times
// relative to start instead of sleeping, so the elapsed times are exact.
struct Fixture {
  Clock::time_point start = Clock::now();
  std::pair<korvalen_base::task::Sender<Unit>, korvalen_base::task::Receiver<Unit>> channel =
      korvalen_base::task::channel<Unit>(1);
  RouterUiState state{start, 1s, channel.first};

  // parse throws on malformed JSON, so every test that calls this also checks that the message is
  // well formed.
  nlohmann::json message(Clock::duration after) const { return nlohmann::json::parse(state.status_message(start + after)); }
};

TEST(WebConsoleState, CountersReplacedListsAppendedShutdownNotedOnce) {
  Fixture f;
  f.state.apply(snapshot(1'000, {"a", "b"}, {{"web", "x1"}}), f.start);
  f.state.apply(snapshot(3'000'000, {"c", "a"}, {{"irc", "x2"}}), f.start);
  // This is a different event from GracefulShutdown and must leave the status at "Active".
  f.state.apply(RouterEvent{RouterEvent::ShuttingDown{}}, f.start);

  // Two seconds after start the rate is 3000000 / 2, or 1.50 MB/s. The counters come from the
  // second snapshot alone, while the lists hold both, with the repeated "a" kept.
  auto m = f.message(2s);
  EXPECT_EQ(m["bandwidth"], "Total bandwidth: 3.00 MB (1.50 MB/s)");
  EXPECT_EQ(m["num_routers"], "Number of connected routers: 3000001");
  EXPECT_EQ(m["num_transit_tunnels"], "Transit tunnels: 3000002");
  EXPECT_EQ(m["tunnel_build_ratio"], "Tunnel build success rate: 50%");
  EXPECT_EQ(m["transit_bandwidth"], "Transit bandwidth: 3.00 MB (1.50 MB/s)");
  EXPECT_EQ(m["client_destinations"], nlohmann::json({"a", "b", "c", "a"}));
  EXPECT_EQ(m["server_destinations"].dump(), R"([["web","x1"],["irc","x2"]])");
  EXPECT_EQ(m["status"], "Status: Active");
  EXPECT_EQ(m["uptime"], "Uptime: 0 h 0 min 2 s");

  f.state.apply(RouterEvent{RouterEvent::GracefulShutdown{}}, f.start + 10s);
  // The second event must not move the start. At 549.2 s the first one, at 10 s, leaves 600 -
  // 539.2 = 60.8 s, shown as "60 s"; counted from the second, about 150 s would be left.
  f.state.apply(RouterEvent{RouterEvent::GracefulShutdown{}}, f.start + 100s);
  EXPECT_EQ(f.message(10s + 400ms)["status"], "Status: Shutting down (9 m 59 s)");
  EXPECT_EQ(f.message(549'200ms)["status"], "Status: Shutting down (60 s)");
  EXPECT_EQ(f.message(610s)["status"], "Status: Shutting down now");
}

// Three batches of 500 make 1500 entries, of which the last 1024 stay: 1500 - 1024 = 476, so
// numbers 476 to 1499 remain. The bound is first passed inside the third batch, so trimming has to
// work in the middle of an event.
TEST(WebConsoleState, DestinationListsKeepTheLatestEntries) {
  Fixture f;
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<std::string> clients;
    std::vector<std::pair<std::string, std::string>> servers;
    for (int i = 0; i < 500; ++i) {
      clients.push_back("c" + std::to_string(batch * 500 + i));
      servers.emplace_back("s" + std::to_string(batch * 500 + i), "addr");
    }
    f.state.apply(snapshot(0, std::move(clients), std::move(servers)), f.start);
  }
  EXPECT_EQ(f.state.num_client_destinations(), kMaxListedDestinations);
  EXPECT_EQ(f.state.num_server_destinations(), kMaxListedDestinations);
  const auto m = f.message(1s);
  ASSERT_EQ(m["client_destinations"].size(), 1024u);
  EXPECT_EQ(m["client_destinations"].front(), "c476");
  EXPECT_EQ(m["client_destinations"].back(), "c1499");
  EXPECT_EQ(m["server_destinations"].front()[0], "s476");
  EXPECT_EQ(m["server_destinations"].back()[0], "s1499");
}

// Compares raw text rather than parsed values, so key order, spacing and the choice of escapes all
// count. The model can be filled in any order because nlohmann::json sorts its keys, and dump()
// without arguments adds no whitespace.
TEST(WebConsoleState, MessageIsWhatACompactSortedSerializerWrites) {
  Fixture f;
  // The entry with an embedded NUL is built with an explicit length, since a plain C string would
  // end at that byte.
  const std::vector<std::string> names = {"plain", "quote\"back\\slash", "tab\tnew\nline\rcr\bbs\fff",
                                          std::string("nul\0x\x1f\x7f", 8), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                          "</script><img src=x onerror=alert(1)>", ""};
  std::vector<std::pair<std::string, std::string>> servers;
  for (const auto& n : names) servers.emplace_back(n, "b32" + n);
  f.state.apply(snapshot(12'345'678, names, servers), f.start);

  nlohmann::json model = nlohmann::json::object();
  model["uptime"] = "Uptime: 1 h 2 min 5 s";
  model["status"] = "Status: Active";
  // 12345678 bytes round to 12.35 MB, and over 3725 s they make about 3314 B/s, or 3.31 KB/s. The
  // transit counter is only 5 bytes higher and rounds to the same texts.
  model["bandwidth"] = "Total bandwidth: 12.35 MB (3.31 KB/s)";
  model["transit_bandwidth"] = "Transit bandwidth: 12.35 MB (3.31 KB/s)";
  model["num_routers"] = "Number of connected routers: 12345679";
  model["num_transit_tunnels"] = "Transit tunnels: 12345680";
  // Successes are one more than failures, just over half, which is cut to 50.
  model["tunnel_build_ratio"] = "Tunnel build success rate: 50%";
  model["client_destinations"] = names;
  model["server_destinations"] = nlohmann::json::array();
  for (const auto& [n, a] : servers) model["server_destinations"].push_back({n, a});
  EXPECT_EQ(f.state.status_message(f.start + 3725s), model.dump());
}

TEST(WebConsoleState, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  Fixture f;
  // The literal is split before "b" because a hex escape would otherwise take that letter as
  // another digit.
  f.state.apply(snapshot(0, {"a\xff" "b", "\xc3", "\xed\xa0\x80", "\xe2\x82"}, {}), f.start);
  const std::string text = f.state.status_message(f.start);
  const auto m = nlohmann::json::parse(text);  // throws on invalid UTF-8
  // One replacement character stands for each bad byte, not for each broken sequence: the three
  // bytes of an encoded surrogate give three, and a three-byte character cut after two gives two.
  EXPECT_EQ(m["client_destinations"],
            nlohmann::json({"a\xef\xbf\xbd" "b", "\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
                            "\xef\xbf\xbd\xef\xbf\xbd"}));
}

// The channel holds one request, so a second offer fails until the receiver takes the first, and
// after that an offer succeeds again.
TEST(WebConsoleState, GracefulOffersShareOneSlot) {
  Fixture f;
  EXPECT_TRUE(f.state.offer_graceful_shutdown());
  EXPECT_FALSE(f.state.offer_graceful_shutdown());
  EXPECT_TRUE(f.channel.second.try_recv().ok());
  EXPECT_TRUE(f.state.offer_graceful_shutdown());
}

TEST(WebConsoleCommand, MessagesAndWhatTheyAsk) {
  struct Case {
    std::string payload;
    Command command;
  };
  // A payload counts as a command only if it is a JSON object whose type is the string "command";
  // anything else is Ignored, including text that does not parse. Key order and extra members make
  // no difference. An unrecognized action string is carried along in UnknownCommand, while an
  // action that is absent or not a string gives nullopt.
  const Case cases[] = {
      {R"({"type":"command","action":"graceful_shutdown"})", GracefulShutdown{}},
      {R"({"action":"forceful_shutdown","type":"command","extra":[1,2]})", ForcefulShutdown{}},
      {R"({"type":"command","action":"x"})", UnknownCommand{"x"}},
      {R"({"type":"command","action":5})", UnknownCommand{std::nullopt}},
      {R"({"type":"command"})", UnknownCommand{std::nullopt}},
      {R"({"type":"x","action":"graceful_shutdown"})", Ignored{}},
      {R"({"action":"graceful_shutdown"})", Ignored{}},
      {R"({"type":1,"action":"graceful_shutdown"})", Ignored{}},
      {R"(["type","command"])", Ignored{}},
      {"not json", Ignored{}},
      {"", Ignored{}},
      {"{\"type\":\"command\",\"action\":\"x\xff\"}", Ignored{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_command(c.payload), c.command) << c.payload;
  EXPECT_EQ(optional_text(std::string("x")), "Some(\"x\")");
  // Quotes, backslashes and newlines come out escaped, so the text stays on one line.
  EXPECT_EQ(optional_text(std::string("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
  EXPECT_EQ(optional_text(std::nullopt), "None");
}

TEST(WebConsoleUpgrade, OnlyTheConsolesOwnAddressAndOrigin) {
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:7657", std::nullopt, true},
      {"localhost:7657", std::nullopt, true},
      {"127.0.0.1:7657", "http://127.0.0.1:7657", true},
      {"localhost:7657", "http://localhost:7657", true},
      {"127.0.0.1:7657", "http://localhost:7657", true},
      {"evil.example:7657", std::nullopt, false},
      {"evil.example:7657", "http://127.0.0.1:7657", false},
      {"127.0.0.1:7657", "http://evil.example", false},
      {"127.0.0.1:7657", "http://127.0.0.2:8000", false},
      {"127.0.0.1:7657", "null", false},
      {"127.0.0.1:7657", "https://127.0.0.1:7657", false},
      {"127.0.0.1:7657", "http://127.0.0.1:76570", false},
      {"127.0.0.1:7658", std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {":7657", std::nullopt, false},
      {"x127.0.0.1:7657", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> origin;
    // The view points into the table's own string, which outlives the call.
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(upgrade_allowed(c.host, origin, 7657), c.allowed) << c.host << " " << c.origin.value_or("-");
  }
}

}  // namespace
