/*
 * Holds the console's page as one string literal with its styles and script inside, so a browser
 * needs no second request for them. The script opens a WebSocket to "/ws" on the host and port the
 * page came from. Each message from it is parsed as JSON and replaces the texts of the overview
 * panel. The two shutdown buttons send {"type":"command","action":...} back over the same socket,
 * with the action names parse_command compares against. The chosen theme is kept in the browser's
 * local storage and never reaches the server.
 */
#include "korvalen-cli/ui/web/page.hpp"

namespace korvalen_cli::ui::web {
namespace {

// Destination names come from SAM clients: they are inserted as text, never as markup, or a
// name could run script in the console's own origin, which may send the shutdown commands.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Web console</title>
<style>
  body { margin: 0; font-family: sans-serif; background: #f4f4f4; color: #202020; display: flex; min-height: 100vh; }
  #sidebar { width: 200px; background: #e0e0e0; display: flex; flex-direction: column; padding: 16px; box-sizing: border-box; }
  #sidebar h2 { margin-top: 0; }
  .tab { padding: 8px; cursor: pointer; border-radius: 4px; }
  .tab.active { background: #c8c8c8; font-weight: bold; }
  #themeBtn { margin-top: auto; }
  main { flex: 1; padding: 24px; }
  .panel { display: none; }
  .panel.active { display: block; }
  .panel p { margin: 6px 0; }
  button { padding: 8px 12px; margin-right: 8px; cursor: pointer; }
  body.dark-mode { background: #181818; color: #e0e0e0; }
  body.dark-mode #sidebar { background: #262626; }
  body.dark-mode .tab.active { background: #404040; }
  body.dark-mode button { background: #333333; color: #e0e0e0; border: 1px solid #555555; }
</style>
</head>
<body>
<nav id="sidebar">
  <h2>Web console</h2>
  <div class="tab active" data-panel="status">Overview</div>
  <div class="tab" data-panel="destination">Destination</div>
  <button id="themeBtn">Dark mode</button>
</nav>
<main>
  <section id="status" class="panel active">
    <h1>Overview</h1>
    <p><b id="uptime"></b></p>
    <p><b id="routerStatus"></b></p>
    <p><b id="bandwidth"></b></p>
    <p><b id="numRouters"></b></p>
    <p><b id="tunnelBuildRatio"></b></p>
    <p><b id="numTransitTunnels"></b></p>
    <p><b id="transitBandwidth"></b></p>
    <button id="gracefulShutdownBtn">Graceful shutdown</button>
    <button id="forcefulShutdownBtn">Forceful shutdown</button>
  </section>
  <section id="destination" class="panel">
    <h1>Server destinations</h1>
    <div id="serverDestinations"></div>
    <h1>Client destinations</h1>
    <div id="clientDestinations"></div>
  </section>
</main>
<script>
(function () {
  var tabs = document.querySelectorAll(".tab");
  tabs.forEach(function (tab) {
    tab.addEventListener("click", function () {
      tabs.forEach(function (t) { t.classList.remove("active"); });
      document.querySelectorAll(".panel").forEach(function (p) { p.classList.remove("active"); });
      tab.classList.add("active");
      document.getElementById(tab.getAttribute("data-panel")).classList.add("active");
    });
  });

  var themeBtn = document.getElementById("themeBtn");
  function showTheme(dark) {
    document.body.classList.toggle("dark-mode", dark);
    themeBtn.textContent = dark ? "Light Mode" : "Dark Mode";
  }
  if (localStorage.getItem("theme") === "dark") showTheme(true);
  themeBtn.addEventListener("click", function () {
    var dark = !document.body.classList.contains("dark-mode");
    localStorage.setItem("theme", dark ? "dark" : "light");
    showTheme(dark);
  });

  function setText(id, value) { document.getElementById(id).textContent = value; }
  function addLine(container, text) {
    var line = document.createElement("p");
    line.textContent = text;
    container.appendChild(line);
  }

  var socket = new WebSocket("ws://" + window.location.host + "/ws");
  socket.onmessage = function (event) {
    var data = JSON.parse(event.data);
    setText("routerStatus", data.status);
    setText("uptime", data.uptime);
    setText("bandwidth", data.bandwidth);
    setText("numRouters", data.num_routers);
    setText("numTransitTunnels", data.num_transit_tunnels);
    setText("tunnelBuildRatio", data.tunnel_build_ratio);
    setText("transitBandwidth", data.transit_bandwidth);
    if (Array.isArray(data.server_destinations)) {
      var servers = document.getElementById("serverDestinations");
      servers.replaceChildren();
      data.server_destinations.forEach(function (pair) {
        addLine(servers, pair[0] + ": http://" + pair[1] + ".b32.i2p");
      });
    }
    if (Array.isArray(data.client_destinations)) {
      var clients = document.getElementById("clientDestinations");
      clients.replaceChildren();
      data.client_destinations.forEach(function (name) { addLine(clients, name); });
    }
  };

  function send(action) { socket.send(JSON.stringify({ type: "command", action: action })); }
  document.getElementById("gracefulShutdownBtn").addEventListener("click", function () { send("graceful_shutdown"); });
  document.getElementById("forcefulShutdownBtn").addEventListener("click", function () { send("forceful_shutdown"); });
})();
</script>
</body>
</html>
)html";

}  // namespace

// The view refers to a literal with static lifetime, so it stays valid for the whole run and costs
// no copy here. The page is tied to the status message by its keys: the script reads status,
// uptime, bandwidth, num_routers and the others by name, so renaming one has to happen on both
// sides. The destination lists are redrawn only when their key holds an array: an empty array
// clears the list, while a message without the key leaves the old lines standing. Text added to
// the page must not contain the raw string's closing delimiter.
std::string_view index_page() noexcept { return kPage; }

}  // namespace korvalen_cli::ui::web
