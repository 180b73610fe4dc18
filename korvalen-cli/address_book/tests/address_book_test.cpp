// The resolver over real files, merging and validation of hosts.txt, and the download task
// through the real proxy, the fake SAM bridge and a local site that serves hosts.txt files.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-cli/address_book/book_file.hpp"
#include "korvalen-cli/address_book/hosts.hpp"
#include "korvalen-cli/address_book/lookup.hpp"
#include "korvalen-cli/address_book/manager.hpp"
#include "korvalen-cli/proxy/http/proxy.hpp"
#include "korvalen-cli/sam_client/testing/fake_bridge.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-runtime/runtime/executor.hpp"

using namespace korvalen_cli::address_book;
using korvalen_cli::sam_client::testing::FakeSamBridge;
using korvalen_runtime::runtime::Executor;
namespace fs = std::filesystem;

namespace {

// A fresh random key gives each call a different, well-formed destination, so the tests can tell
// by the value which source won.
std::string new_destination() {
  auto key = korvalen_core::crypto::SigningPrivateKey::random();
  auto d = korvalen_core::primitives::Destination::from_verifying_key(key.public_key());
  return korvalen_core::crypto::base64_encode(d.serialized_bytes());
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array.
    char templ[] = "/tmp/address-book-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Creates the parent directories first, so a test can place a book before any manager has run.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One file holds all the cases, and their order matters: the line with invalid UTF-8 must stay
// behind every name that is expected to be found.
TEST(AddressBookLookup, FollowsTheFileRules) {
  TempDir dir;
  auto file = (dir.path / "addresses").string();
  EXPECT_FALSE(lookup_in_file(file, "a.i2p"));  // no file yet
  // The long line takes 200,009 bytes, so the reader's buffer has to grow from 65,536 to 131,072
  // and then 262,144 bytes, and the line after it checks that the scan goes on correctly.
  write(file,
        "no equals sign\n"
        "  spaced.i2p  =  dest1  \r\n"
        "Upper.i2p=dest2\n"
        "a=b=c\n"
        "pad.i2p=AAAA==\n"
        "dup.i2p=first\n"
        "dup.i2p=second\n"
        "=empty-name\n"
        "cmd.i2p=dest3#!sig=x\n"
        "\xc2\xa0nbsp.i2p\xe3\x80\x80=\tdest4\xe2\x80\xa8\n"
        "long.i2p=" + std::string(200000, 'L') + "\n"
        "behind-long.i2p=dest5\n"
        "bad\xff.i2p=x\n"
        "after.i2p=unreached\n");
  // Names are compared with case, and the name asked for is not trimmed, so " spaced.i2p" misses.
  // Only the first "=" splits a line: "a=b=c" gives "b=c" and the padding of "AAAA==" survives.
  // Lookup does not cut a "#!" suffix; merging does that.
  const std::map<std::string, std::optional<std::string>> cases{
      {"spaced.i2p", "dest1"},     {"upper.i2p", std::nullopt}, {"Upper.i2p", "dest2"},
      {" spaced.i2p", std::nullopt}, {"a", "b=c"},              {"pad.i2p", "AAAA=="},
      {"dup.i2p", "first"},        {"", "empty-name"},          {"cmd.i2p", "dest3#!sig=x"},
      {"nbsp.i2p", "dest4"},       {"behind-long.i2p", "dest5"},
      {"after.i2p", std::nullopt},  // behind the line that is not UTF-8
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(lookup_in_file(file, name), expected) << name;

  // The same through the router's interface, as a future on the runtime.
  Executor executor(2);
  AddressBookHandle handle(std::make_shared<const std::string>(file));
  // The outer optional belongs to block_on, the inner one is the lookup's answer.
  EXPECT_EQ(executor.block_on(handle.resolve("spaced.i2p")), std::optional<std::optional<std::string>>("dest1"));
  EXPECT_EQ(handle.resolve_base64("a"), "b=c");
}

// Covers both precedence rules in one run: a downloaded name replaces the file's entry, and among
// downloaded entries the first one stays.
TEST(AddressBookMerge, KeepsOnlyValidEntriesAndTheFirstSource) {
  auto d1 = new_destination(), d2 = new_destination(), d3 = new_destination(), old = new_destination();
  KnownNames names;
  names.load_existing("kept.i2p=" + old + "\nsite.i2p=" + old + "\n");
  // The 400 characters of the short entry are 100 whole base64 groups, or 300 bytes, so it is the
  // incomplete destination that must fail and not the encoding.
  auto counts = names.merge(
      "# comment\n"
      "site.i2p=" + d1 + "#!sig=abc\n"
      "site.i2p=" + d2 + "\n"                           // a duplicate: the first line wins
      "#!action=removeall\n"                            // a command line
      "bad base64.i2p=" + d2 + "\n"                     // a space in the name
      "b64.i2p=not~base64!\n"
      "short.i2p=" + d2.substr(0, 400) + "\n"           // not a whole destination
      "x.b32.i2p=" + d2 + "\n"
      "upper.I2P=" + d2 + "\n" +
      std::string(64, 'a') + ".i2p=" + d2 + "\n"        // 68 characters
      + std::string(63, 'a') + ".i2p=" + d3 + "\n"      // 67 characters
      "last.i2p=" + d2);                                // no final line feed
  // Added are site.i2p, the name of 67 characters and last.i2p.
  EXPECT_EQ(counts.added, 3u);
  EXPECT_EQ(counts.duplicates, 1u);
  // The space, the bad base64, the short destination, the .b32.i2p name, the upper-case suffix and
  // the name of 68 characters make six. The plain comment and the command line are not counted at
  // all.
  EXPECT_EQ(counts.invalid, 6u);
  names.merge("site.i2p=" + d3 + "\n");  // a later source loses
  // The result is sorted by name; site.i2p carries d1 instead of the file's old value, while
  // kept.i2p comes from the file unchanged.
  EXPECT_EQ(names.render(), std::string(63, 'a') + ".i2p=" + d3 + "\nkept.i2p=" + old + "\nlast.i2p=" + d2 +
                                "\nsite.i2p=" + d1 + "\n");
}

// Lookups running while the file is rewritten again and again always find a name that every
// version holds: no lookup sees a half-written or empty file.
TEST(AddressBookFile, LookupsNeverSeeAHalfWrittenFile) {
  TempDir dir;
  auto file = (dir.path / "addressbook" / "addresses").string();
  std::string text;
  // More than 10 MB of text, so that a rewrite takes long enough for lookups to fall into it.
  for (int i = 0; i < 20000; ++i) text += "host" + std::to_string(i) + ".i2p=" + std::string(516, 'A') + "\n";
  // The first version must be in place before the reader starts, or an early lookup would count as
  // a miss.
  write_address_book(file, text);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, lookups{0};
  std::thread reader([&] {
    while (!done) {
      // This is the last name in the file, so a copy cut short at any point would lack it.
      if (!lookup_in_file(file, "host19999.i2p")) ++misses;
      ++lookups;
    }
  });
  for (int i = 0; i < 40; ++i) write_address_book(file, text);
  done = true;
  reader.join();
  // Without at least one lookup, zero misses would prove nothing.
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(misses.load(), 0);
}

// A site that serves one hosts.txt per path, counted per path.
class HostsSite {
 public:
  // Binds to port 0 on the loopback address, so the system picks a free port, which getsockname
  // then reports. One thread accepts and serves the connections one after another.
  HostsSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 64);
    socklen_t length = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes the blocked accept fail, which ends the thread so that
        // it can be joined.
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~HostsSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void set(const std::string& path, std::string status, std::string body) {
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(status), std::move(body)};
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A path that was never requested gives 0, because operator[] creates a zero entry.
    return hits_[path];
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads up to the blank line after the headers, records the request and answers with the page
  // set for its path, or with 404.
  void serve(int c) {
    std::string in;
    char buffer[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    // Skips the four characters of "GET ": in "GET /hosts.txt HTTP/1.1" the next space is at 14,
    // so ten characters from 4 give "/hosts.txt".
    auto path = in.substr(4, in.find(' ', 4) - 4);
    std::pair<std::string, std::string> page{"404 Not Found", ""};
    {
      // The hit is counted and the page chosen under one lock, so a page set after a hit was seen
      // cannot change that request's answer. The page is copied, so the lock is free while the
      // body is sent.
      std::lock_guard lock(mutex_);
      ++hits_[path];
      heads_.push_back(in);
      if (pages_.contains(path)) page = pages_[path];
    }
    auto answer = "HTTP/1.1 " + page.first + "\r\nContent-Length: " + std::to_string(page.second.size()) + "\r\n\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::size_t off = 0;
    while (off < page.second.size()) {
      // A client that stops at its size limit closes the connection early; MSG_NOSIGNAL turns that
      // into an error return instead of a signal that would end the test process.
      auto n = ::send(c, page.second.data() + off, page.second.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::map<std::string, int> hits_;
  std::vector<std::string> heads_;
};

// A listener that only counts connections (for URLs that must never be fetched).
struct CountingListener {
  // Accepts and closes connections without reading them; one attempt to connect is enough to raise
  // the count.
  CountingListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd, 16);
    socklen_t length = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    port = ntohs(sin.sin_port);
    thread = std::thread([this] {
      int c;
      while ((c = ::accept(fd, nullptr, nullptr)) >= 0) {
        ++connections;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  int fd;
  std::uint16_t port;
  std::atomic<int> connections{0};
  std::thread thread;
};

// Runs the real proxy between the download task and the local site, with the fake bridge routing
// two host names to it. The site is declared before the bridge, so its port is known when the
// routes are built and it outlives the bridge.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both names lead to the same site, so the tests tell the sources apart by path.
    bridge_ = std::make_unique<FakeSamBridge>(std::vector<std::string>{
        "--route", "hosts.i2p=" + std::to_string(site_.port()), "--route", "sub.i2p=" + std::to_string(site_.port())});
    ASSERT_TRUE(bridge_->started());
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    auto proxy = executor_.block_on(korvalen_cli::proxy::http::HttpProxy::create({0, "127.0.0.1"}, bridge_->port(), std::move(tx)));
    ASSERT_TRUE(proxy && proxy->ok());
    // The proxy was asked for port 0, so the port it really got has to be read back.
    proxy_port_ = (*proxy)->local_address()->port();
    // The proxy is passed as a parameter and so lives in the coroutine's frame; a capture would be
    // lost with the temporary lambda.
    korvalen_runtime::runtime::AsyncRuntime::spawn(
        [](korvalen_cli::proxy::http::HttpProxy p) -> korvalen_base::task::Async<void> { co_await p.run(); }(
            std::move(**proxy)));
  }

  // Runs the download task to its end (every source answered, or given up).
  void run_task(std::string main_url, std::vector<std::string> subscriptions, DownloadTiming timing = fast()) {
    korvalen_cli::config::AddressBookConfig config{std::move(main_url), std::move(subscriptions)};
    auto manager = AddressBookManager::create(dir_.path, config);
    ASSERT_TRUE(manager.ok());
    // The signal is sent before the task starts, since the fixture's proxy is already up.
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    (void)tx.send(korvalen_base::task::Unit{});
    executor_.block_on(manager->run("127.0.0.1", proxy_port_, std::move(rx), timing));
  }
  // Shortens the wait between attempts to 50 ms, so five failed attempts add about a quarter of a
  // second instead of 150 s.
  static DownloadTiming fast() {
    DownloadTiming t;
    t.retry_delay = std::chrono::milliseconds(50);
    return t;
  }
  fs::path book() const { return dir_.path / "addressbook" / "addresses"; }

  Executor executor_{3};
  TempDir dir_;
  HostsSite site_;
  std::unique_ptr<FakeSamBridge> bridge_;
  std::uint16_t proxy_port_ = 0;
};

// Mixes good, bad, repeated and forbidden entries over several sources, then checks the file, the
// log and the traffic.
TEST_F(Downloads, MergesValidNamesThroughTheProxyAndNeverLeavesIt) {
  korvalen_base::log::CaptureLogs logs;
  auto c = new_destination(), other = new_destination(), old = new_destination();
  write(book(), "earlier.i2p=" + old + "\n");
  // Just the first site.i2p line is usable: the others are a bad name, a command line, a repeat,
  // and a destination that is "zz" once its suffix is cut.
  site_.set("/hosts.txt", "200 OK",
            "site.i2p=" + c + "\nbad name.i2p=" + c + "\n#!action=remove\nsite.i2p=" + other + "\nx.i2p=zz#!sig=1\n");
  site_.set("/sub.txt", "200 OK", "site.i2p=" + other + "\nsub-only.i2p=" + other + "#!sig=abc\n");
  // Listens where the https URL points, so an attempt to fetch it past the proxy would be counted.
  CountingListener direct;
  auto https = "https://127.0.0.1:" + std::to_string(direct.port) + "/hosts.txt";
  run_task("http://hosts.i2p/hosts.txt", {https, "http://sub.i2p/sub.txt", "http://example.com/hosts.txt"});

  // The subscription's site.i2p loses to the main file's value, and its sub-only.i2p entry is
  // stored without the "#!" suffix.
  EXPECT_EQ(read(book()), "earlier.i2p=" + old + "\nsite.i2p=" + c + "\nsub-only.i2p=" + other + "\n");
  EXPECT_EQ(direct.connections.load(), 0);
  EXPECT_EQ(logs.count("hosts.txt downloaded"), 2u);
  EXPECT_EQ(logs.count("skipping address book url that is not http"), 1u);
  // The clearnet host was refused by the proxy five times (400), and never reached any site.
  EXPECT_EQ(logs.count("request to address book server failed"), 5u);
  auto heads = site_.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_NE(heads[0].find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos);  // none sent, none added
  EXPECT_TRUE(bridge_->violations().empty());

  // The router's lookups see the new file.
  AddressBookHandle handle(std::make_shared<const std::string>(book().string()));
  EXPECT_EQ(handle.resolve_base64("site.i2p"), c);
}

// An empty 200 keeps every name; a body over the limit and a 404 are failed attempts that
// leave the file alone; the main file is retried until it arrives.
TEST_F(Downloads, BadDownloadsNeverWipeTheBook) {
  auto d = new_destination();
  write(book(), "kept.i2p=" + d + "\n");
  site_.set("/hosts.txt", "200 OK", "");
  // Returning at all shows that the empty answer ended the main file's retries, which otherwise
  // have no limit.
  run_task("http://hosts.i2p/hosts.txt", {});
  EXPECT_EQ(read(book()), "kept.i2p=" + d + "\n");

  auto timing = fast();
  timing.limits.max_bytes = 1 << 20;
  // 2 MiB against a limit of 1 MiB, so each attempt fails on size.
  site_.set("/big.txt", "200 OK", std::string(2 << 20, 'a'));
  run_task("http://hosts.i2p/hosts.txt", {"http://sub.i2p/big.txt", "http://sub.i2p/missing.txt"}, timing);
  // Five is the default number of attempts for a subscription; both failing sources use them up.
  EXPECT_EQ(site_.hits("/big.txt"), 5);
  EXPECT_EQ(site_.hits("/missing.txt"), 5);
  EXPECT_EQ(read(book()), "kept.i2p=" + d + "\n");
  for (const auto& entry : fs::directory_iterator(book().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "addresses");  // no temporary file left
  }

  // The main file answers 404 twice before it arrives.
  std::thread later([this, d] {
    while (site_.hits("/late.txt") < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The page appears only after the third request was counted, so at least three requests get a
    // 404 and a later one gets the names.
    site_.set("/late.txt", "200 OK", "late.i2p=" + d + "\n");
  });
  run_task("http://hosts.i2p/late.txt", {});
  later.join();
  EXPECT_GE(site_.hits("/late.txt"), 3);
  EXPECT_EQ(read(book()), "kept.i2p=" + d + "\nlate.i2p=" + d + "\n");
}

TEST_F(Downloads, WaitsForTheProxyAndEndsWithoutIt) {
  korvalen_base::log::CaptureLogs logs;
  auto manager = AddressBookManager::create(dir_.path, {"http://hosts.i2p/hosts.txt", std::nullopt});
  ASSERT_TRUE(manager.ok());
  {
    auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
    // The thread ends without sending and its closure destroys the sender. It is joined before the
    // task starts, so the task finds the channel already closed.
    std::thread([sender = std::move(tx)]() mutable { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }).join();
    executor_.block_on(manager->run("127.0.0.1", proxy_port_, std::move(rx), fast()));
  }
  EXPECT_TRUE(logs.contains("http proxy failed to start, cannot start address book"));
  // A subscription alone does not enable downloads; its path "/" must see no request.
  auto disabled = AddressBookManager::create(dir_.path, {std::nullopt, std::vector<std::string>{"http://sub.i2p/"}});
  auto [tx, rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
  // Here `tx` is still alive and unsent, so the call can return only because the task stops before
  // it waits for the signal.
  executor_.block_on(disabled->run("127.0.0.1", proxy_port_, std::move(rx), fast()));
  EXPECT_TRUE(logs.contains("address book download disabled"));
  EXPECT_EQ(site_.hits("/"), 0);
  // Neither run got as far as writing, so the book was not created.
  EXPECT_FALSE(fs::exists(book()));
}

}  // namespace
