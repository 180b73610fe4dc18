// Config::parse: base directory, first run, keys, router.toml and the stored state.
#include "korvalen-cli/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "korvalen-cli/config/atomic_write.hpp"
#include "korvalen-cli/config/key_files.hpp"
#include "korvalen-cli/config/read_file.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::config {
namespace {

namespace fs = std::filesystem;
using korvalen_core::err;
using korvalen_core::Ok;
using korvalen_core::Result;
using korvalen_core::crypto::SigningPrivateKey;
using korvalen_core::crypto::StaticPrivateKey;

constexpr std::string_view kTarget = "korvalen";

// stat follows links, so a link to nothing fails here just like a missing path. Any other stat
// failure also counts as absent and sends parse down the first-run path.
bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// router.toml is a few kilobytes; a larger one (or a link to an endless device) is refused.
constexpr std::size_t kMaxConfigSize = 1024 * 1024;
// The largest router info the router ever builds or stores.
constexpr std::size_t kMaxRouterInfoSize = 64 * 1024;

Result<Ok, CliError> write_default_config(const fs::path& base) {
  auto text = KorvalenConfig::to_toml(KorvalenConfig::make_default());
  // Rendering the built-in defaults takes no input from the user, so a failure here is a
  // programming error and ends the process instead of being returned.
  if (!text) {
    std::fprintf(stderr, "default configuration to render: %s\n", text.error().c_str());
    std::abort();
  }
  const fs::path path = base / "router.toml";
  // Only a view of the rendered text, which must stay alive until the write is done.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto written = write_atomically(path, bytes, 0666, false);
  if (!written) {
    return err(std::move(written).error().within(fmt::format("cannot write configuration file {}", path.string())));
  }
  return Ok{};
}

// Both start-up paths fill this by position, so the member order matters: static_key and
// signing_seed have the same type, and swapping them would still compile.
struct Keys {
  SecretBytes<32> static_key;
  SecretBytes<32> signing_seed;
  Ntcp2Keys ntcp2;
  Ssu2Keys ssu2;
};

// Joins a parsed or default record with the keys into a Config. The record is taken by value
// because its parts are moved out. router_info, routers and profiles are left empty here;
// later_run fills them afterwards.
Result<Config, CliError> assemble(const fs::path& base, KorvalenConfig record, const Keys& keys) {
  // The signing key is built first because Config cannot be constructed without one, and making it
  // from the seed can fail.
  auto signing = SigningPrivateKey::from_bytes(keys.signing_seed.span());
  if (!signing) return err(CliError::invalid_data());
  Config c(base, StaticPrivateKey(keys.static_key.span()), std::move(*signing));
  // A transport without a section in the record stays unset, although its keys were still loaded.
  // An absent publish counts as false.
  if (record.ntcp2) {
    c.ntcp2_config = Ntcp2Settings{record.ntcp2->port, record.ntcp2->host, record.ntcp2->publish.value_or(false),
                                   keys.ntcp2.key, keys.ntcp2.iv};
  }
  if (record.ssu2) {
    c.ssu2_config = Ssu2Settings{record.ssu2->port, record.ssu2->host, record.ssu2->publish.value_or(false),
                                 keys.ssu2.static_key, keys.ssu2.intro_key};
  }
  if (record.i2cp) c.i2cp_config = i2cp_settings(*record.i2cp);
  if (record.sam) c.sam_config = sam_settings(*record.sam);
  c.exploratory = std::move(record.exploratory);
  c.transit = std::move(record.transit);
  c.metrics = std::move(record.metrics);
  c.net_id = record.net_id;
  c.caps = std::move(record.caps);
  c.floodfill = record.floodfill;
  c.allow_local = record.allow_local;
  c.insecure_tunnels = record.insecure_tunnels;
  c.log = std::move(record.log);
  c.http_proxy = std::move(record.http_proxy);
  // A list missing from the record becomes an empty vector, so users of Config need not tell the
  // two apart.
  c.client_tunnels = std::move(record.client_tunnels).value_or(std::vector<ClientTunnelConfig>{});
  c.server_tunnels = std::move(record.server_tunnels).value_or(std::vector<ServerTunnelConfig>{});
  c.address_book = std::move(record.address_book);
  c.port_forwarding = std::move(record.port_forwarding);
  c.router_ui = std::move(record.router_ui);
  c.reseed = std::move(record.reseed);
  return c;
}

template <class T, class Key>
bool all_distinct(const std::vector<T>& items, Key key) {
  // front() is only named inside decltype and never run, so an empty list is fine and counts as
  // distinct. Ports 4444, 4445 and 4444 leave two entries in the set against three items, which
  // gives false.
  std::set<decltype(key(items.front()))> seen;
  for (const auto& item : items) seen.insert(key(item));
  return seen.size() == items.size();
}

// The reason a record with clashing tunnel names or ports is refused, logged as a warning.
std::optional<std::string> tunnel_list_clash(const KorvalenConfig& record) {
  // Static empty lists let the references below bind to something when a list is absent, without
  // copying one that is present.
  static const std::vector<ClientTunnelConfig> kNoClients;
  static const std::vector<ServerTunnelConfig> kNoServers;
  const auto& clients = record.client_tunnels ? *record.client_tunnels : kNoClients;
  const auto& servers = record.server_tunnels ? *record.server_tunnels : kNoServers;
  std::optional<std::string> clash;
  // Only the first clash found is reported. Clients and servers are checked separately, so a
  // client and a server that share a name or port pass this test.
  if (!all_distinct(clients, [](const auto& t) { return t.name; })) {
    clash = "all client tunnels must have a unique name";
  } else if (!all_distinct(clients, [](const auto& t) { return t.port; })) {
    clash = "all client tunnels must have a unique port";
  } else if (!all_distinct(servers, [](const auto& t) { return t.name; })) {
    clash = "all server tunnels must have a unique name";
  } else if (!all_distinct(servers, [](const auto& t) { return t.port; })) {
    clash = "all server tunnels must have a unique port";
  } else if (!all_distinct(servers, [](const auto& t) { return t.destination_path; })) {
    clash = "all server tunnels must have a unique destination path";
  }
  if (clash) KLOG_WARN(kTarget, *clash);
  return clash;
}

// Builds the whole base directory and stops at the first failure. The directory exists from the
// first step on, so if a later step fails the next start goes through later_run, which generates
// the missing keys and writes the default configuration if there is none.
Result<Config, CliError> first_run(const fs::path& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return err(CliError::io(ec).within(fmt::format("cannot create the base directory {}", base.string())));
  if (auto r = create_netdb_dirs(base / "netDb"); !r) return err(std::move(r).error());
  if (auto r = create_profile_dirs(base / "peerProfiles"); !r) return err(std::move(r).error());

  auto static_key = create_static_key(base);
  if (!static_key) return err(std::move(static_key).error());
  auto signing = create_signing_key(base);
  if (!signing) return err(std::move(signing).error());
  auto ntcp2 = create_ntcp2_keys(base);
  if (!ntcp2) return err(std::move(ntcp2).error());
  auto ssu2 = create_ssu2_keys(base);
  if (!ssu2) return err(std::move(ssu2).error());

  if (auto r = write_default_config(base); !r) return err(std::move(r).error());
  KLOG_INFO(kTarget, "korvalen starting for the first time", KV("base_path", base.string()));
  // Uses the same built-in record that was just written, so the file need not be read back.
  return assemble(base, KorvalenConfig::make_default(), Keys{*static_key, *signing, *ntcp2, *ssu2});
}

enum class ConfigFile { Parsed, Missing, Rejected };

// later_run dereferences the error in the Rejected case without a check, so a result with that
// outcome must carry one.
struct ConfigRead {
  ConfigFile outcome;
  std::optional<CliError> error;  // with Rejected
};

// The setters work on the temporary and hand it along by move, so this is one error throughout.
// The reason becomes its cause text, and the final mark tells callers that the configuration was
// at fault.
ConfigRead rejected(const fs::path& path, std::string reason) {
  return {ConfigFile::Rejected, CliError::invalid_data()
                                    .with_detail(std::move(reason))
                                    .within(fmt::format("invalid configuration file {}", path.string()))
                                    .rejected_configuration()};
}

// Gives these two codes a wording that fits the file, since the system's own messages for them say
// little about it. EFBIG yields "larger than 1048576 bytes"; other codes keep the system text.
std::string read_failure_text(int error_number) {
  if (error_number == EINVAL) return "not a regular file";
  if (error_number == EFBIG) return fmt::format("larger than {} bytes", kMaxConfigSize);
  return CliError::io_from_errno(error_number).io_text();
}

// Fills `out` only when the outcome is Parsed; otherwise the caller's record stays untouched.
// Every read failure except ENOENT is a rejection, so an unreadable file is not mistaken for a
// missing one and replaced by the default.
ConfigRead read_config_file(const fs::path& path, KorvalenConfig& out) {
  auto read = read_whole_file(path, kMaxConfigSize);
  if (!read) {
    if (read.error() == ENOENT) return {ConfigFile::Missing, std::nullopt};  // also a link to nothing
    return rejected(path, read_failure_text(read.error()));
  }
  // An empty file reads as a record without a transport: never what was meant, mostly a write
  // that was cut short.
  if (read->empty()) return rejected(path, "the file is empty");
  auto record = KorvalenConfig::deserialize(*read);
  if (!record) {
    KLOG_WARN(kTarget, "failed to parse router config", KV("error", record.error()));
    return rejected(path, std::move(record).error());
  }
  // A file can be valid TOML and still be refused here, with the clash as its reason.
  if (auto clash = tunnel_list_clash(*record)) return rejected(path, std::move(*clash));
  out = std::move(record).value();
  return {ConfigFile::Parsed, std::nullopt};
}

// Any failure, including a missing file or one above the size limit, gives no value, so start-up
// goes on without a stored router info.
std::optional<std::vector<std::uint8_t>> read_router_info(const fs::path& path) {
  auto read = read_whole_file(path, kMaxRouterInfoSize);
  if (!read) return std::nullopt;
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

// Starts from an existing base directory and repairs what is missing. Keys come before
// router.toml, so a start that ends with a rejected configuration may already have generated key
// files.
Result<Config, CliError> later_run(const fs::path& base, const args::Arguments& arguments, const StopFlag* stop) {
  // Every start completes the trees: a first run cut short may have left some out.
  if (auto r = create_netdb_dirs(base / "netDb"); !r) return err(std::move(r).error());
  if (auto r = create_profile_dirs(base / "peerProfiles"); !r) return err(std::move(r).error());

  auto static_key = load_or_create_static_key(base);
  if (!static_key) return err(std::move(static_key).error());
  auto signing = load_or_create_signing_key(base);
  if (!signing) return err(std::move(signing).error());
  auto ntcp2 = load_or_create_ntcp2_keys(base);
  if (!ntcp2) return err(std::move(ntcp2).error());
  auto ssu2 = load_or_create_ssu2_keys(base);
  if (!ssu2) return err(std::move(ssu2).error());

  const fs::path config_path = base / "router.toml";
  KorvalenConfig record;
  bool use_default = false;
  auto read = read_config_file(config_path, record);
  switch (read.outcome) {
    case ConfigFile::Parsed: break;
    case ConfigFile::Missing: use_default = true; break;
    case ConfigFile::Rejected: {
      // Without the option, start-up ends here and the refused file stays where it is.
      if (!arguments.overwrite_config) return err(std::move(*read.error));
      // The rejected file is kept for its owner to look at; a link is moved, not followed.
      auto moved = move_aside(config_path);
      // The move must succeed before the default is written further down to the same path, or the
      // owner's file would be lost.
      if (!moved) {
        return err(std::move(moved).error().within(
            fmt::format("cannot move aside configuration file {}", config_path.string())));
      }
      KLOG_WARN(kTarget, "router config replaced with the default", KV("error", read.error->cause_text()),
                KV("moved_to", moved->string()));
      use_default = true;
      break;
    }
  }
  if (use_default) record = KorvalenConfig::make_default();

  auto router_info = read_router_info(base / "router.info");
  // Missing and moved-aside files both end here. The record in memory and the file on disk then
  // come from the same defaults.
  if (use_default) {
    if (auto r = write_default_config(base); !r) return err(std::move(r).error());
  }

  auto config = assemble(base, std::move(record), Keys{*static_key, *signing, *ntcp2, *ssu2});
  if (!config) return config;
  Config c = std::move(config).value();
  c.router_info = std::move(router_info);
  // Applied after the record so that the command line wins over router.toml.
  c = Config::apply_arguments(std::move(c), arguments);
  // From here on nothing returns an error. A set `stop` can leave either list incomplete in an
  // otherwise finished Config.
  c.routers = Config::load_router_infos(base, stop);
  c.profiles = Config::load_profiles(base, stop);
  return c;
}

}  // namespace

// Whether the base directory can be examined is the only test for a first run. An existing but
// empty directory takes the later_run path, which creates the trees, the keys and the default file
// there.
Result<Config, CliError> Config::parse(const args::Arguments& arguments, const StopFlag* stop) {
  auto base = resolve_base_path(arguments.base_path);
  if (!base) return err(std::move(base).error());
  KLOG_TRACE(kTarget, "parse router config", KV("path", base->string()));
  if (!metadata_readable(*base)) return first_run(*base);
  return later_run(*base, arguments, stop);
}

}  // namespace korvalen_cli::config
