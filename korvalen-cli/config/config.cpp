// Config::parse: base directory, first run, keys, router.toml and the stored state.
#include "korvalen-cli/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "korvalen-cli/config/key_files.hpp"
#include "korvalen-cli/config/read_file.hpp"
#include "korvalen-cli/config/utf8.hpp"
#include "korvalen-util/log/log.hpp"

namespace korvalen_cli::config {
namespace {

namespace fs = std::filesystem;
using korvalen_core::err;
using korvalen_core::Ok;
using korvalen_core::Result;
using korvalen_core::crypto::SigningPrivateKey;
using korvalen_core::crypto::StaticPrivateKey;

constexpr std::string_view kTarget = "korvalen";

bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<Ok, CliError> write_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(CliError::io_from_errno(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err(CliError::io_from_errno(e));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(CliError::io_from_errno(errno));
  return Ok{};
}

Result<Ok, CliError> write_default_config(const fs::path& base) {
  auto text = KorvalenConfig::to_toml(KorvalenConfig::make_default());
  if (!text) {
    std::fprintf(stderr, "default configuration to render: %s\n", text.error().c_str());
    std::abort();
  }
  return write_file(base / "router.toml", *text);
}

struct Keys {
  SecretBytes<32> static_key;
  SecretBytes<32> signing_seed;
  Ntcp2Keys ntcp2;
  Ssu2Keys ssu2;
};

Result<Config, CliError> assemble(const fs::path& base, KorvalenConfig record, const Keys& keys) {
  auto signing = SigningPrivateKey::from_bytes(keys.signing_seed.span());
  if (!signing) return err(CliError::invalid_data());
  Config c(base, StaticPrivateKey(keys.static_key.span()), std::move(*signing));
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
  std::set<decltype(key(items.front()))> seen;
  for (const auto& item : items) seen.insert(key(item));
  return seen.size() == items.size();
}

bool tunnel_lists_valid(const KorvalenConfig& record) {
  static const std::vector<ClientTunnelConfig> kNoClients;
  static const std::vector<ServerTunnelConfig> kNoServers;
  const auto& clients = record.client_tunnels ? *record.client_tunnels : kNoClients;
  const auto& servers = record.server_tunnels ? *record.server_tunnels : kNoServers;
  if (!all_distinct(clients, [](const auto& t) { return t.name; })) {
    KLOG_WARN(kTarget, "all client tunnels must have a unique name");
    return false;
  }
  if (!all_distinct(clients, [](const auto& t) { return t.port; })) {
    KLOG_WARN(kTarget, "all client tunnels must have a unique port");
    return false;
  }
  if (!all_distinct(servers, [](const auto& t) { return t.name; })) {
    KLOG_WARN(kTarget, "all server tunnels must have a unique name");
    return false;
  }
  if (!all_distinct(servers, [](const auto& t) { return t.port; })) {
    KLOG_WARN(kTarget, "all server tunnels must have a unique port");
    return false;
  }
  if (!all_distinct(servers, [](const auto& t) { return t.destination_path; })) {
    KLOG_WARN(kTarget, "all server tunnels must have a unique destination path");
    return false;
  }
  return true;
}

Result<Config, CliError> first_run(const fs::path& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return err(CliError::io(ec));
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
  return assemble(base, KorvalenConfig::make_default(), Keys{*static_key, *signing, *ntcp2, *ssu2});
}

enum class ConfigFile { Parsed, Missing, Rejected };

ConfigFile read_config_file(const fs::path& path, KorvalenConfig& out) {
  auto read = read_whole_file(path);
  if (!read) return metadata_readable(path) ? ConfigFile::Rejected : ConfigFile::Missing;
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return ConfigFile::Rejected;
  auto record = KorvalenConfig::deserialize(text);
  if (!record) {
    KLOG_WARN(kTarget, "failed to parse router config", KV("error", record.error()));
    return ConfigFile::Rejected;
  }
  out = std::move(record).value();
  return ConfigFile::Parsed;
}

std::optional<std::vector<std::uint8_t>> read_router_info(const fs::path& path) {
  auto read = read_whole_file(path);
  if (!read) return std::nullopt;
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

Result<Config, CliError> later_run(const fs::path& base, const args::Arguments& arguments) {
  if (!metadata_readable(base / "netDb")) {
    if (auto r = create_netdb_dirs(base / "netDb"); !r) return err(std::move(r).error());
  }
  if (!metadata_readable(base / "peerProfiles")) {
    if (auto r = create_profile_dirs(base / "peerProfiles"); !r) return err(std::move(r).error());
  }

  auto static_key = load_or_create_static_key(base);
  if (!static_key) return err(std::move(static_key).error());
  auto signing = load_or_create_signing_key(base);
  if (!signing) return err(std::move(signing).error());
  auto ntcp2 = load_or_create_ntcp2_keys(base);
  if (!ntcp2) return err(std::move(ntcp2).error());
  auto ssu2 = load_or_create_ssu2_keys(base);
  if (!ssu2) return err(std::move(ssu2).error());

  KorvalenConfig record;
  bool use_default = false;
  switch (read_config_file(base / "router.toml", record)) {
    case ConfigFile::Parsed: break;
    case ConfigFile::Missing: use_default = true; break;
    case ConfigFile::Rejected:
      if (!arguments.overwrite_config) return err(CliError::invalid_data());
      use_default = true;
      break;
  }
  if (use_default) record = KorvalenConfig::make_default();

  auto router_info = read_router_info(base / "router.info");
  if (use_default) {
    if (auto r = write_default_config(base); !r) return err(std::move(r).error());
  }
  if (!tunnel_lists_valid(record)) return err(CliError::invalid_data());

  auto config = assemble(base, std::move(record), Keys{*static_key, *signing, *ntcp2, *ssu2});
  if (!config) return config;
  Config c = std::move(config).value();
  c.router_info = std::move(router_info);
  c = Config::apply_arguments(std::move(c), arguments);
  c.routers = Config::load_router_infos(base);
  c.profiles = Config::load_profiles(base);
  return c;
}

}  // namespace

Result<Config, CliError> Config::parse(const args::Arguments& arguments) {
  auto base = resolve_base_path(arguments.base_path);
  if (!base) return err(std::move(base).error());
  KLOG_TRACE(kTarget, "parse router config", KV("path", base->string()));
  if (!metadata_readable(*base)) return first_run(*base);
  return later_run(*base, arguments);
}

}  // namespace korvalen_cli::config
