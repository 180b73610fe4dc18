/*
 * Runs Config::parse and the stored-file loaders against a real directory tree and checks both the
 * resulting Config and what is left on disk. The fixture points HOME at a fresh temporary
 * directory, so a start without --base-path works in `.korvalen` below it. Most tests call
 * parse_ok() once to let a first run build the tree and the keys, then damage or replace files and
 * parse again; the order matters, because a first run writes the default record and ignores the
 * options. Log lines are checked through a CaptureLogs object created before the call under test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "korvalen-cli/config/config.hpp"
#include "korvalen-cli/config/profile_toml.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_cli::config {
namespace {

namespace fs = std::filesystem;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;

// A file that cannot be opened reads as an empty string; binary mode keeps the bytes as they are
// stored.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the content of an existing file. The parent directory must exist, as a failed open is
// not reported.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The parser expects the program name as the first word, so it is put in front here. Words that
// give another outcome than Arguments are first recorded as a failure, then std::get throws.
args::Arguments arguments(std::vector<std::string_view> words) {
  words.insert(words.begin(), "korvalen-cli");
  auto outcome = args::Arguments::parse(words);
  EXPECT_TRUE(std::holds_alternative<args::Arguments>(outcome));
  return std::get<args::Arguments>(std::move(outcome));
}

// HOME belongs to the whole process, so tests of this fixture must not run side by side in threads
// of one process.
class ConfigParse : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/korvalen-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv below.
    saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    base_ = home_ / ".korvalen";
  }
  void TearDown() override {
    // A HOME that was unset is unset again and not left empty, since an empty HOME is a case of
    // its own (EmptyHomeCannotResolveTheBasePath).
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1); else ::unsetenv("HOME");
    // With an error_code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // For starts that have to succeed. On failure there is no Config to return, so the error text is
  // recorded and the whole test program ends; a test that expects a rejection calls Config::parse
  // itself.
  Config parse_ok(std::vector<std::string_view> words = {}) {
    auto config = Config::parse(arguments(std::move(words)));
    if (!config) {
      ADD_FAILURE() << config.error().display();
      std::abort();
    }
    return std::move(config).value();
  }

  fs::path home_;
  // Only a path at first: SetUp does not create the directory, so the first parse of each test
  // sees no earlier installation.
  fs::path base_;
  std::optional<std::string> saved_home_;
};

// Gives the same three options to two starts. The first must write the defaults and leave the
// options aside (floodfill off, caps "XR", metrics on); the second must keep the keys and apply
// all three.
TEST_F(ConfigParse, FirstRunCreatesTheTreeAndIgnoresOptions) {
  CaptureLogs logs;
  const Config first = parse_ok({"--floodfill", "--caps", "PfR", "--disable-metrics"});
  EXPECT_TRUE(logs.contains("korvalen starting for the first time"));
  EXPECT_EQ(first.base_path, base_);
  EXPECT_FALSE(first.floodfill);
  EXPECT_EQ(first.caps, "XR");
  EXPECT_TRUE(first.metrics.has_value());
  ASSERT_TRUE(first.ntcp2_config);
  EXPECT_EQ(first.ntcp2_config->port, 25115);
  EXPECT_TRUE(first.ntcp2_config->publish);
  EXPECT_FALSE(first.ntcp2_config->host);
  EXPECT_FALSE(first.ssu2_config);
  ASSERT_TRUE(first.i2cp_config && first.sam_config);
  EXPECT_EQ(first.i2cp_config->host, "127.0.0.1");
  EXPECT_EQ(first.sam_config->udp_port, 7655);
  EXPECT_TRUE(first.routers.empty() && first.profiles.empty() && !first.router_info);

  // Each tree has 64 sub-directories, named by the tree's letter and one more character. 'A' and
  // '~' are checked by name; '~' belongs to I2P's base64 alphabet, which has '-' and '~' where the
  // usual one has '+' and '/'.
  for (const auto& [dir, prefix] : {std::pair{"netDb", 'r'}, std::pair{"peerProfiles", 'p'}}) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(base_ / dir)) {
      EXPECT_TRUE(entry.is_directory());
      EXPECT_EQ(entry.path().filename().string().front(), prefix);
      ++count;
    }
    EXPECT_EQ(count, 64u);
    // The braces make a string of two characters, "rA". With parentheses it would be the count
    // constructor: 'r' is 114 in ASCII, giving 114 times 'A'.
    EXPECT_TRUE(fs::is_directory(base_ / dir / std::string{prefix, 'A'}));
    EXPECT_TRUE(fs::is_directory(base_ / dir / std::string{prefix, '~'}));
  }
  // The sizes follow from the secrets in the settings: ntcp2.keys holds a 32-byte key and a
  // 16-byte iv, 48 in all, and ssu2.keys two keys of 32 bytes, 64 in all.
  for (const auto& [file, size] : {std::pair{"static.key", 32u}, std::pair{"signing.key", 32u},
                                   std::pair{"ntcp2.keys", 48u}, std::pair{"ssu2.keys", 64u}}) {
    struct stat info {};
    ASSERT_EQ(::stat((base_ / file).c_str(), &info), 0) << file;
    EXPECT_EQ(static_cast<unsigned>(info.st_size), size) << file;
    // st_mode also carries the file type, so it is masked down to the permission bits; only the
    // owner may read or write a key file.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  // Together these two lines tie the default text to the default record: a changed default has to
  // be made both in the file behind KORVALEN_DEFAULT_ROUTER_TOML and in make_default().
  EXPECT_EQ(read_text(base_ / "router.toml"), read_text(KORVALEN_DEFAULT_ROUTER_TOML));
  EXPECT_EQ(KorvalenConfig::deserialize(read_text(base_ / "router.toml")).value(), KorvalenConfig::make_default());

  // The second start keeps the identity and applies the options.
  const auto ntcp2_key = first.ntcp2_config->key;
  // Drops the first-run line captured above, which would otherwise fail the check that the second
  // start does not log it.
  logs.clear();
  const Config second = parse_ok({"--floodfill", "--caps", "PfR", "--disable-metrics"});
  EXPECT_FALSE(logs.contains("korvalen starting for the first time"));
  EXPECT_TRUE(second.floodfill);
  EXPECT_EQ(second.caps, "PfR");
  EXPECT_FALSE(second.metrics);
  EXPECT_TRUE(second.static_key.bytes().size() == 32 &&
              std::equal(second.static_key.bytes().begin(), second.static_key.bytes().end(),
                         first.static_key.bytes().begin()));
  EXPECT_EQ(second.signing_key.seed(), first.signing_key.seed());
  EXPECT_EQ(second.ntcp2_config->key, ntcp2_key);
}

// HOME is set but empty here, which must end in an error rather than in a path relative to the
// working directory.
TEST_F(ConfigParse, EmptyHomeCannotResolveTheBasePath) {
  ::setenv("HOME", "", 1);
  auto config = Config::parse(arguments({}));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().display(), "Custom error: `couldn't resolve base path`");
}

// None of the three directories exists beforehand, so the missing parents have to be created too,
// not just the last one.
TEST_F(ConfigParse, BasePathArgumentIsCreatedSeveralLevelsDeep) {
  const fs::path deep = home_ / "a" / "b" / "c";
  const Config c = parse_ok({"--base-path", deep.string()});
  EXPECT_EQ(c.base_path, deep);
  EXPECT_TRUE(fs::exists(deep / "router.toml"));
}

// Three texts are rejected in turn: a missing value, a number out of range and a string that is
// not UTF-8. The last one is then replaced through --overwrite-config, where --caps takes effect
// in the same start, unlike on a first run.
TEST_F(ConfigParse, MalformedConfigEndsStartUpUnlessOverwritten) {
  parse_ok();
  write_text(base_ / "router.toml", "caps = \n");
  {
    CaptureLogs logs;
    auto config = Config::parse(arguments({}));
    ASSERT_FALSE(config.ok());
    EXPECT_TRUE(config.error().is_invalid_data());
    EXPECT_EQ(config.error().display(), "Invalid data");
    const auto warn = logs.find("failed to parse router config");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, Level::Warn);
    EXPECT_TRUE(warn->field("error").has_value());
  }
  // Keys are still complete after the rejection.
  EXPECT_EQ(fs::file_size(base_ / "ssu2.keys"), 64u);

  write_text(base_ / "router.toml", "[ntcp2]\nport = 70000\n");
  {
    CaptureLogs logs;
    EXPECT_FALSE(Config::parse(arguments({})).ok());
    EXPECT_EQ(logs.find("failed to parse router config")->field("error"),
              "invalid value: integer `70000`, expected u16 for key `ntcp2.port` at line 2 column 8");
  }

  // The byte 0xff never occurs in UTF-8, and a TOML document has to be UTF-8.
  write_text(base_ / "router.toml", "caps = \"\xff\"\n");
  EXPECT_TRUE(Config::parse(arguments({})).error().is_invalid_data());

  const Config c = parse_ok({"--overwrite-config", "--caps", "L"});
  EXPECT_EQ(read_text(base_ / "router.toml"), read_text(KORVALEN_DEFAULT_ROUTER_TOML));
  EXPECT_EQ(c.caps, "L");
}

// A file that opens but cannot be read (here a directory in its place) is a rejected file, not
// an exception out of the start-up task.
TEST_F(ConfigParse, UnreadableConfigAndRouterInfoAreResults) {
  parse_ok();
  // fs::remove returns false for a missing file instead of throwing, so this works whether or not
  // the first start left a router.info.
  fs::remove(base_ / "router.info");
  fs::create_directory(base_ / "router.info");
  {
    // An unreadable router.info only leaves its field empty and the start goes on; an unreadable
    // router.toml, tried next, ends it.
    const Config c = parse_ok();
    EXPECT_FALSE(c.router_info);
  }

  fs::remove(base_ / "router.toml");
  fs::create_directory(base_ / "router.toml");
  {
    CaptureLogs logs;
    auto config = Config::parse(arguments({}));
    ASSERT_FALSE(config.ok());
    EXPECT_TRUE(config.error().is_invalid_data());
    // There is no text to parse in this case, so the warning about a failed parse must not appear.
    EXPECT_FALSE(logs.contains("failed to parse router config"));
  }
  // Replacing it moves the directory aside and writes the default record.
  auto overwritten = Config::parse(arguments({"--overwrite-config"}));
  ASSERT_TRUE(overwritten.ok());
  EXPECT_EQ(read_text(base_ / "router.toml"), read_text(KORVALEN_DEFAULT_ROUTER_TOML));
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(base_)) {
    // The entry type is checked along with the name: what is kept has to be the former directory
    // itself.
    if (entry.path().filename().string().starts_with("router.toml.unusable-") && entry.is_directory()) ++kept;
  }
  EXPECT_EQ(kept, 1u);

  // The loaders skip what they cannot read and keep the rest.
  fs::remove(base_ / "router.toml");
  write_text(base_ / "netDb" / "rB" / "routerInfo-B1.dat", "one");
  // The name would give a valid profile id, so it is the entry's type alone that makes the loader
  // pass over it.
  fs::create_directory(base_ / "peerProfiles" / "pQ" / "profile-DIR.toml");
  const Config c = parse_ok();
  ASSERT_EQ(c.routers.size(), 1u);
  EXPECT_TRUE(c.profiles.empty());
}

// Takes parts away from an existing installation: router.toml, the whole profile tree and one
// netDb sub-directory. The start has to put them back without counting as a first run, which is
// why --net-id is applied.
TEST_F(ConfigParse, LaterRunRepairsAndReadsStoredState) {
  parse_ok();
  fs::remove(base_ / "router.toml");
  fs::remove_all(base_ / "peerProfiles");
  // fs::remove deletes a directory only when it is empty, as rA is here; peerProfiles with its
  // sub-directories needs remove_all.
  fs::remove(base_ / "netDb" / "rA");
  write_text(base_ / "router.info", "RI");

  // Stored router infos: any name one level below netDb; files directly in netDb are ignored.
  write_text(base_ / "netDb" / "rB" / "routerInfo-B1.dat", "one");
  write_text(base_ / "netDb" / "rB" / "no-suffix", "two");
  fs::create_directory(base_ / "netDb" / "odd");
  write_text(base_ / "netDb" / "odd" / "x", "three");
  write_text(base_ / "netDb" / "stray.dat", "ignored");

  CaptureLogs logs;
  const Config c = parse_ok({"--net-id", "9"});
  EXPECT_FALSE(logs.contains("korvalen starting for the first time"));
  EXPECT_EQ(c.net_id, 9);
  EXPECT_EQ(read_text(base_ / "router.toml"), read_text(KORVALEN_DEFAULT_ROUTER_TOML));
  // A sub-directory lost after the first run is created again.
  EXPECT_TRUE(fs::is_directory(base_ / "netDb" / "rA"));
  EXPECT_TRUE(fs::is_directory(base_ / "peerProfiles" / "pA"));
  ASSERT_TRUE(c.router_info);
  EXPECT_EQ(*c.router_info, (std::vector<std::uint8_t>{'R', 'I'}));
  std::vector<std::string> routers;
  for (const auto& r : c.routers) routers.emplace_back(r.begin(), r.end());
  // The loader hands out files in the order the directory gives them, which is not fixed, so the
  // texts are sorted before they are compared.
  std::sort(routers.begin(), routers.end());
  EXPECT_EQ(routers, (std::vector<std::string>{"one", "three", "two"}));

  // Two of the four files below count. `profile-.toml` has its prefix end and its suffix begin at
  // offset 8, which gives an empty id, and its empty text is valid TOML that leaves each value at
  // its default. `profile-NOSUFFIX` lacks `.toml`, and a negative count makes `profile-NEG.toml`
  // no profile.
  korvalen_core::profile::Profile stored;
  stored.num_accepted = 4;
  write_text(base_ / "peerProfiles" / "pQ" / "profile-QQQ=.toml", profile_to_toml(stored));
  write_text(base_ / "peerProfiles" / "pQ" / "profile-.toml", "");
  write_text(base_ / "peerProfiles" / "pQ" / "profile-NOSUFFIX", profile_to_toml(stored));
  write_text(base_ / "peerProfiles" / "pQ" / "profile-NEG.toml", "num_accepted = -1\n");
  auto profiles = Config::load_profiles(base_);
  // The empty id sorts before "QQQ=", which fixes the two indexes used below.
  std::sort(profiles.begin(), profiles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].first, "");
  EXPECT_EQ(profiles[0].second, korvalen_core::profile::Profile{});
  EXPECT_EQ(profiles[1].first, "QQQ=");
  EXPECT_EQ(profiles[1].second, stored);
}

// One start meets four states of key files: too long, one byte short (twice) and missing. Extra
// bytes are tolerated, while a short or missing file leads to new keys and a warning.
TEST_F(ConfigParse, KeyFilesAreRegeneratedOnlyWhenMissingOrShort) {
  const Config first = parse_ok();
  // 40 bytes: the first 32 are the key and the file stays as it is.
  std::string forty(40, 'k');
  write_text(base_ / "static.key", forty);
  ::chmod((base_ / "static.key").c_str(), 0600);
  // 31 bytes: moved aside and regenerated.
  write_text(base_ / "signing.key", std::string(31, 's'));
  ::chmod((base_ / "signing.key").c_str(), 0600);
  // One byte less than the 48 that key and iv need together.
  write_text(base_ / "ntcp2.keys", std::string(47, 'n'));
  ::chmod((base_ / "ntcp2.keys").c_str(), 0644);
  fs::remove(base_ / "ssu2.keys");

  // Created after the first start, so the lines found below can only come from the second.
  CaptureLogs logs;
  const Config c = parse_ok();
  EXPECT_EQ(read_text(base_ / "static.key"), forty);
  EXPECT_EQ(std::string(c.static_key.bytes().begin(), c.static_key.bytes().end()), std::string(32, 'k'));
  EXPECT_EQ(fs::file_size(base_ / "signing.key"), 32u);
  EXPECT_NE(read_text(base_ / "signing.key"), std::string(31, 's'));
  EXPECT_EQ(fs::file_size(base_ / "ntcp2.keys"), 48u);
  EXPECT_EQ(fs::file_size(base_ / "ssu2.keys"), 64u);
  EXPECT_TRUE(logs.contains("failed to load signing key, regenerating"));
  EXPECT_TRUE(logs.contains("failed to load ntcp2 keys, regenerating"));
  EXPECT_TRUE(logs.contains("failed to load ssu2 keys, regenerating"));
  EXPECT_FALSE(logs.contains("failed to load static key, regenerating"));
  // Counts entries moved aside under any former name, since key files are affected here and not
  // router.toml.
  std::size_t moved_aside = 0;
  for (const auto& entry : fs::directory_iterator(base_)) {
    if (entry.path().filename().string().find(".unusable-") != std::string::npos) ++moved_aside;
  }
  EXPECT_EQ(moved_aside, 2u);  // the short signing.key and ntcp2.keys; ssu2.keys was missing

  // A key file that exists but cannot be read ends start-up instead of replacing the identity.
  fs::remove(base_ / "static.key");
  fs::create_directory(base_ / "static.key");
  auto broken = Config::parse(arguments({}));
  ASSERT_FALSE(broken.ok());
  // An I/O error and not invalid data, so a caller can tell an unreadable key file from a rejected
  // router.toml.
  EXPECT_TRUE(broken.error().is_io());
}

// A case with a warning must fail and log that text; one without must succeed. Names and ports
// have to be unique within a list, and destination paths among the server tunnels, but a client
// and a server tunnel may share both name and port.
TEST_F(ConfigParse, TunnelListRules) {
  parse_ok();
  struct Case {
    std::string text;
    std::optional<std::string> warning;
  };
  // The second case repeats the port as well as the name and still asks for the warning about the
  // name, so a port warning alone would not satisfy it.
  const std::vector<Case> cases = {
      {"[[client-tunnels]]\nname = \"a\"\nport = 1\ndestination = \"d\"\n"
       "[[client-tunnels]]\nname = \"b\"\nport = 1\ndestination = \"d\"\n",
       "all client tunnels must have a unique port"},
      {"[[client-tunnels]]\nname = \"a\"\nport = 1\ndestination = \"d\"\n"
       "[[client-tunnels]]\nname = \"a\"\nport = 1\ndestination = \"d\"\n",
       "all client tunnels must have a unique name"},
      {"[[server-tunnels]]\nname = \"a\"\nport = 1\ndestination_path = \"p\"\n"
       "[[server-tunnels]]\nname = \"a\"\nport = 2\ndestination_path = \"q\"\n",
       "all server tunnels must have a unique name"},
      {"[[server-tunnels]]\nname = \"a\"\nport = 1\ndestination_path = \"p\"\n"
       "[[server-tunnels]]\nname = \"b\"\nport = 1\ndestination_path = \"q\"\n",
       "all server tunnels must have a unique port"},
      {"[[server-tunnels]]\nname = \"a\"\nport = 1\ndestination_path = \"p\"\n"
       "[[server-tunnels]]\nname = \"b\"\nport = 2\ndestination_path = \"p\"\n",
       "all server tunnels must have a unique destination path"},
      {"[[client-tunnels]]\nname = \"a\"\nport = 1\ndestination = \"d\"\n"
       "[[server-tunnels]]\nname = \"a\"\nport = 1\ndestination_path = \"p\"\n",
       std::nullopt},
      {"client-tunnels = []\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A `[[...]]` header is resolved from the root of the document, so these tunnel tables do not
    // become part of ntcp2.
    write_text(base_ / "router.toml", "[ntcp2]\nport = 1\n" + c.text);
    // A new capture for each case, so that a warning from an earlier case cannot satisfy a later
    // one.
    CaptureLogs logs;
    auto config = Config::parse(arguments({}));
    if (c.warning) {
      ASSERT_FALSE(config.ok()) << c.text;
      EXPECT_TRUE(config.error().is_invalid_data());
      EXPECT_TRUE(logs.contains(*c.warning)) << c.text;
    } else {
      EXPECT_TRUE(config.ok()) << c.text;
    }
  }
}

// Each case starts with one file and one set of options and checks one setting. An option replaces
// the file's value; where the table is missing, some options create it, while others are ignored
// or need a second one (a proxy port without a host gives no proxy). A --disable option wins over
// other options for the same table.
TEST_F(ConfigParse, OptionsOverTheConfiguration) {
  parse_ok();
  struct Case {
    std::string file;
    std::vector<std::string_view> words;
    std::function<void(const Config&)> check;
  };
  // `# nothing configured` stands in for an empty file, which would be rejected. Tables are merged
  // key by key: lengths 1 and 1 with an outbound option of 4 become 1 and 4, and --disable-upnp
  // leaves nat_pmp on. Reseed hosts without a threshold get 25. `--refresh-interval 0` must
  // replace the 5, so zero counts as a given value.
  const std::vector<Case> cases = {
      {"floodfill = true\n", {}, [](const Config& c) { EXPECT_TRUE(c.floodfill); }},
      {"# nothing configured\n", {"--metrics-server-port", "1", "--disable-metrics"}, [](const Config& c) { EXPECT_FALSE(c.metrics); }},
      {"# nothing configured\n", {"--metrics-server-port", "9"}, [](const Config& c) { EXPECT_EQ(c.metrics, MetricsConfig{9}); }},
      {"# nothing configured\n", {"--http-proxy-port", "1"}, [](const Config& c) { EXPECT_FALSE(c.http_proxy); }},
      {"# nothing configured\n", {"--http-proxy-port", "1", "--http-proxy-host", "h"},
       [](const Config& c) { EXPECT_EQ(c.http_proxy, (HttpProxyConfig{1, "h"})); }},
      {"[http-proxy]\nport = 4444\nhost = \"a\"\n", {"--http-proxy-host", "b"},
       [](const Config& c) { EXPECT_EQ(c.http_proxy, (HttpProxyConfig{4444, "b"})); }},
      {"# nothing configured\n", {"--reseed-hosts", "x,y"},
       [](const Config& c) { EXPECT_EQ(c.reseed, (ReseedConfig{std::vector<std::string>{"x", "y"}, 25})); }},
      {"[reseed]\nhosts = [\"a\"]\nreseed_threshold = 3\n", {"--reseed-hosts", "z", "--reseed-threshold", "7"},
       [](const Config& c) { EXPECT_EQ(c.reseed, (ReseedConfig{std::vector<std::string>{"z"}, 7})); }},
      {"# nothing configured\n", {"--reseed-threshold", "7"}, [](const Config& c) { EXPECT_EQ(c.reseed, (ReseedConfig{std::nullopt, 7})); }},
      {"# nothing configured\n", {"--reseed-hosts", "z", "--disable-reseed"}, [](const Config& c) { EXPECT_FALSE(c.reseed); }},
      {"# nothing configured\n", {}, [](const Config& c) { EXPECT_EQ(c.exploratory, ExploratoryConfig{}); }},
      {"[exploratory]\ninbound_len = 1\noutbound_len = 1\n", {"--exploratory-outbound-len", "4"},
       [](const Config& c) { EXPECT_EQ(c.exploratory, (ExploratoryConfig{1, std::nullopt, 4, std::nullopt})); }},
      {"# nothing configured\n", {"--max-transit-tunnels", "5"}, [](const Config& c) { EXPECT_EQ(c.transit, TransitConfig{5}); }},
      {"[transit]\n", {"--max-transit-tunnels", "5", "--disable-transit-tunnels"},
       [](const Config& c) { EXPECT_FALSE(c.transit); }},
      {"# nothing configured\n", {"--upnp-name", "x"}, [](const Config& c) { EXPECT_FALSE(c.port_forwarding); }},
      {"[port-forwarding]\nnat_pmp = true\nupnp = true\nname = \"a\"\n", {"--disable-upnp", "--upnp-name", "b"},
       [](const Config& c) { EXPECT_EQ(c.port_forwarding, (PortForwardingConfig{true, false, "b"})); }},
      {"# nothing configured\n", {"--web-ui-port", "1"}, [](const Config& c) { EXPECT_FALSE(c.router_ui); }},
      {"[router-ui]\ntheme = \"light\"\nrefresh_interval = 5\n", {"--theme", "dark", "--refresh-interval", "0", "--web-ui-port", "80"},
       [](const Config& c) { EXPECT_EQ(c.router_ui, (RouterUiConfig{Theme::Dark, 0, 80})); }},
      {"[router-ui]\ntheme = \"light\"\nrefresh_interval = 5\n", {"--theme", "dark", "--disable-ui"},
       [](const Config& c) { EXPECT_FALSE(c.router_ui); }},
      {"log = \"korvalen=warn\"\n", {"-l", "korvalen=trace"}, [](const Config& c) { EXPECT_EQ(c.log, "korvalen=trace"); }},
  };
  for (const auto& c : cases) {
    write_text(base_ / "router.toml", c.file);
    auto config = Config::parse(arguments(c.words));
    ASSERT_TRUE(config.ok()) << c.file;
    // The checks run inside lambdas, whose failure lines would not name the case; the trace adds
    // its file text.
    SCOPED_TRACE(c.file);
    c.check(*config);
  }
  // Nothing of the options is written back.
  EXPECT_EQ(read_text(base_ / "router.toml"), "log = \"korvalen=warn\"\n");
}

}  // namespace
}  // namespace korvalen_cli::config

namespace korvalen_cli::config {
namespace {

// Lists what --overwrite-config has put aside. A link is returned under its own path and not its
// target's, so callers can still test for one. The order is not fixed, so callers check that there
// is exactly one entry before they index.
std::vector<fs::path> moved_aside(const fs::path& base) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path().filename().string().starts_with("router.toml.unusable-")) out.push_back(entry.path());
  }
  return out;
}

// --overwrite-config keeps the rejected file aside, writes the new one in its place by rename and
// never writes through a symbolic link; only a rejected router.toml is marked for the hint.
TEST_F(ConfigParse, OverwriteKeepsTheOldFileAsideAndNeverFollowsALink) {
  parse_ok();
  // An empty text is valid TOML without any keys, yet an empty router.toml has to be rejected with
  // a cause of its own.
  write_text(base_ / "router.toml", "");
  {
    auto rejected = Config::parse(arguments({}));
    ASSERT_FALSE(rejected.ok());
    EXPECT_TRUE(rejected.error().is_rejected_configuration());
    EXPECT_EQ(rejected.error().cause_text(), "the file is empty");
    EXPECT_EQ(rejected.error().context(), "invalid configuration file " + (base_ / "router.toml").string());
  }
  parse_ok({"--overwrite-config"});
  auto kept = moved_aside(base_);
  ASSERT_EQ(kept.size(), 1u);
  // The size of zero identifies the kept file as the one that was rejected.
  EXPECT_EQ(fs::file_size(kept[0]), 0u);
  EXPECT_EQ(read_text(base_ / "router.toml"), read_text(KORVALEN_DEFAULT_ROUTER_TOML));
  // Removed so that the second overwrite below can again be expected to leave exactly one entry.
  fs::remove(kept[0]);

  const fs::path outside = home_ / "elsewhere.toml";
  // net_id is an 8-bit number, at most 255, so the file behind the link is itself a rejected
  // configuration and gives --overwrite-config a reason to act.
  write_text(outside, "net_id = 300\n");
  fs::remove(base_ / "router.toml");
  fs::create_symlink(outside, base_ / "router.toml");
  EXPECT_TRUE(Config::parse(arguments({})).error().is_rejected_configuration());
  parse_ok({"--overwrite-config"});
  EXPECT_EQ(read_text(outside), "net_id = 300\n") << "the link's target is never written";
  EXPECT_FALSE(fs::is_symlink(base_ / "router.toml"));
  EXPECT_EQ(read_text(base_ / "router.toml"), read_text(KORVALEN_DEFAULT_ROUTER_TOML));
  kept = moved_aside(base_);
  ASSERT_EQ(kept.size(), 1u);
  // The link itself has to be moved; a copy of its target would be a plain file and fail here.
  EXPECT_TRUE(fs::is_symlink(kept[0]));
  EXPECT_FALSE(fs::exists(base_ / "router.toml.tmp"));

  // A key file that cannot be read is no rejected router.toml.
  fs::remove(base_ / "signing.key");
  fs::create_directory(base_ / "signing.key");
  // The option covers router.toml alone, so an unreadable key file still ends the start and is not
  // replaced.
  auto broken = Config::parse(arguments({"--overwrite-config"}));
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().is_rejected_configuration());
  EXPECT_EQ(broken.error().context(), "cannot read key file " + (base_ / "signing.key").string());
  // 21 is the value of EISDIR on Linux.
  EXPECT_EQ(broken.error().cause_text(), "Is a directory (os error 21)");
}

// A caps text that a router info cannot carry is refused when router.toml is read.
TEST_F(ConfigParse, CapsMustFitTheRouterInfo) {
  parse_ok();
  // 255 bytes, the value of kMaxPublishedTextSize, is the longest text that passes; the file
  // written next is one byte longer.
  write_text(base_ / "router.toml", "caps = \"" + std::string(255, 'L') + "\"\n");
  EXPECT_EQ(parse_ok().caps, std::string(255, 'L'));
  write_text(base_ / "router.toml", "caps = \"" + std::string(256, 'L') + "\"\n");
  auto refused = Config::parse(arguments({}));
  ASSERT_FALSE(refused.ok());
  // `caps = ` takes seven characters, so column 8 is the opening quote of the string.
  EXPECT_EQ(refused.error().cause_text(),
            "invalid length 256, expected a string of at most 255 bytes for key `caps` at line 1 column 8");
}

// Only regular files below real directories are read, each of at most 64 KiB; links (also the
// tree's own directory), FIFOs and larger files are skipped and counted in one DEBUG line.
TEST_F(ConfigParse, StoredFilesAreReadOnlyFromRegularFilesBelowRealDirectories) {
  parse_ok();
  const fs::path outside = home_ / "outside";
  // Content out here is 7 or 6 bytes long ("outside", "secret"), so the expected sizes 4 and 65536
  // also show that nothing was read through a link.
  fs::create_directories(outside / "rX");
  write_text(outside / "rX" / "routerInfo-OUT.dat", "outside");
  write_text(outside / "secret", "secret");
  write_text(base_ / "netDb" / "rB" / "routerInfo-B.dat", "kept");
  // Both sides of the limit: exactly 65536 bytes are still read, one byte more is not.
  write_text(base_ / "netDb" / "rB" / "routerInfo-MAX.dat", std::string(64 * 1024, 'm'));
  write_text(base_ / "netDb" / "rB" / "routerInfo-BIG.dat", std::string(64 * 1024 + 1, 'b'));
  fs::create_symlink(outside / "secret", base_ / "netDb" / "rB" / "routerInfo-LINK.dat");
  // /dev/zero has no end, but the entry is dropped as a link before anything is opened.
  fs::create_symlink("/dev/zero", base_ / "netDb" / "rB" / "routerInfo-ZERO.dat");
  // Without a writer a plain open for reading would wait here; the type check drops the FIFO
  // before that.
  ASSERT_EQ(::mkfifo((base_ / "netDb" / "rB" / "routerInfo-FIFO.dat").c_str(), 0600), 0);
  // A link cannot be created over an existing name, so the empty directory has to go first.
  fs::remove(base_ / "netDb" / "rL");
  fs::create_directory_symlink(outside / "rX", base_ / "netDb" / "rL");
  {
    CaptureLogs logs;
    const auto routers = Config::load_router_infos(base_);
    std::vector<std::size_t> sizes;
    for (const auto& r : routers) sizes.push_back(r.size());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 64 * 1024}));
    const auto skipped = logs.find("stored files skipped");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->level, Level::Debug);
    // The three links are routerInfo-LINK.dat, routerInfo-ZERO.dat and the sub-directory rL, which
    // counts once whatever its target holds.
    EXPECT_EQ(skipped->field("links"), "3");
    EXPECT_EQ(skipped->field("not_regular"), "1");
    EXPECT_EQ(skipped->field("too_large"), "1");
    EXPECT_EQ(logs.count("stored files skipped"), 1u);
  }
  // A stop request ends the reading before the next file.
  const StopFlag stop{true};
  // The flag is set before the call and looked at before each entry, so not even the first of the
  // two readable files is returned.
  EXPECT_TRUE(Config::load_router_infos(base_, &stop).empty());

  // netDb itself a link: nothing is read through it and nothing is created in it.
  fs::remove_all(base_ / "netDb");
  // remove_all deletes links without following them, so outside/rX still holds its file, and a
  // loader that went through this link would find it.
  fs::create_directory_symlink(outside, base_ / "netDb");
  const Config c = parse_ok();
  EXPECT_TRUE(c.routers.empty());
  // rA is among the sub-directories that a start creates when they are missing, so it would turn
  // up here if the link were followed.
  EXPECT_FALSE(fs::exists(outside / "rA"));
}

}  // namespace
}  // namespace korvalen_cli::config
