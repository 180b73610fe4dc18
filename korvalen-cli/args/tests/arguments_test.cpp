/*
 * Tests the option definition, parsing and exit texts, both in process and through a separate
 * probe program. Most tests pass words through small helpers that add a program path and then
 * insist on one outcome, either a filled record or an exit. Accepted lines are compared field by
 * field, rejections by their complete error text, and help by fragments and option order. The last
 * test runs the probe through the shell to see real exit statuses and output.
 */
#include "korvalen-cli/args/arguments.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace korvalen_cli::args {
namespace {

// The parser skips the first word and takes the program name from it, so a path is put in front;
// its last part is the name expected in the usage lines.
ParseOutcome run(std::vector<std::string_view> words) {
  words.insert(words.begin(), "/usr/local/bin/korvalen-cli");
  return Arguments::parse(words);
}

// ADD_FAILURE records the failure without ending the test, so an empty record is returned and the
// caller's own checks still run.
Arguments accepted(std::vector<std::string_view> words) {
  auto outcome = run(words);
  if (auto* exit = std::get_if<CommandLineExit>(&outcome)) {
    ADD_FAILURE() << "rejected: " << exit->err << exit->out;
    return {};
  }
  return std::get<Arguments>(std::move(outcome));
}

// The counterpart for lines that must end in an exit. An unexpected success yields a default exit
// after the failure is recorded.
CommandLineExit exited(std::vector<std::string_view> words) {
  auto outcome = run(words);
  if (auto* exit = std::get_if<CommandLineExit>(&outcome)) return *exit;
  ADD_FAILURE() << "accepted";
  return {};
}

// Checks that groups and options refer to each other consistently: each member id must resolve to
// an option naming that same group. The 22 memberships leave 7 of the 29 options outside the
// member lists.
TEST(Arguments, DefinitionHasTwentyNineOptionsInEightGroups) {
  const auto& d = Arguments::define();
  EXPECT_EQ(d.options.size(), 29u);
  ASSERT_EQ(d.groups.size(), 8u);
  EXPECT_EQ(d.groups[0].name, "Arguments");
  EXPECT_TRUE(d.groups[0].members.empty());
  std::size_t grouped = 0;
  for (const auto& group : d.groups) {
    for (auto member : group.members) {
      const auto* option = d.find_id(member);
      // This has to be an ASSERT, since the next line dereferences the pointer.
      ASSERT_NE(option, nullptr) << member;
      EXPECT_EQ(option->group, group.name);
      ++grouped;
    }
  }
  EXPECT_EQ(grouped, 22u);
}

TEST(Arguments, NoOptionsLeavesEverythingAbsent) {
  const Arguments a = accepted({});
  // An optional tests true whenever it holds something, so even a stored 0 or empty text would
  // fail here. Absence must stay visible, because the configuration step overrides only what was
  // given.
  EXPECT_FALSE(a.base_path || a.log || a.caps || a.net_id);
  EXPECT_FALSE(a.floodfill || a.allow_local || a.overwrite_config);
  EXPECT_FALSE(a.reseed_options.reseed_hosts.has_value());
  EXPECT_FALSE(a.reseed_options.force_reseed || a.reseed_options.disable_reseed);
  EXPECT_FALSE(a.router_ui_options.theme || a.router_ui_options.refresh_interval);
  EXPECT_FALSE(a.metrics_options.metrics_server_port || a.http_proxy_options.http_proxy_port);
}

// Uses both "--name value" and "--name=value" and includes the edges of the ranges: 0 for the net
// id, 0 and 65535 for ports, and the largest 64-bit threshold.
TEST(Arguments, EveryOptionFillsItsField) {
  const Arguments a = accepted({"-b", "/tmp/base", "--log=korvalen=debug", "--floodfill", "--allow-local",
                                "--caps", "XfR", "--net-id", "0", "--overwrite-config",
                                "--exploratory-inbound-len", "+3", "--exploratory-inbound-count", "4",
                                "--exploratory-outbound-len", "5", "--exploratory-outbound-count=6",
                                "--insecure-tunnels", "--reseed-hosts", "a,b", "--reseed-hosts", "c",
                                "--disable-reseed", "--reseed-threshold", "18446744073709551615", "--force-reseed",
                                "--metrics-server-port", "9100", "--disable-metrics", "--http-proxy-port", "0",
                                "--http-proxy-host", "0.0.0.0", "--max-transit-tunnels", "7",
                                "--disable-transit-tunnels", "--disable-upnp", "--disable-nat-pmp",
                                "--upnp-name", "", "--disable-ui", "--refresh-interval", "0", "--theme", "dark",
                                "--web-ui-port", "65535"});
  EXPECT_EQ(a.base_path, std::filesystem::path("/tmp/base"));
  // Only the first '=' separates name from value, so the second remains in the filter text.
  EXPECT_EQ(a.log, "korvalen=debug");
  EXPECT_TRUE(a.floodfill && a.allow_local && a.overwrite_config);
  EXPECT_EQ(a.caps, "XfR");
  // An empty optional does not equal 0, so this also proves that the option was recorded.
  EXPECT_EQ(a.net_id, 0);
  EXPECT_EQ(a.tunnel_options.exploratory_inbound_len, 3u);
  EXPECT_EQ(a.tunnel_options.exploratory_inbound_count, 4u);
  EXPECT_EQ(a.tunnel_options.exploratory_outbound_len, 5u);
  EXPECT_EQ(a.tunnel_options.exploratory_outbound_count, 6u);
  EXPECT_TRUE(a.tunnel_options.insecure_tunnels);
  // "a,b" and the later "c" come from two uses of the option, joined in the order given.
  EXPECT_EQ(a.reseed_options.reseed_hosts, (std::vector<std::string>{"a", "b", "c"}));
  // The two opposite reseed flags are accepted together; parsing does not check options against
  // each other.
  EXPECT_TRUE(a.reseed_options.disable_reseed && a.reseed_options.force_reseed);
  EXPECT_EQ(a.reseed_options.reseed_threshold, 18446744073709551615u);
  EXPECT_EQ(a.metrics_options.metrics_server_port, 9100);
  EXPECT_TRUE(a.metrics_options.disable_metrics);
  EXPECT_EQ(a.http_proxy_options.http_proxy_port, 0);
  EXPECT_EQ(a.http_proxy_options.http_proxy_host, "0.0.0.0");
  EXPECT_EQ(a.transit_options.max_transit_tunnels, 7u);
  EXPECT_TRUE(a.transit_options.disable_transit_tunnels);
  EXPECT_TRUE(a.port_forwarding_options.disable_upnp && a.port_forwarding_options.disable_nat_pmp);
  // An empty word is a valid separate value, because only words longer than one character can look
  // like options.
  EXPECT_EQ(a.port_forwarding_options.upnp_name, "");
  EXPECT_TRUE(a.router_ui_options.disable_ui);
  EXPECT_EQ(a.router_ui_options.refresh_interval, 0u);
  EXPECT_EQ(a.router_ui_options.theme, Theme::Dark);
  EXPECT_EQ(a.router_ui_options.web_ui_port, 65535);
}

TEST(Arguments, ShortAndListForms) {
  const Arguments a = accepted({"-l=korvalen::sam", "-b/srv/k", "--reseed-hosts", "a,,b", "x,", "--floodfill"});
  EXPECT_EQ(a.log, "korvalen::sam");
  EXPECT_EQ(a.base_path, std::filesystem::path("/srv/k"));
  // "x," is a separate word yet belongs to the list, and its trailing comma adds the last empty
  // entry. The list stops at --floodfill, which is then parsed as usual.
  EXPECT_EQ(a.reseed_options.reseed_hosts, (std::vector<std::string>{"a", "", "b", "x", ""}));
  EXPECT_TRUE(a.floodfill);
  EXPECT_EQ(accepted({"--theme", "light"}).router_ui_options.theme, Theme::Light);
  // A leading plus is allowed, and 255 is the highest net id accepted.
  EXPECT_EQ(accepted({"--net-id", "+255"}).net_id, 255);
}

TEST(Arguments, RejectionsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string_view> words;
    std::string reason;
  };
  // The two threshold cases with -1 show why the form matters. Attached with '=', the text reaches
  // the number check and fails on the minus sign; as a separate word it looks like an option, so
  // the value counts as missing. For the net id, an attached -1 parses as a signed number and
  // fails on range.
  const std::vector<Case> cases = {
      {{"--net-id", "256"}, "invalid value '256' for '--net-id <NET_ID>': 256 is not in 0..=255"},
      {{"--net-id=-1"}, "invalid value '-1' for '--net-id <NET_ID>': -1 is not in 0..=255"},
      {{"--web-ui-port", "65536"}, "invalid value '65536' for '--web-ui-port <PORT>': 65536 is not in 0..=65535"},
      {{"--reseed-threshold=-1"},
       "invalid value '-1' for '--reseed-threshold <RESEED_THRESHOLD>': invalid digit found in string"},
      {{"--reseed-threshold", "-1"}, "a value is required for '--reseed-threshold <RESEED_THRESHOLD>' but none was supplied"},
      {{"--refresh-interval="}, "invalid value '' for '--refresh-interval <REFRESH_INTERVAL>': cannot parse integer from empty string"},
      {{"--max-transit-tunnels", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--max-transit-tunnels <MAX_TUNNELS>': number too large to fit in target type"},
      {{"--exploratory-inbound-len", "3x"},
       "invalid value '3x' for '--exploratory-inbound-len <NUM>': invalid digit found in string"},
      {{"--theme", "Dark"}, "invalid value 'Dark' for '--theme <THEME>'\n  [possible values: light, dark]"},
      {{"--floodfill", "--floodfill"}, "the argument '--floodfill' cannot be used multiple times"},
      {{"--caps", "a", "--caps", "b"}, "the argument '--caps <CAPS>' cannot be used multiple times"},
      {{"--floodfill=yes"}, "unexpected value 'yes' for '--floodfill' found; no more were expected"},
      {{"--unknown"}, "unexpected argument '--unknown' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"stray"}, "unexpected argument 'stray' found"},
      {{"--log"}, "a value is required for '--log <LOG>' but none was supplied"},
  };
  for (const auto& c : cases) {
    const auto exit = exited(c.words);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    // The whole text is compared, so a change to the shared usage or hint lines breaks every case
    // at once.
    EXPECT_EQ(exit.err, "error: " + c.reason + "\n\nUsage: korvalen-cli [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

TEST(Arguments, VersionAndHelp) {
  for (auto word : {"--version", "-V"}) {
    const auto exit = exited({word});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "korvalen-cli 0.2.0\n");
    EXPECT_TRUE(exit.err.empty());
  }

  const auto short_help = exited({"-h"});
  EXPECT_EQ(short_help.status, 0);
  const std::string& s = short_help.out;
  EXPECT_TRUE(s.starts_with("An implementation of the I2P protocol stack\n\nUsage: korvalen-cli [OPTIONS]\n"));
  EXPECT_NE(s.find("  -b, --base-path <PATH>"), std::string::npos);
  EXPECT_NE(s.find("Base path where all i2p-related files are stored\n"), std::string::npos);
  // The second paragraph belongs to the long form and must not leak into the short one.
  EXPECT_EQ(s.find("Defaults to $HOME/.korvalen/"), std::string::npos);
  EXPECT_NE(s.find("      --reseed-hosts <HOST>..."), std::string::npos);
  // Short help puts the possible values on the same line as the help; the long form checked below
  // gives them a paragraph of their own.
  EXPECT_NE(s.find("Router UI theme [possible values: light, dark]\n"), std::string::npos);
  EXPECT_NE(s.find("HTTP proxy port\n"), std::string::npos);

  const auto long_help = exited({"--help"});
  EXPECT_EQ(long_help.status, 0);
  const std::string& l = long_help.out;
  EXPECT_NE(l.find("          Base path where all i2p-related files are stored\n\n"
                   "          Defaults to $HOME/.korvalen/ and if it doesn't exist, new directory is created\n"),
            std::string::npos);
  // The full stop after "port" appears only here, which shows that this option's long help is a
  // text of its own and not the short line repeated.
  EXPECT_NE(l.find("          HTTP proxy port.\n\n          Defaults to 4444\n"), std::string::npos);
  EXPECT_NE(l.find("          Router UI port.\n\n          Has an effect only if web UI was enabled during compilation.\n"),
            std::string::npos);
  EXPECT_NE(l.find("          Unit is seconds and must be at least 1\n"), std::string::npos);
  EXPECT_NE(l.find("          Example: --reseed-hosts https://"), std::string::npos);
  EXPECT_NE(l.find("          Router UI theme\n\n          [possible values: light, dark]\n"), std::string::npos);

  // Options appear in definition order in both forms.
  for (const std::string* text : {&s, &l}) {
    // Each name must first appear after the previous one. The search takes the first mention
    // anywhere, so naming a later option in an earlier option's help text can upset this check.
    std::size_t last = 0;
    for (const auto& option : Arguments::define().options) {
      const auto at = text->find("--" + std::string(option.long_name));
      ASSERT_NE(at, std::string::npos) << option.long_name;
      EXPECT_GT(at, last) << option.long_name;
      last = at;
    }
  }
}

struct ProcessResult {
  // Stays -1 if the probe cannot be started, and is also -1 if it did not exit normally, so it
  // never matches an expected status of 0 or 2.
  int status = -1;
  std::string out;
};

// The shell splits the argument string, so quoting rules apply to it. Standard error is merged
// into the output, which lets one string hold error texts too.
ProcessResult run_probe(const std::string& arguments) {
  const std::string command = std::string(KORVALEN_ARGS_PROBE) + " " + arguments + " 2>&1";
  ProcessResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 512> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  // pclose returns a wait status, not the exit code, so it has to be decoded first.
  const int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

TEST(Arguments, ProcessExitStatuses) {
  const auto ok = run_probe("--floodfill --net-id 7 --reseed-hosts a,b c");
  EXPECT_EQ(ok.status, 0);
  // "a,b" and the separate word "c" make three hosts.
  EXPECT_EQ(ok.out, "floodfill=1 net_id=7 hosts=3\n");

  const auto version = run_probe("--version");
  EXPECT_EQ(version.status, 0);
  // The exact match also shows that the probe ended inside from_parsed, before printing its own
  // line of fields.
  EXPECT_EQ(version.out, "korvalen-cli 0.2.0\n");

  const auto help = run_probe("-h");
  EXPECT_EQ(help.status, 0);
  // The usage line follows the name of the running program, here the probe.
  EXPECT_NE(help.out.find("Usage: korvalen_cli_args_probe [OPTIONS]"), std::string::npos);

  const auto rejected = run_probe("--net-id 256");
  EXPECT_EQ(rejected.status, 2);
  EXPECT_TRUE(rejected.out.starts_with("error: invalid value '256' for '--net-id <NET_ID>'"));
}

}  // namespace
}  // namespace korvalen_cli::args
