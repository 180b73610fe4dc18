#pragma once
// The resolved configuration that start-up hands to the router and the front ends.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-cli/args/arguments.hpp"
#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/config/settings.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/profile/profile.hpp"

namespace korvalen_cli::config {

// Set from another thread to cut the loading of stored files short (Ctrl-C during start-up).
using StopFlag = std::atomic<bool>;

struct Config {
  Config(std::filesystem::path base, korvalen_core::crypto::StaticPrivateKey static_key_,
         korvalen_core::crypto::SigningPrivateKey signing_key_)
      : base_path(std::move(base)), static_key(std::move(static_key_)), signing_key(std::move(signing_key_)) {}

  std::filesystem::path base_path;
  korvalen_core::crypto::StaticPrivateKey static_key;
  korvalen_core::crypto::SigningPrivateKey signing_key;
  std::optional<Ntcp2Settings> ntcp2_config;
  std::optional<Ssu2Settings> ssu2_config;
  std::optional<I2cpSettings> i2cp_config;
  std::optional<SamSettings> sam_config;
  std::optional<ExploratoryConfig> exploratory;
  std::optional<TransitConfig> transit;
  std::optional<MetricsConfig> metrics;
  std::optional<std::uint8_t> net_id;
  std::optional<std::string> caps;
  bool floodfill = false;
  bool allow_local = false;
  bool insecure_tunnels = false;
  std::optional<std::string> log;
  std::optional<HttpProxyConfig> http_proxy;
  std::vector<ClientTunnelConfig> client_tunnels;
  std::vector<ServerTunnelConfig> server_tunnels;
  std::optional<AddressBookConfig> address_book;
  std::optional<PortForwardingConfig> port_forwarding;
  std::optional<RouterUiConfig> router_ui;
  std::optional<ReseedConfig> reseed;
  std::optional<std::vector<std::uint8_t>> router_info;
  std::vector<std::vector<std::uint8_t>> routers;
  std::vector<std::pair<std::string, korvalen_core::profile::Profile>> profiles;

  // Resolves the base directory; creates it with keys and a default router.toml on the first run;
  // on later runs loads keys and router.toml, applies the options and loads the stored state.
  // An error names what was being done in its context; a rejected router.toml is marked so.
  static korvalen_core::Result<Config, CliError> parse(const args::Arguments& arguments,
                                                       const StopFlag* stop = nullptr);

  // Lays the command-line options over the configuration read from router.toml.
  static Config apply_arguments(Config config, const args::Arguments& arguments);

  // Every file one level below netDb/, as bytes; never fails. Only regular files that are not
  // symbolic links (nor reached through one) are read, each of at most 64 KiB, and no more than a
  // bounded number and total; what is skipped is counted in one DEBUG line. A set `stop` ends
  // the reading at the next file.
  static std::vector<std::vector<std::uint8_t>> load_router_infos(const std::filesystem::path& base,
                                                                  const StopFlag* stop = nullptr);
  // Every readable profile-<id>.toml one level below peerProfiles/, read under the same rules;
  // never fails.
  static std::vector<std::pair<std::string, korvalen_core::profile::Profile>> load_profiles(
      const std::filesystem::path& base, const StopFlag* stop = nullptr);
};

// The base directory: the argument when given, else $HOME/.korvalen (the password database's home
// directory of the real user id when HOME is unset; an empty home counts as none).
korvalen_core::Result<std::filesystem::path, CliError> resolve_base_path(
    const std::optional<std::filesystem::path>& base_path);

// Creates the directory with missing parents, then each missing sub-directory, one per I2P base64
// character, named "r" (netDb) or "p" (peerProfiles) followed by the character. A directory that
// is a symbolic link is left alone (with a WARN): stored files are never read through one.
korvalen_core::Result<korvalen_core::Ok, CliError> create_netdb_dirs(const std::filesystem::path& dir);
korvalen_core::Result<korvalen_core::Ok, CliError> create_profile_dirs(const std::filesystem::path& dir);

// The id text of a profile file name: between the first "profile-" and the first ".toml".
std::optional<std::string> profile_id_from_file_name(std::string_view name);

}  // namespace korvalen_cli::config
