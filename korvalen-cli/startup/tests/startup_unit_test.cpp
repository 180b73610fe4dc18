/*
 * Checks separate start-up decisions: how an error is printed, when a reseed is due, which fetched
 * router infos reach memory and disk, and how many stored ones are usable. The first two go
 * through case tables, the storing test works in a temporary directory with captured logs, and the
 * counting test uses one `now` for both building and counting, so that ages do not shift while it
 * runs.
 */
#include <gtest/gtest.h>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-cli/startup/process_error.hpp"
#include "korvalen-cli/startup/reseed_step.hpp"
#include "korvalen-cli/startup/store_router_infos.hpp"
#include "korvalen-base/log/capture.hpp"
#include "temp_base.hpp"

namespace {

namespace fs = std::filesystem;
using korvalen_cli::config::CliError;
using korvalen_cli::config::ReseedConfig;
using korvalen_cli::startup::ProcessError;
using korvalen_cli::startup::render;
using korvalen_cli::startup::reseed_needed;
using korvalen_cli::startup::store_router_infos;
using korvalen_cli::storage::testing::files_below;
using korvalen_cli::storage::testing::read_file;
using korvalen_cli::storage::testing::TempBase;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::su3::ReseedEntry;

TEST(ProcessError, PrintedFormWithAndWithoutCauses) {
  struct Case {
    ProcessError error;
    const char* expected;
  };
  // No cause leaves out the "Caused by" part, a single cause is printed without a number, and
  // several are numbered from 0.
  const Case cases[] = {
      {ProcessError::message("no routers available"), "Error: no routers available\n"},
      {ProcessError::from_cli_error(CliError::invalid_data()), "Error: Invalid data\n"},
      {ProcessError::from_cli_error(CliError::io_from_errno(EACCES)),
       "Error: I/O error: `Permission denied (os error 13)`\n\nCaused by:\n    Permission denied (os error 13)\n"},
      {ProcessError{"outer", {"first", "second"}}, "Error: outer\n\nCaused by:\n    0: first\n    1: second\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.error), c.expected);
}

TEST(ReseedStep, WhenAReseedIsDue) {
  struct Case {
    std::size_t stored;
    std::optional<ReseedConfig> settings;
    bool forced;
    bool expected;
  };
  const ReseedConfig threshold25{std::nullopt, 25};
  // The comparison is strict: 24 stored is below 25 and due, 25 is not. With a threshold of 0 no
  // count can be lower, so even an empty store needs force.
  const Case cases[] = {
      {0, std::nullopt, false, false},    // no [reseed] table: never, however few are stored
      {0, std::nullopt, true, true},      // unless forced
      {25, threshold25, false, false},    // equal to the threshold: enough
      {24, threshold25, false, true},     // one fewer
      {1000, threshold25, true, true},    // forced, whatever is stored
      {0, ReseedConfig{std::nullopt, 0}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reseed_needed(c.stored, c.settings, c.forced), c.expected) << c.stored << " forced=" << c.forced;
  }
}

TEST(StoreRouterInfos, EveryMemberReachesTheRouterAndWellNamedOnesTheDisk) {
  const std::string id = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGw~=";
  TempBase base;
  // Each entry carries its own byte, so the results below show which entry went where.
  std::vector<ReseedEntry> entries{
      {"routerInfo-" + id + ".dat", {1}},
      {"routerInfo-abc", {2}},
      {"routerInfo-", {3}},
      {"router.dat", {4}},
      {"routerInfo-a/../../../escape.dat", {5}},
  };
  // Starts with one element, so the test can tell appending from replacing.
  std::vector<std::vector<std::uint8_t>> routers{{0}};
  CaptureLogs logs;
  store_router_infos(entries, base.path(), routers);

  // All five payloads follow the existing one in entry order; a name that cannot be stored does
  // not keep its bytes from the router.
  EXPECT_EQ(routers, (std::vector<std::vector<std::uint8_t>>{{0}, {1}, {2}, {3}, {4}, {5}}));
  // The directory is "r" plus the first character of the id, so "abc" goes to netDb/ra, and it
  // gains the missing ".dat". The other three names leave no file below the base.
  EXPECT_EQ(files_below(base.path()),
            (std::vector<std::string>{"netDb/rZ/routerInfo-" + id + ".dat", "netDb/ra/routerInfo-abc.dat"}));
  EXPECT_EQ(read_file(base.path() / "netDb/ra/routerInfo-abc.dat"), std::vector<std::uint8_t>{2});
  EXPECT_EQ(logs.count("malformed router info name, cannot store on disk"), 2u);
  EXPECT_EQ(logs.find("malformed router info name, cannot store on disk")->field("name"), "router.dat");
  auto failed = logs.find("failed to store router info to disk");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->target, "korvalen");
  EXPECT_EQ(failed->field("error"), "Custom(\"invalid router id\")");
}

}  // namespace

namespace {

// The reseed decision counts the router infos the profile storage keeps: those that parse,
// published within 72 hours, each router once; not the files that hold them.
TEST(ReseedStep, OnlyUsableRouterInfosCount) {
  using korvalen_core::primitives::RouterAddress;
  using korvalen_core::primitives::RouterInfoBuilder;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Builds a router info published `age` before `now`. Each call draws new random keys, so two
  // calls give two different routers.
  const auto make = [&](std::chrono::milliseconds age) {
    const auto static_key = korvalen_core::crypto::StaticPrivateKey::random();
    const auto signing_key = korvalen_core::crypto::SigningPrivateKey::random();
    auto info = RouterInfoBuilder()
                    .with_ntcp2(RouterAddress::new_unpublished_ntcp2(static_key, 1))
                    .build<korvalen_runtime::runtime::AsyncRuntime>(static_key, signing_key);
    // Must be set before serialize, which takes the signing key, so that the bytes carry the
    // changed time.
    info.published = static_cast<std::uint64_t>((now - age).count());
    return info.serialize(signing_key);
  };
  const auto fresh = make(std::chrono::hours(1));
  const auto almost_stale = make(std::chrono::hours(71));
  const auto stale = make(std::chrono::hours(73));
  // Ten thousand entries that do not parse: a count of files would be far above the expected 0.
  std::vector<std::vector<std::uint8_t>> routers(10'000, std::vector<std::uint8_t>{'x', 'y'});
  EXPECT_EQ(korvalen_cli::startup::usable_router_infos(routers, now), 0u);
  routers.push_back(fresh);
  routers.push_back(fresh);
  routers.push_back(almost_stale);
  routers.push_back(stale);
  // The repeated `fresh` counts once and the 71-hour one still counts, which makes 2; the 73-hour
  // one is past the 72-hour limit.
  EXPECT_EQ(korvalen_cli::startup::usable_router_infos(routers, now), 2u);
  // Two hours later the ages are 3, 73 and 75 hours, so only `fresh` is left.
  EXPECT_EQ(korvalen_cli::startup::usable_router_infos(routers, now + std::chrono::hours(2)), 1u);
}

}  // namespace
