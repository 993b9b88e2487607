/*
 * Builds a small desktop machine for contract tests and judges what the program under test did to
 * it. Construction fills a home folder and starts local peers, keeping texts for placeholders in
 * `places_` and, in `unavailable_`, reasons why a part could not be made. `start` then runs the
 * plugin with stubbed rows and puts a copy on the clipboard, so it has to come before steps and
 * effects that look at the X display. `before` brings the desktop into a state, and `effect` and
 * the functions from `checks` compare answers with files, X windows, peer records and the shared
 * log of seen messages. Judgements come back as an optional text: empty means all is well, a text
 * is the reason it is not.
 */
#include "contract_world.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "../agent_engine/engine_test_support.hpp"
#include "../base/http_test_support.hpp"
#include "../connectivity/tunnel_peer.hpp"
#include "../framework_gtk/desktop_peers.hpp"
#include "../framework_sni/tray_peer.hpp"
#include "../provisioning_bluez/bluez_peer.hpp"
#include "../support/ssh_peers.hpp"
#include "agent_host/profile_paths.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "framework/invocation.hpp"
#include "framework/scope.hpp"
#include "provisioning/ble_messages.hpp"
#include "source_paths.hpp"
#include "trust/signature.hpp"
#include "trust/trust_commands.hpp"

namespace orvik::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using base::testing::ChildPeer;
using base::testing::HttpPeer;
using base::testing::read_text;
using base::testing::write_text;

namespace {

// Hands back the raw status of std::system, not an exit code, so callers compare it with 0 only.
// The command goes through /bin/sh; paths put into it need shell_quoted first.
int sh(const std::string& command) { return std::system(command.c_str()); }

// Collects standard output only and drops the exit status. A command that fails silently and a
// pipe that cannot be opened both give an empty text, so callers judge the text, and add 2>&1
// where the error message should be part of it.
std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the quoting, adds an escaped quote and opens it again. The text it's becomes 'it'\''s', which
// the shell reads back as one word.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Waits until `done` holds, at most `limit`; its last reason when it never does.
std::optional<std::string> within(std::chrono::milliseconds limit,
                                  const std::function<std::optional<std::string>()>& why) {
  // The condition is asked before the clock is looked at, so it runs at least once even with a
  // limit of zero. The limit is not a hard stop: a slow `why` finishes its round first. An empty
  // result means the condition held.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<std::string> reason = why();
    if (!reason || std::chrono::steady_clock::now() >= deadline) return reason;
    std::this_thread::sleep_for(50ms);
  }
}

// The scripted appliance of the BlueZ peer: the provisioning service with every characteristic,
// answering each request with the request itself behind "OK:", and the reads and listings the
// provisioning commands make with fixed answers.
Json bluez_world() {
  using namespace provisioning;
  Json characteristics = Json::array();
  for (auto uuid : {WIFI_CREDENTIALS_CHAR, WIFI_LIST_CHAR, IP_ADDRESS_CHAR, CHANGE_WIFI_CHAR,
                    NETWORK_INFO_CHAR, IP_CONFIG_CHAR, DEVICE_NAME_CHAR, HOSTNAME_CHAR}) {
    characteristics.push_back(std::string(uuid));
  }
  const Json echo = {{"echo_prefix", "OK:"}};
  // The texts of one reply in the order they are sent. The Wi-Fi list and the IP configuration
  // below are each a single JSON array cut in the middle of an object, so neither half parses
  // without the other.
  auto chunks = [](std::vector<std::string> texts) { return Json{{"chunks", texts}}; };
  // A reply bound to the full text of one request, null members included, so changing a request's
  // spelling in the program means changing it here. `otherwise` is left out entirely when null
  // rather than written as a null reply.
  auto by_request = [](std::string request, Json reply, Json otherwise = nullptr) {
    Json out = {{"by_request", {{request, reply}}}};
    if (!otherwise.is_null()) out["otherwise"] = otherwise;
    return out;
  };
  // The replies are keyed by characteristic UUID. The two credential writes only echo; the
  // configuration and host name characteristics answer their "get" request with data and echo
  // whatever else is written to them.
  Json replies = Json::object();
  replies[std::string(WIFI_CREDENTIALS_CHAR)] = echo;
  replies[std::string(CHANGE_WIFI_CHAR)] = echo;
  replies[std::string(WIFI_LIST_CHAR)] =
      by_request(std::string(WIFI_FULL_LIST_REQUEST),
                 chunks({R"([{"network":"Casa","mode":"Infra","channel":"6","rate":"54 Mbit/s",)",
                         R"("signal":"70","bars":"▂▄▆_","security":"WPA2"}])"}));
  replies[std::string(NETWORK_INFO_CHAR)] = by_request(
      std::string(NETWORK_INFO_FULL_REQUEST),
      chunks({R"([{"TYPE":"wifi","STATE":"connected","CONNECTION":"Casa","DEVICE":"wlan0"}])"}));
  replies[std::string(IP_ADDRESS_CHAR)] = by_request(R"({"offset":"0"})", chunks({"192.0.2.10"}));
  replies[std::string(IP_CONFIG_CHAR)] = by_request(
      R"({"action":"get_config","interface":null,"ip":null,"subnetMask":null,"gateway":null,"dns":null})",
      chunks({R"([{"name":"Cablata","type":"ethernet","device":"eth0","ip":"192.0.2.5",)",
              R"("gateway":"192.0.2.1","dns":"192.0.2.53"}])"}),
      echo);
  replies[std::string(HOSTNAME_CHAR)] = by_request(R"({"action":"get","hostname":null})",
                                                   chunks({R"({"hostname":"kelvo-01"})"}), echo);
  // DEVICE_NAME_CHAR has a fixed value instead of a scripted reply. The advertised name "Kelvo"
  // and that value "Kelvo-01" differ on purpose of the data, so a test can tell which of them an
  // answer carries.
  Json appliance = {{"address", "0A:1B:2C:3D:4E:5F"},
                    {"name", "Kelvo"},
                    {"rssi", -50},
                    {"uuids", Json::array({std::string(PROVISIONING_SERVICE_UUID)})},
                    {"values", {{std::string(DEVICE_NAME_CHAR), "Kelvo-01"}}},
                    {"replies", replies}};
  appliance["services"] = Json::array(
      {{{"uuid", std::string(PROVISIONING_SERVICE_UUID)}, {"characteristics", characteristics}}});
  return {{"adapters", Json::array({{{"name", "hci0"}}})}, {"devices", Json::array({appliance})}};
}

// The appliance's HTTP services the commands reach: its health address, and the signaling
// service's peer list naming the tunnel endpoint.
Json appliance_script(const std::string& tunnel_key, const std::string& tunnel_endpoint) {
  // The two entries spell their members differently, peerId against peer_id, publicKey against
  // public_key, isOnline against is_online, and the second has a null endpoint and no label.
  // Bringing them into one form would narrow what the listing is tested with.
  Json peers = {{"peers", Json::array({{{"peerId", "kelvo-ufficio"},
                                        {"publicKey", tunnel_key},
                                        {"endpoint", tunnel_endpoint},
                                        {"isOnline", true},
                                        {"label", "Ufficio"}},
                                       {{"peer_id", "kelvo-casa"},
                                        {"public_key", tunnel_key},
                                        {"endpoint", nullptr},
                                        {"is_online", false}}})}};
  // The body of a reply is text, which is why the peer list is dumped to a string instead of being
  // nested as JSON.
  return {
      {"routes",
       Json::array({{{"path", "/api/health"},
                     {"replies", Json::array({{{"status", 200},
                                               {"headers",
                                                {{"Content-Type", "application/json"},
                                                 {"x-request-id", "req-contract-1"}}},
                                               {"body", R"({"status":"ok"})"}}})}},
                    {{"path", "/api/signaling/peers"},
                     {"method", "GET"},
                     {"replies", Json::array({{{"status", 200},
                                               {"headers", {{"Content-Type", "application/json"}}},
                                               {"body", peers.dump()}}})}}})}};
}

// A network namespace of the run's own, with a veth pair to a second one in which a multicast
// DNS publisher announces an appliance: the discovery reaches only these interfaces.
struct LanNamespace {
  // Set before the namespace is created, so the destructor may try to delete one that was never
  // made; the error output of that command is thrown away.
  std::string peer_ns;
  std::unique_ptr<ChildPeer> publisher;
  ~LanNamespace() {
    // The publisher runs inside the namespace and has to end first: deleting the name alone would
    // leave the namespace alive for as long as a process is in it. Once it is gone, p0 goes with
    // it, and so does o0, its other end.
    publisher.reset();
    if (!peer_ns.empty()) sh("ip netns del " + peer_ns + " 2>/dev/null");
  }
};

}  // namespace

// The session bus of the desktop the program runs on, with a notification daemon. One for the
// process, never stopped by the test: GLib ends a process whose session bus goes away, so it
// ends with the process instead (its daemons are tied to the process's end).
framework::gtk::testing::PrivateSessionBus* desktop_bus() {
  // Made on the first call and kept for the life of the process. A failed start is remembered as a
  // null pointer as well, so later callers get the same answer and do not wait again.
  static framework::gtk::testing::PrivateSessionBus* bus = [] {
    auto* made = new framework::gtk::testing::PrivateSessionBus();
    if (!made->start(30000))
      return static_cast<framework::gtk::testing::PrivateSessionBus*>(nullptr);
    return made;
  }();
  return bus;
}

const std::string& desktop_bus_address() {
  // The bus has to be started before the variable is read, since the address is taken from the
  // environment the start leaves behind. The text is copied once, so later changes of the variable
  // do not alter it. An empty address tells the constructor that there is no bus.
  static const std::string address = [] {
    if (!desktop_bus()) return std::string();
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return std::string(named ? named : "");
  }();
  return address;
}

// ---- SeenLog ----

void SeenLog::add(Seen seen) {
  // Adding and waking happen under the one mutex the readers use, so a waiter either finds the
  // entry in its scan or is woken for it.
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(seen));
  cv_.notify_all();
}

// Gives copies, so the result stays valid while other threads keep adding. `match` runs with the
// mutex held and must not call the log itself. A `from` beyond the end gives an empty result.
std::vector<Seen> SeenLog::all(const std::function<bool(const Seen&)>& match, std::size_t from) {
  std::lock_guard lock(mu_);
  std::vector<Seen> out;
  for (std::size_t i = from; i < seen_.size(); ++i) {
    if (match(seen_[i])) out.push_back(seen_[i]);
  }
  return out;
}

// Also serves as a mark: the size taken now, passed later as `from`, limits a search to what was
// added in between.
std::size_t SeenLog::size() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// Entries from `from` on are looked at first, so a message that came before the call is found
// without waiting. `match` runs with the mutex held, as in `all`, and the result is a copy.
std::optional<Seen> SeenLog::wait_for(const std::function<bool(const Seen&)>& match,
                                      std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Remembers how far the scan has come. With from = 3 and five entries, 3 and 4 are tested once;
  // after a wake-up the scan goes on at 5. This relies on entries being added at the end only.
  std::size_t looked = from;
  for (;;) {
    for (; looked < seen_.size(); ++looked) {
      if (match(seen_[looked])) return seen_[looked];
    }
    // An entry can arrive between the timeout and the moment the mutex is held again, so the new
    // entries get one last look before the wait is given up. A wake-up without a new entry simply
    // goes round the loop again.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; looked < seen_.size(); ++looked) {
        if (match(seen_[looked])) return seen_[looked];
      }
      return std::nullopt;
    }
  }
}

// ---- the peers ----

struct ContractWorld::Peers {
  // Members are destroyed in reverse order of declaration. The two folders stand first so that
  // they outlive the peers below that were given them for their scripts and records.
  agent::engine::testing::TempDir scripts;
  base::testing::TempDir files;
  std::unique_ptr<LanNamespace> lan;
  std::unique_ptr<framework::sni::testing::TrayDesktop> tray;
  // Remembers that the tray item has registered once, so later tray clicks do not wait for the
  // registration again.
  bool tray_registered = false;
  std::unique_ptr<provisioning::testing::BluezPeer> bluez;
  std::unique_ptr<agent::engine::testing::FakeModelServer> model;
  std::unique_ptr<connectivity::testing::EchoServer> echo;
  std::unique_ptr<connectivity::testing::FakeAppliance> tunnel;
  std::unique_ptr<HttpPeer> appliance;
  std::unique_ptr<ChildPeer> upload;
  // The upload service writes one JSON object per line here; the "request" effect reads the file
  // anew on each try.
  fs::path upload_record;
  std::unique_ptr<test_support::Sshd> sshd;
  // Started by `start`, not by the constructor, because it belongs to the display the window runs
  // on.
  std::unique_ptr<ChildPeer> clipboard;
  std::unique_ptr<ChildPeer> pct;
  std::unique_ptr<ChildPeer> sibling;
  // Output of the TLS server: first the line naming its port, later the request it received. It
  // stays unset when the server's preconditions are missing.
  fs::path pct_out;
  std::string display;
  fs::path cards;
};

namespace {

// The names this process resolves beside the machine's own: the e-justice test host is this
// machine. Set once a mount namespace of the process's own holds the file.
bool& hosts_isolated() {
  // Handed out by reference so that isolate_machine can set it. While it is false the constructor
  // reports the e-justice endpoint as unavailable, because its name would not lead to this
  // machine.
  static bool isolated = false;
  return isolated;
}

}  // namespace

// Done once per process, since a later world finds itself in the namespaces already and takes over
// the first result. unshare moves only the calling thread, and threads and children made
// afterwards inherit from it. Peers that must reach each other over loopback therefore have to be
// started after this call, from the same thread.
bool ContractWorld::isolate_machine() {
  static const bool isolated = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    // A private view of the mounts, so that a hosts file of the run's own can stand over the
    // machine's; without it the run goes on with the machine's names.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
      // characters.
      char folder[] = "/tmp/orvik-contract-hosts-XXXXXX";
      if (::mkdtemp(folder) != nullptr) {
        const std::string hosts = std::string(folder) + "/hosts";
        // The machine's own entries are kept and the test host is added at the end, so names such
        // as localhost go on resolving.
        write_text(hosts, read_text("/etc/hosts") + "\n127.0.0.1 pst.giustizia-test.it\n");
        // The mounts were made private above, so this bind mount stays within the process's view
        // and does not spread to the machine's. Only its success sets the flag; a failure here
        // leaves the network namespace in use all the same.
        hosts_isolated() = ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        // The mount holds the file; its name is not needed any more.
        ::unlink(hosts.c_str());
        ::rmdir(folder);
      }
    }
    // Loopback is down in a new namespace; the peers listen there.
    return sh("ip link set lo up") == 0;
  }();
  return isolated;
}

// The order matters in places: the environment is prepared before the commands and peers that
// inherit it, isolate_machine runs before the peers that listen on loopback, and values such as
// the tunnel's key are known before the scripts that quote them. Nothing of the program runs yet;
// `start` does that.
ContractWorld::ContractWorld() : peers_(std::make_unique<Peers>()) {
  Peers& p = *peers_;
  auto& env = window_.env();
  const fs::path home = window_.home();
  const fs::path work = home / "work";
  // The keys carry their braces, since `fill` searches for them literally. Adding a place here
  // makes it usable in stubs and in any other text passed through `fill`.
  places_["{home}"] = home.string();
  places_["{work}"] = work.string();
  places_["{run}"] = window_.dir().string();

  // Settings inherited from whoever runs the tests would send requests past the local peers
  // through a proxy, or swap the certificates that TLS trusts.
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy",
        "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "ZL_PKCS11_MODULE"}) {
    env.unset(name);
  }
  // git refuses to commit without an identity, and the new home folder has no git configuration to
  // take one from. Author and committer are separate variables, so both need a name and an
  // address.
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env.set(name, "Contract");
  for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
    env.set(name, "contract@example.invalid");
  }

  // The user's folders, named as a desktop in Italian names them.
  for (const char* folder : {"Scrivania", "Documenti", "Scaricati"}) {
    fs::create_directories(home / folder);
  }
  fs::create_directories(home / ".config");
  // $HOME is written literally; whoever reads the file puts the home folder in its place.
  write_text(home / ".config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/Scrivania\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documenti\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n");

  // A repository with one commit and a bare remote it tracks; gh answers from a folder.
  const fs::path remote = window_.dir() / "remote.git";
  fs::create_directories(work);
  // Runs git on the work folder without changing this process's own current directory.
  const std::string git = "git -C " + shell_quoted(work.string()) + " ";
  write_text(work / "notes.txt", "hello\n");
  write_text(work / "AGENTS.md", "# Regole\nScrivi test.\n");
  // The chain stops at its first failing command, so a single status covers all of it. The bare
  // remote comes first because the last step pushes to it, and -u makes main track origin/main.
  const int made = sh("git init -q --bare -b main " + shell_quoted(remote.string()) + " && " + git +
                      "init -q -b main && " + git + "add -A && " + git + "commit -q -m first && " +
                      git + "remote add origin " + shell_quoted(remote.string()) + " && " + git +
                      "push -q -u origin main 2>/dev/null");
  if (made != 0) unavailable_["git"] = "the repository could not be made";
  // Changed after the commit, which leaves one modified tracked file and one untracked file, while
  // AGENTS.md stays as committed. The "committed" effect later expects this state to be gone.
  write_text(work / "notes.txt", "hello\nworld\n");
  write_text(work / "draft.md", "new file\n");
  places_["{remote}"] = remote.string();
  const fs::path gh_state = window_.dir() / "gh";
  fs::create_directories(gh_state);
  env.set("GH_STANDIN_STATE", gh_state.string());
  env.set("PATH", test::peers_dir() + "/gh_cli:" + std::string(std::getenv("PATH")));
  places_["{gh}"] = gh_state.string();

  // The suite's shared files, the command-line agent's settings and SSH list, as earlier
  // sessions left them.
  fs::create_directories(home / ".zandrel/suite");
  write_text(home / ".zandrel/suite/appearance.json", R"({"theme":"light","scale":1})");
  fs::create_directories(home / ".zandrel/agent");
  write_text(home / ".zandrel/agent/settings.json", R"({"keep":1,"theme":"dark"})");
  write_text(home / ".zandrel/agent/ssh.json",
             R"({"servers":[{"name":"casa","host":"10.0.0.5"}]})");

  // Files the temporary-file and drop commands work on.
  write_text(home / "Scaricati/report.txt", "quarterly\n");
  fs::create_directories(home / "Documenti/Progetto/sub");
  write_text(home / "Documenti/Progetto/a.md", "uno\n");
  write_text(home / "Documenti/Progetto/sub/b.txt", "due\n");

  // The desktop's programs the commands start, played by stand-ins that note how they were
  // started: the settings application, the sound server's client (one program holds the
  // microphone), and the default application of the file types the program hands to the desktop.
  const fs::path bin = window_.dir() / "bin";
  const fs::path calls = window_.dir() / "calls";
  fs::create_directories(bin);
  fs::create_directories(calls);
  places_["{calls}"] = calls.string();
  // The script adds its arguments as one line to calls/NAME.log and then runs `then`. The quoted
  // path and the .log after it join into one shell word: opener started on /x/a.txt adds the line
  // /x/a.txt to opener.log, which is what the "opened" effect reads.
  auto stand_in = [&](const std::string& name, const std::string& then) {
    write_text(bin / name, "#!/bin/sh\necho \"$*\" >> " + shell_quoted((calls / name).string()) +
                               ".log\n" + then);
    // Replaces the mode with 0755. Without the execute bits the shell and the desktop would not
    // start the file as a program.
    fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  };
  stand_in("gnome-control-center", "");
  // Prints this one recording stream whatever it is asked, after its arguments have been logged.
  stand_in("pactl",
           "echo '[{\"index\":7,\"corked\":false,\"properties\":"
           "{\"application.name\":\"Zoom Meetings\",\"application.process.binary\":\"zoom\"}}]'\n");
  stand_in("opener", "");
  // ssh keeps its known hosts beside it, not in the machine user's home.
  test_support::write_test_ssh_client(bin);
  // Lets a test look at or fill the file in which the test ssh client records host keys.
  places_["{ssh_known_hosts}"] = (bin / "known_hosts").string();
  fs::create_directories(home / ".local/share/applications");
  write_text(home / ".local/share/applications/contract-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Contract opener\nExec=" +
                 (bin / "opener").string() + " %f\nMimeType=text/plain;application/pdf;\n");
  // Another application of the suite, installed as the handler of its link scheme and running.
  const fs::path sibling = window_.dir() / "apps/ferrow";
  fs::create_directories(sibling.parent_path());
  // A real executable under the application's own path is needed: a shell script would show up in
  // the process list as its interpreter. sleep does nothing else and accepts a duration.
  fs::copy_file("/bin/sleep", sibling);
  write_text(home / ".local/share/applications/ferrow.desktop",
             "[Desktop Entry]\nType=Application\nName=Ferrow\nExec=\"" + sibling.string() +
                 "\" %u\nMimeType=x-scheme-handler/ferrow;\n");
  // Runs for 600 seconds and then ends by itself, so after ten minutes the application no longer
  // counts as running.
  p.sibling = std::make_unique<ChildPeer>(std::vector<std::string>{sibling.string(), "600"});
  // Ties the types and the link scheme to the entries written above. The names must match the file
  // names of those .desktop files, or the desktop would fall back to another application.
  write_text(home / ".config/mimeapps.list",
             "[Default Applications]\ntext/plain=contract-opener.desktop\n"
             "application/pdf=contract-opener.desktop\nx-scheme-handler/ferrow=ferrow.desktop\n");
  // Put in front of the path that already has the gh folder, so the search goes through bin, then
  // gh_cli, then the machine's own programs.
  env.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  places_["{config}"] = (home / ".config/com.fennick.zandrel").string();
  places_["{data}"] = (home / ".local/share/com.fennick.zandrel").string();

  // The agent's saved sessions and grants of the profile "contract".
  if (auto dir = agent_host::local_agent_profile_dir("contract")) {
    places_["{profile_dir}"] = dir->string();
  }

  // The discovery's interfaces are made only in the run's own network namespace.
  if (!isolate_machine()) {
    unavailable_["netns"] = "making network namespaces needs root";
  } else {
    p.lan = std::make_unique<LanNamespace>();
    // Named network namespaces are visible by name beyond this process, so the process id and a
    // random number below 100000 keep runs side by side from choosing the same one.
    p.lan->peer_ns = "orvik-contract-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::random_device{}() % 100000);
    const bool linked =
        sh("ip netns add " + p.lan->peer_ns) == 0 &&
        sh("sysctl -qw net.ipv6.conf.default.accept_dad=0 && ip link add o0 type veth peer name p0 "
           "netns " +
           p.lan->peer_ns + " && ip addr add 10.77.0.1/24 dev o0 && ip link set o0 up") == 0 &&
        sh("ip netns exec " + p.lan->peer_ns +
           " sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev p0 && ip link set p0 up'") ==
            0;
    if (linked) {
      // Run through ip netns exec, so that its announcements leave by p0 and reach the program
      // only over the veth pair.
      p.lan->publisher = std::make_unique<ChildPeer>(std::vector<std::string>{
          "/usr/sbin/ip", "netns", "exec", p.lan->peer_ns, "/usr/bin/python3",
          test::peers_dir() + "/mdns_publisher.py", "--address", "10.77.0.2", "--name",
          "Kelvo Ufficio", "--host", "kelvo-ufficio.local.", "--port", "8443"});
      // Waiting for this line means the publisher is up before a test starts a discovery. Any
      // other first line marks the network part as unavailable instead of ending the run.
      if (p.lan->publisher->first_line() != "READY") unavailable_["netns"] = "no mDNS publisher";
    } else {
      unavailable_["netns"] = "the veth pair could not be made";
    }
  }

  // The desktop's session bus with a notification daemon, and a tray host on it.
  if (const std::string& address = desktop_bus_address(); address.empty()) {
    unavailable_["desktop"] = "no private session bus";
  } else {
    // Set before the tray host and the program start, so that both end up on the same private bus.
    env.set("DBUS_SESSION_BUS_ADDRESS", address);
    p.tray = std::make_unique<framework::sni::testing::TrayDesktop>(address);
    if (!p.tray->ready()) unavailable_["tray"] = "the tray host did not start";
  }

  // A BlueZ with one appliance, on a private bus that stands for the system bus.
  try {
    // Construction throws when the peer cannot be started. The handler turns that into an
    // unavailable part, so tests that need no Bluetooth can still run.
    p.bluez = std::make_unique<provisioning::testing::BluezPeer>(bluez_world());
    env.set("DBUS_SYSTEM_BUS_ADDRESS", p.bluez->address());
  } catch (const std::exception& e) {
    unavailable_["bluez"] = e.what();
    // Points to a socket that nobody made, so that the program fails to connect and does not reach
    // the machine's real system bus.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (window_.dir() / "no-bus").string());
  }

  // The appliance's model server, its tunnel endpoint and HTTP services, and its file service.
  p.model = std::make_unique<agent::engine::testing::FakeModelServer>(
      p.scripts,
      Json{{"models", {{{"json", {{"data", {{{"id", "m"}, {"context_window", 65536}}}}}}}}},
           {"chat",
            {{{"events",
               {{{"choices", {{{"delta", {{"content", "Fatto."}}}, {"finish_reason", nullptr}}}}},
                {{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}}}},
              {"done", true}}}}});
  places_["{model}"] = p.model->origin();
  p.echo = std::make_unique<connectivity::testing::EchoServer>();
  // The appliance forwards the tunnel's stream to the echo server's port, so the echo server has
  // to be there first.
  p.tunnel = std::make_unique<connectivity::testing::FakeAppliance>(p.echo->port());
  places_["{tunnel_key}"] = p.tunnel->public_key;
  places_["{tunnel_endpoint}"] = p.tunnel->endpoint();
  // Made after the tunnel, since the peer list in its script names the tunnel's key and endpoint.
  p.appliance = std::make_unique<HttpPeer>(
      p.files, appliance_script(p.tunnel->public_key, p.tunnel->endpoint()),
      std::vector<std::string>{}, "appliance");
  places_["{appliance}"] = p.appliance->url("");
  p.upload_record = p.files / "upload-record.jsonl";
  write_text(p.files / "upload-script.json", R"({"rules":[]})");
  p.upload = std::make_unique<ChildPeer>(std::vector<std::string>{
      "/usr/bin/python3", test::peers_dir() + "/upload_server.py", "--script",
      (p.files / "upload-script.json").string(), "--record", p.upload_record.string()});
  if (const std::string line = p.upload->first_line(); line.rfind("PORT ", 0) == 0) {
    places_["{upload}"] = "http://127.0.0.1:" + line.substr(5);
  } else {
    unavailable_["upload"] = "the upload service said " + line;
  }

  // An sshd that takes the key in the user's home for this user.
  p.sshd = std::make_unique<test_support::Sshd>(window_.dir());
  // The key and the places are provided only once the port accepts, so a test that finds
  // {sshd_port} filled in can connect at once.
  if (test_support::wait_listening(p.sshd->port)) {
    fs::create_directories(home / ".ssh");
    fs::copy_file(p.sshd->client_key(), home / ".ssh/contract_key");
    // ssh refuses a private key that others can read, so the copy gets the mode 0600.
    fs::permissions(home / ".ssh/contract_key", fs::perms::owner_read | fs::perms::owner_write);
    places_["{sshd_port}"] = std::to_string(p.sshd->port);
    places_["{user}"] = test_support::user_name();
  } else {
    unavailable_["sshd"] = "sshd did not listen";
  }

  // SoftHSM2 tokens with keys and certificates (card-a, PIN 1234).
  p.cards = window_.dir() / "cards";
  fs::create_directories(p.cards);
  // The script's output is thrown away; its exit status alone decides whether the tokens exist.
  if (sh("bash " + shell_quoted(test::source_dir() + "/tests/trust/card_fixtures.sh") + " " +
         shell_quoted(p.cards.string()) + " >/dev/null 2>&1") == 0) {
    // Has to be set before the module is used in the lines below, because SoftHSM reads from it
    // where its tokens lie.
    env.set("SOFTHSM2_CONF", (p.cards / "softhsm.conf").string());
    places_["{cards}"] = p.cards.string();
    places_["{card_module}"] = "/usr/lib/softhsm/libsofthsm2.so";
    // SoftHSM assigns slot numbers itself when a token is set up, so the slot is looked up by the
    // token's label and not written down as a constant.
    for (const auto& token :
         trust::list_signature_tokens_from({"/usr/lib/softhsm/libsofthsm2.so"})) {
      if (token.label == "card-a") places_["{card_slot}"] = std::to_string(token.slot);
    }
    // Gives the places {card_rsa_der}, {card_ec_der} and {card_ec384_der}: the DER certificates as
    // Base64, so the binary data can stand inside JSON.
    for (const char* key : {"rsa", "ec", "ec384"}) {
      places_["{card_" + std::string(key) + "_der}"] =
          base::base64_encode(read_text(p.cards / (std::string(key) + ".der")));
    }
  } else {
    unavailable_["cards"] = "the SoftHSM2 tokens could not be made";
  }

  // The e-justice test endpoint, on this machine under its own name: a TLS server with a
  // certificate of the cards' CA that asks for the card's certificate and answers one request.
  // An earlier session imported that CA as the trusted one, so the program starts with it.
  if (!hosts_isolated()) {
    unavailable_["pct"] = "naming the e-justice test host needs a mount namespace (root)";
  } else if (unavailable_.count("cards")) {
    // The server's certificate is signed by the cards' CA, so a failure there is passed on with
    // its own reason.
    unavailable_["pct"] = unavailable_["cards"];
  } else {
    const fs::path& c = p.cards;
    const std::string q = shell_quoted(c.string());
    // The certificate's alternative name has to equal the name put into the hosts file, or the
    // client's host name check fails. It is signed by the CA imported just below, and
    // client-ca.pem joins the three card certificates that the server accepts from clients.
    const bool made =
        sh("cd " + q +
           " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out pst.key "
           "2>/dev/null && openssl req -x509 -new -key pst.key -days 2 -subj "
           "/CN=pst.giustizia-test.it -CA ca.pem -CAkey ca.key -addext "
           "basicConstraints=critical,CA:FALSE -addext subjectAltName=DNS:pst.giustizia-test.it "
           "-out pst.pem 2>/dev/null && cat rsa.pem ec.pem ec384.pem > client-ca.pem") == 0;
    // Written into the configuration folder before the program is started; {config} names the same
    // folder.
    auto seeded =
        trust::import_trusted_ca(home / ".config/com.fennick.zandrel", (c / "ca.pem").string(),
                                 std::chrono::system_clock::now());
    // The length has to fit the body exactly: <ok> has 4 bytes and fatto has 5, together 9.
    // Changing the body means changing the number.
    write_text(c / "pct-response.txt", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n<ok>fatto");
    p.pct_out = c / "pct-server.out";
    if (made && seeded) {
      // The server answers once the request's body is in, or when it has gone.
      const std::string command =
          "exec openssl s_server -tls1_2 -accept 127.0.0.1:0 -naccept 1 -Verify 1 "
          "-verify_return_error -CAfile " +
          shell_quoted((c / "client-ca.pem").string()) + " -client_sigalgs ECDSA+SHA256 -cert " +
          shell_quoted((c / "pst.pem").string()) + " -key " +
          shell_quoted((c / "pst.key").string()) + " < <(cat " +
          shell_quoted((c / "pct-response.txt").string()) +
          "; for i in $(seq 2400); do grep -qF '</soap:Envelope>' " +
          shell_quoted(p.pct_out.string()) +
          " && break; kill -0 $$ 2>/dev/null || break; sleep 0.05; done) > " +
          shell_quoted(p.pct_out.string()) + " 2>&1";
      // bash is needed for the < <(...) redirection. cat puts the response on the server's
      // standard input, and the loop then holds that input open until the request's closing tag
      // shows up in the output file, for at most 2400 rounds of 0.05 seconds, two minutes. exec
      // gives the server the shell's process id, so kill -0 $$ notices when it has ended. Port 0
      // lets the system choose a free port, and -Verify insists on a client certificate.
      p.pct = std::make_unique<ChildPeer>(std::vector<std::string>{"/bin/bash", "-c", command});
      auto port = within(30s, [&]() -> std::optional<std::string> {
        const std::string text = read_text(p.pct_out);
        const auto at = text.find("ACCEPT 127.0.0.1:");
        // The line must be complete, newline included, before the number is read; otherwise a port
        // such as 40123 could be caught half written as 401.
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
          return "no port";
        }
        places_["{pct_port}"] = std::to_string(std::stoi(text.substr(at + 17)));
        return std::nullopt;
      });
      // `within` gives a reason only when it ran out of time, so a filled `port` means that no
      // port was found.
      if (port) unavailable_["pct"] = "openssl s_server did not start";
    } else {
      // The error of the import is read only when the certificate was made, because then the
      // import must be what failed.
      unavailable_["pct"] = made ? "the trusted CA could not be seeded: " + seeded.error()
                                 : "the server's certificate could not be made";
    }
  }
  places_["{pct_out}"] = p.pct_out.string();
}

// Stopping here ends the program while the peers still run; they are destroyed with the members
// afterwards. The other way round the program would lose its buses and servers while still
// working.
ContractWorld::~ContractWorld() { window_.stop(); }

bool ContractWorld::start(std::unique_ptr<framework::Plugin> plugin, std::string& error,
                          const std::vector<Stub>& stubs) {
  // Stays empty without stubs, and the rows of the plugin are then left as they are.
  std::function<void(commands::RowSet&)> edit;
  if (!stubs.empty()) {
    // Holds its own copy of the stubs, since the caller's list is only a reference. Rows that no
    // stub names keep their real behaviour; if two stubs name the same row, the later one wins.
    edit = [this, stubs](commands::RowSet& rows) {
      for (commands::CommandRow& row : rows) {
        for (const Stub& stub : stubs) {
          if (stub.name != row.name) continue;
          // The places are filled in once, when the rows are edited, and the parsed answer is kept
          // in the new handler. Only places known by then are replaced, and the filled text has to
          // be valid JSON again.
          row.run = [answer = Json::parse(fill(stub.answer.dump()))](framework::Invocation& inv) {
            // A stub with "error" rejects the call with that text. Otherwise the call resolves
            // with "value", or with null when the stub has neither.
            if (answer.contains("error")) {
              inv.reject_message(answer["error"].get<std::string>());
            } else {
              inv.resolve(answer.value("value", Json()));
            }
          };
        }
      }
    };
  }
  if (!window_.start(std::move(plugin), error, {"zandrel://contract/open?x=1"}, edit)) {
    return false;
  }
  // Kept for the X queries of the checks, steps and effects, which pass it explicitly to the tools
  // they run.
  peers_->display = std::getenv("DISPLAY");
  // Another application's copy on the clipboard: a text and two files.
  peers_->clipboard = std::make_unique<ChildPeer>(std::vector<std::string>{
      "/usr/bin/python3", test::peers_dir() + "/clipboard_owner.py", "incollato dal contratto",
      (window_.home() / "Scaricati/report.txt").string(), (window_.home() / "work").string()});
  // A missing clipboard owner only makes that part unavailable; the start still counts as
  // successful.
  if (peers_->clipboard->first_line() != "READY") unavailable_["clipboard"] = "no clipboard owner";
  return true;
}

std::string ContractWorld::fill(std::string text) const {
  for (const auto& [place, value] : places_) {
    // "{#name}" in quotes is the place's text as a JSON number.
    const std::string number = "\"{#" + place.substr(1) + "\"";
    // The search goes on behind the inserted value, so a value that contains its own place cannot
    // loop for ever. Values go in as they are, without JSON escaping.
    for (std::size_t at = text.find(number); at != std::string::npos; at = text.find(number, at)) {
      text.replace(at, number.size(), value);
      at += value.size();
    }
    for (std::size_t at = text.find(place); at != std::string::npos; at = text.find(place, at)) {
      text.replace(at, place.size(), value);
      at += value.size();
    }
  }
  return text;
}

// ---- the X server's view ----

namespace {

struct XWindow {
  std::string id;
  framework::gtk::testing::WindowPlace place;
};

// The top-level windows whose name is exactly `title`, as the X server has them.
std::vector<XWindow> x_windows(const std::string& display, const std::string& title) {
  std::vector<XWindow> out;
  // xdotool takes the name as a regular expression; ^ and $ make it match the whole title.
  // Characters with a meaning in such expressions keep it, as `title` is not escaped for them.
  auto ids = framework::gtk::testing::run_on_display(
      display, "xdotool search --name " + shell_quoted("^" + title + "$"));
  // A search that fails counts as finding no window, which callers that wait treat as a reason to
  // look again.
  if (!ids) return out;
  std::istringstream lines(*ids);
  for (std::string id; std::getline(lines, id);) {
    if (id.empty()) continue;
    // A window can vanish between the search and this query; it is then left out.
    if (auto place = framework::gtk::testing::read_window_place(display, "-id " + id)) {
      out.push_back({id, *place});
    }
  }
  return out;
}

// The root window covers the whole screen, so its size is the screen's.
std::optional<std::pair<int, int>> screen_size(const std::string& display) {
  auto root = framework::gtk::testing::read_window_place(display, "-root");
  if (!root) return std::nullopt;
  return std::pair{root->width, root->height};
}

std::string place_text(const framework::gtk::testing::WindowPlace& p) {
  return "[" + std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.width) +
         "," + std::to_string(p.height) + "]" + (p.viewable ? " viewable" : " not viewable");
}

// A JSON value's member by a dotted path ("a.b.0"); null when there is none.
Json member(const Json& value, const std::string& path) {
  // A pointer walks down the value, so nothing is copied before the end. For {"a":{"b":[7]}} and
  // the path a.b.0 it steps to the object, then the array, then 7. An empty path skips the loop
  // and gives the whole value.
  const Json* at = &value;
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    std::size_t end = path.find('.', start);
    // When no further dot follows, `end` is npos and the part reaches to the end of the path.
    const std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    // Objects are asked by name first, so a member called "0" is found in an object. Only arrays
    // treat the part as an index; the digits are checked before stoul, which would throw on other
    // text, and an index past the end gives null.
    if (at->is_object() && at->contains(part)) {
      at = &(*at)[part];
    } else if (at->is_array() && !part.empty() &&
               std::all_of(part.begin(), part.end(), ::isdigit) && std::stoul(part) < at->size()) {
      at = &(*at)[std::stoul(part)];
    } else {
      return Json();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return *at;
}

// "{value}" and "{value.a.b}" in the texts of `item` become the answer's value (or member); with
// another `name`, "{name}" and "{name.a.b}".
Json with_answer(const Json& item, const Json& value, const std::string& name = "value") {
  if (item.is_string()) {
    const std::string text = item;
    // Texts without the place are the common case and skip building the expression. `name` goes
    // into it unescaped, so it should hold no characters with a special meaning there.
    if (text.find("{" + name) == std::string::npos) return item;
    const std::regex place("\\{" + name + R"((\.[A-Za-z0-9_.]+)?\})");
    std::smatch m;
    // A text that is nothing but the place takes the value with its type: with {"port":8443},
    // "{value.port}" becomes the number 8443. Inside a longer text, as in "port {value.port}", it
    // becomes the characters 8443.
    if (std::regex_match(text, m, place)) {
      return m[1].matched ? member(value, m[1].str().substr(1)) : value;
    }
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), place);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += text.substr(last, it->position() - last);
      Json v = (*it)[1].matched ? member(value, (*it)[1].str().substr(1)) : value;
      // Strings go in without quotes; other values are written as JSON, so a missing member
      // appears as null.
      out += v.is_string() ? v.get<std::string>() : v.dump();
      last = it->position() + it->length();
    }
    return out + text.substr(last);
  }
  if (item.is_array()) {
    Json out = Json::array();
    for (const Json& x : item) out.push_back(with_answer(x, value, name));
    return out;
  }
  if (item.is_object()) {
    Json out = Json::object();
    // Only the values are filled in; the names of members stay as written.
    for (const auto& [k, x] : item.items()) out[k] = with_answer(x, value, name);
    return out;
  }
  return item;
}

// Accepts bytes in both forms an answer may use, a Base64 text or an array of numbers. The result
// is the reason for a failure, empty on success. The array form appends to `bytes`, so callers
// pass an empty string.
std::optional<std::string> decoded_bytes(const Json& value, std::string& bytes) {
  if (value.is_string()) {
    auto decoded = base::base64_decode(value.get<std::string>());
    if (!decoded) return "not Base64: " + value.dump().substr(0, 80);
    bytes = *decoded;
    return std::nullopt;
  }
  if (!value.is_array()) return "expected bytes, got " + value.dump().substr(0, 80);
  for (const Json& b : value) {
    // To the JSON library a negative number or a fraction is not unsigned, so the first test
    // refuses these and the second refuses 256 and above.
    if (!b.is_number_unsigned() || b.get<unsigned>() > 255) return "not a byte: " + b.dump();
    bytes.push_back(static_cast<char>(b.get<unsigned>()));
  }
  return std::nullopt;
}

// The caller makes sure that four bytes follow `at`. The cast to unsigned char keeps bytes from
// 0x80 up from turning negative and spoiling the upper bits. The bytes 00 00 05 00 give 1280.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The X25519 public key of a private key, both raw 32 bytes.
std::optional<std::string> x25519_public(const std::string& private_key) {
  // Gives null for a key that is not 32 bytes long, which ends as an empty result here.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()),
      private_key.size());
  if (!key) return std::nullopt;
  std::string out(32, '\0');
  std::size_t size = out.size();
  const bool ok =
      EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &size) == 1;
  // Freed before the result is judged, so the key is released on the failing path as well.
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

// The functions are looked up by name, take the answer and the shape that asked for the check, and
// give a reason or nothing. Those that hold `this` must not be used after the world is gone.
Checks ContractWorld::checks() {
  Checks checks;
  // A PNG whose header names the size of the X server's screen.
  checks["png_of_screen"] = [this](const Json& value, const Json&) -> std::optional<std::string> {
    std::string png;
    if (auto why = decoded_bytes(value, png)) return why;
    // 24 bytes reach just to the end of the height: 8 of signature, 4 of chunk length, 4 of the
    // type IHDR at offset 12, then the width at 16 and the height at 20. The size test keeps the
    // reads below within the data.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        png.compare(12, 4, "IHDR") != 0) {
      return "not a PNG";
    }
    auto screen = screen_size(peers_->display);
    if (!screen) return "the screen's size cannot be read";
    const auto w = big_endian(png, 16), h = big_endian(png, 20);
    if (static_cast<int>(w) == screen->first && static_cast<int>(h) == screen->second) {
      return std::nullopt;
    }
    return "a PNG of " + std::to_string(w) + "x" + std::to_string(h) + ", the screen is " +
           std::to_string(screen->first) + "x" + std::to_string(screen->second);
  };
  // A PDF whose text pdftotext reads back holds every text of "texts".
  checks["pdf_text"] = [this](const Json& value, const Json& shape) -> std::optional<std::string> {
    std::string pdf;
    if (auto why = decoded_bytes(value, pdf)) return why;
    if (pdf.rfind("%PDF-", 0) != 0) return "not a PDF: " + Json(pdf.substr(0, 16)).dump();
    const fs::path file = peers_->files / "export.pdf";
    write_text(file, pdf);
    // The dash sends the text to standard output. Error messages are mixed in, so a file that
    // pdftotext cannot read shows its reason in the failure text.
    const std::string text = sh_out("pdftotext -q " + shell_quoted(file.string()) + " - 2>&1");
    for (const Json& want : shape.at("texts")) {
      // A plain search, so a wanted text must stand in the output without a line break inside it.
      if (text.find(want.get<std::string>()) == std::string::npos) {
        return "pdftotext reads " + Json(text).dump() + ", without " + want.dump();
      }
    }
    return std::nullopt;
  };
  // [x, y, width, height] of a window as the X server places it.
  checks["x_frame"] = [this](const Json& value, const Json& shape) -> std::optional<std::string> {
    if (!value.is_array() || value.size() != 4) return "expected a frame, got " + value.dump();
    const std::string title = shape.at("title");
    // A window manager places windows some time after the request, so the X server is asked
    // repeatedly, for ten seconds or the general effect limit, whichever is shorter.
    return within(
        std::min<std::chrono::milliseconds>(10s, std::chrono::milliseconds(effect_limit_ms_)),
        [&]() -> std::optional<std::string> {
          auto found = x_windows(peers_->display, title);
          if (found.empty()) return "no X window named " + title;
          std::string seen;
          for (const XWindow& w : found) {
            const auto& p = w.place;
            const double want[] = {double(p.x), double(p.y), double(p.width), double(p.height)};
            // Each of the four numbers may differ by one pixel, which allows for rounding between
            // logical and physical sizes. One window with the title that fits is enough; otherwise
            // all places seen are reported.
            bool same = true;
            for (int i = 0; i < 4; ++i)
              same = same && std::abs(value[i].get<double>() - want[i]) <= 1;
            if (same) return std::nullopt;
            seen += " " + place_text(p);
          }
          return "the frame " + value.dump() + " is not the X window's:" + seen;
        });
  };
  // A key pair of the tunnel: two 32-byte X25519 keys in Base64, the public one of the private.
  checks["x25519_pair"] = [](const Json& value, const Json&) -> std::optional<std::string> {
    if (!value.is_object() || !value.contains("privateKey") || !value.contains("publicKey")) {
      return "expected a key pair, got " + value.dump();
    }
    auto priv = base::base64_decode(value["privateKey"].get<std::string>());
    auto pub = base::base64_decode(value["publicKey"].get<std::string>());
    if (!priv || !pub || priv->size() != 32 || pub->size() != 32)
      return "keys of 32 bytes expected";
    // An X25519 public key follows from the private one, so computing it again shows whether the
    // two belong together; comparing lengths alone would accept any two keys.
    auto derived = x25519_public(*priv);
    if (!derived || *derived != *pub) return "the public key is not the private key's";
    return std::nullopt;
  };
  // A signature of "data" that openssl verifies with the card's public key "pub": an EC key's
  // r and s side by side, each 32 bytes wide.
  checks["signature"] = [this](const Json& value, const Json& shape) -> std::optional<std::string> {
    std::string raw;
    if (auto why = decoded_bytes(value, raw)) return why;
    if (raw.size() != 64) return "a signature of " + std::to_string(raw.size()) + " bytes";
    // Writes one half as a DER integer, which is signed and as short as possible. Leading zeros go
    // while the next byte's top bit is clear, and a zero is put in front when the first byte has
    // it set, or the number would read as negative. So 00 00 7F becomes 7F, 00 80 stays, and 80
    // becomes 00 80.
    auto integer = [](std::string v) {
      while (v.size() > 1 && v[0] == '\0' && !(static_cast<unsigned char>(v[1]) & 0x80)) {
        v.erase(0, 1);
      }
      if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(0, 1, '\0');
      return std::string("\x02") + static_cast<char>(v.size()) + v;
    };
    const std::string body = integer(raw.substr(0, 32)) + integer(raw.substr(32));
    // openssl expects the two integers in a DER sequence. Each takes at most 2 + 33 bytes, so the
    // body has at most 70, and a single length byte, which reaches to 127, is enough.
    const std::string signature = std::string("\x30") + static_cast<char>(body.size()) + body;
    auto data = base::base64_decode(shape.at("data").get<std::string>());
    write_text(peers_->files / "signed.bin", data.value_or(""));
    write_text(peers_->files / "signature.der", signature);
    const std::string verified = sh_out(
        "openssl dgst -sha256 -verify " + shell_quoted((peers_->cards / shape.at("pub")).string()) +
        " -signature " + shell_quoted((peers_->files / "signature.der").string()) + " " +
        shell_quoted((peers_->files / "signed.bin").string()) + " 2>&1");
    // The text is what counts, because sh_out does not report the exit status.
    if (verified.find("Verified OK") != std::string::npos) return std::nullopt;
    return "openssl: " + verified;
  };
  // How far the main window reaches below the bottom of the screen, from the X server.
  checks["below_screen"] = [this](const Json& value, const Json&) -> std::optional<std::string> {
    auto screen = screen_size(peers_->display);
    auto id = main_x_window();
    auto place = id ? framework::gtk::testing::read_window_place(peers_->display, "-id " + *id)
                    : std::nullopt;
    if (!screen || !place) return "the main window's place cannot be read";
    const auto& p = *place;
    // With y = 700 and a height of 400 on a screen of 1080 rows the window ends at 1100, so 20
    // rows lie below. A window that ends higher up gives 0 and not a negative number.
    const int below = std::max(0, p.y + p.height - screen->second);
    if (value == Json(below)) return std::nullopt;
    return "expected " + std::to_string(below) + " (" + place_text(p) + " on a screen of " +
           std::to_string(screen->second) + " rows), got " + value.dump();
  };
  return checks;
}

// ---- before a call ----

std::optional<std::string> ContractWorld::main_x_window() {
  auto found = x_windows(peers_->display, "Orvik");
  if (found.size() > 1) {
    // The companion panel has the main window's title; the size tells them apart.
    auto main = window_.handle().get_window("main");
    // A missing window is turned into the same kind of error that inner_size gives, so one test
    // covers both. Should the size be unknown or fit none of the windows, the first one found is
    // taken.
    auto size = main ? main->inner_size() : tl::unexpected(std::string("no main window"));
    if (size) {
      for (const XWindow& w : found) {
        if (w.place.width == static_cast<int>(size->width) &&
            w.place.height == static_cast<int>(size->height)) {
          return w.id;
        }
      }
    }
  }
  if (found.empty()) return std::nullopt;
  return found.front().id;
}

std::optional<std::string> ContractWorld::before(const Json& steps) {
  // The steps of an array run in its order and stop at the first that fails. An order that matters
  // therefore belongs in an array, not in several members of one object.
  if (steps.is_array()) {
    for (const Json& step : steps) {
      if (auto why = before(step)) return why;
    }
    return std::nullopt;
  }
  const std::string& display = peers_->display;
  // Looks the window up anew on each call, so the waits below see its present state and not an old
  // id.
  auto main_place = [&]() -> std::optional<framework::gtk::testing::WindowPlace> {
    auto id = main_x_window();
    if (!id) return std::nullopt;
    return framework::gtk::testing::read_window_place(display, "-id " + *id);
  };
  for (const auto& [step, arg] : steps.items()) {
    if (step == "pointer") {
      // --sync returns only once the pointer has moved, so the next step finds it in its new
      // place.
      if (!framework::gtk::testing::run_on_display(
              display, "xdotool mousemove --sync " + std::to_string(arg[0].get<int>()) + " " +
                           std::to_string(arg[1].get<int>()))) {
        return "the pointer could not be moved";
      }
    } else if (step == "press") {
      if (!framework::gtk::testing::run_on_display(display,
                                                   "xdotool key " + arg.get<std::string>())) {
        return "the keys " + arg.dump() + " could not be pressed";
      }
    } else if (step == "tray_click") {
      if (!peers_->tray || !peers_->tray->ready()) return "no tray host";
      if (!peers_->tray_registered)
        peers_->tray_registered = peers_->tray->registered().has_value();
      // A click before the program has registered its tray item would reach nothing, so the
      // registration is a condition for the step.
      if (!peers_->tray_registered) return "the tray did not register";
      const std::string said = peers_->tray->ask("click " + arg.get<std::string>());
      if (said != "ok") return "the tray host said " + said;
    } else if (step == "hide") {
      auto w = window_.handle().get_window(arg.get<std::string>());
      if (!w || !w->hide()) return "no window " + arg.dump() + " to hide";
      // Hiding takes effect at the X server some time after the call returns. A window the server
      // no longer lists counts as hidden, too.
      auto why = within(15s, [&]() -> std::optional<std::string> {
        auto place = main_place();
        if (place && place->viewable) return "still viewable";
        return std::nullopt;
      });
      if (why) return "the main window stays " + *why;
    } else if (step == "place_main") {
      auto w = window_.handle().get_window("main");
      if (!w) return "no main window";
      (void)w->set_position({arg[0].get<int>(), arg[1].get<int>()});
      // The move is also done asynchronously. Only y is awaited, to within one pixel; x is not
      // compared, so a window manager may shift it sideways.
      auto why = within(15s, [&]() -> std::optional<std::string> {
        auto place = main_place();
        if (!place) return "no main window";
        if (std::abs(place->y - arg[1].get<int>()) > 1) return place_text(*place);
        return std::nullopt;
      });
      if (why) return "the main window did not move: " + *why;
    } else if (step == "focus_main") {
      auto id = main_x_window();
      if (!id) return "no main window";
      if (!framework::gtk::testing::run_on_display(display, "xdotool windowfocus --sync " + *id)) {
        return "the main window could not take the focus";
      }
    } else if (step == "wait_ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(arg.get<int>()));
    } else if (step == "file") {
      const fs::path path = arg.at("path").get<std::string>();
      fs::create_directories(path.parent_path());
      write_text(path, arg.at("text").get<std::string>());
    } else if (step == "remove") {
      // The error code keeps remove_all from throwing. Removing something that is not there counts
      // as done, so the step can be repeated.
      std::error_code ec;
      fs::remove_all(arg.get<std::string>(), ec);
    } else {
      // An unknown name fails the step, so that a misspelt one is not passed over in silence.
      return "no before step " + step;
    }
  }
  return std::nullopt;
}

// ---- effects ----

std::optional<std::string> ContractWorld::effect(const Json& given, const std::string& row,
                                                 const Json& answer, std::size_t from) {
  const Json value = answer.value("value", Json());
  // The places of this call's answer are filled in first, then those of earlier answers. Both
  // happen once, before the first step runs.
  const Json item = with_answers(with_answer(given, value));
  // A single effect is treated as a list of one.
  const Json steps = item.is_array() ? item : Json::array({item});
  for (const Json& step : steps) {
    // A step may ask for a time of its own, 20 seconds if it does not, but never gets more than
    // the general limit of the world.
    const int limit_ms = std::min(step.value("limit_ms", 20000), effect_limit_ms_);
    for (const auto& [kind, arg] : step.items()) {
      if (kind == "limit_ms") continue;
      // `from` is passed by reference: a "do" step moves it forward, and the steps after it then
      // see only what came later.
      if (auto why = one_effect(kind, arg, row, value, from, limit_ms)) return kind + ": " + *why;
    }
  }
  return std::nullopt;
}

Json ContractWorld::with_answers(Json item) {
  // The mutex guards the stored answers while they are read. An answer stored as "open" is reached
  // by {answer:open.port}; the prefix keeps it apart from {value}.
  std::lock_guard lock(answers_mu_);
  for (const auto& [name, earlier] : answers_) item = with_answer(item, earlier, "answer:" + name);
  return item;
}

std::optional<std::string> ContractWorld::one_effect(const std::string& kind, const Json& arg,
                                                     const std::string& row, const Json& value,
                                                     std::size_t& from, int limit_ms) {
  const std::string& display = peers_->display;
  const Json records = Json::object();
  const Checks none;
  const auto limit = std::chrono::milliseconds(limit_ms);
  if (kind == "do") {
    // The mark is taken before the steps run. Taken afterwards, it could lie behind a message that
    // the steps caused, and the search for it would fail.
    from = seen_.size();
    return before(arg);
  }
  if (kind == "file") {
    const fs::path path = arg.at("path").get<std::string>();
    return within(limit, [&]() -> std::optional<std::string> {
      std::error_code ec;
      // Asks about the name itself and does not follow links, so a dangling link counts as being
      // there, also where the file should be absent.
      const bool there = fs::exists(fs::symlink_status(path, ec));
      if (arg.value("absent", false)) {
        return there ? std::optional<std::string>(path.string() + " is still there") : std::nullopt;
      }
      if (!there) return path.string() + " is not there";
      const std::string text = read_text(path);
      // The conditions given are joined: text, contains, json and mode must hold in the same look
      // at the file. If one does not yet, the whole look is repeated until the limit.
      if (arg.contains("text") && text != arg["text"].get<std::string>()) {
        return path.string() + " holds " + Json(text).dump();
      }
      if (arg.contains("contains") &&
          text.find(arg["contains"].get<std::string>()) == std::string::npos) {
        return path.string() + " holds " + Json(text).dump();
      }
      if (arg.contains("json")) {
        auto parsed = base::parse_json(text);
        if (!parsed || mismatch(*parsed, arg["json"], records, none)) {
          return path.string() + " holds " + Json(text).dump();
        }
      }
      if (arg.contains("mode")) {
        const auto perms = fs::status(path, ec).permissions() & fs::perms::mask;
        // The mode is written as octal digits: "600" is read with base 8 as 384, the value of the
        // bits for reading and writing by the owner.
        if (static_cast<int>(perms) != std::stoi(arg["mode"].get<std::string>(), nullptr, 8)) {
          std::ostringstream mode;
          mode << std::oct << static_cast<int>(perms);
          return path.string() + " has the mode " + mode.str();
        }
      }
      return std::nullopt;
    });
  }
  if (kind == "event" || kind == "channel" || kind == "no_event") {
    const bool event = kind != "channel";
    // A channel's message is one on the channel of this row's call, or with {"of": row,
    // "message": shape} one on the channel an earlier row's call opened.
    const bool other = !event && arg.is_object() && arg.contains("of");
    const std::string name = event   ? arg.at("name").get<std::string>()
                             : other ? arg["of"].get<std::string>()
                                     : row;
    const Json shape = event ? arg.value("payload", Json("any")) : other ? arg.at("message") : arg;
    const std::string window = event ? arg.value("window", "") : "";
    // "no_event" always waits its full time, one second unless wait_ms says otherwise, and passes
    // when nothing came. It also fails on a matching event that was logged between `from` and now.
    auto seen = seen_.wait_for(
        [&](const Seen& s) {
          return s.kind == (event ? "event" : "channel") && s.name == name &&
                 (window.empty() || s.window == window) &&
                 !mismatch(s.payload, shape, records, none);
        },
        kind == "no_event" ? std::chrono::milliseconds(arg.value("wait_ms", 1000)) : limit, from);
    const std::string what =
        name + (window.empty() ? "" : " on " + window) + " with " + shape.dump();
    if (kind == "no_event") {
      if (seen) return "an event " + what;
      return std::nullopt;
    }
    if (!seen) {
      // What came under that name instead, to show how it differs.
      std::string instead;
      // Messages with the right name but another window or payload. No more are added once the
      // text has reached 600 characters, so the failure stays readable.
      for (const Seen& s : seen_.all(
               [&](const Seen& s) {
                 return s.kind == (event ? "event" : "channel") && s.name == name;
               },
               from)) {
        if (instead.size() < 600) instead += " " + s.window + ":" + s.payload.dump();
      }
      return (event ? "no event " + what : "no message " + shape.dump() + " on the channel") +
             (instead.empty() ? "" : "; there came" + instead);
    }
    return std::nullopt;
  }
  if (kind == "window") {
    const std::string title = arg.at("title");
    const bool viewable = arg.value("viewable", true);
    return within(limit, [&]() -> std::optional<std::string> {
      std::vector<XWindow> found;
      // "main" goes through main_x_window, since another window can share the main window's title.
      // Other titles must match exactly.
      if (title == "main") {
        if (auto id = main_x_window()) {
          if (auto place = framework::gtk::testing::read_window_place(display, "-id " + *id)) {
            found.push_back({*id, *place});
          }
        }
      } else {
        found = x_windows(display, title);
      }
      // No window at all satisfies "viewable": false, as a window that is gone cannot be seen,
      // unless "exists" demands that it is still there.
      if (found.empty()) {
        return viewable || arg.value("exists", false)
                   ? std::optional<std::string>("no X window named " + title)
                   : std::nullopt;
      }
      // One window in the wanted state is enough when several share the title.
      for (const XWindow& w : found) {
        if (w.place.viewable == viewable) return std::nullopt;
      }
      return "the X window " + title + " is " + place_text(found.front().place);
    });
  }
  if (kind == "request") {
    return within(limit, [&]() -> std::optional<std::string> {
      std::vector<Json> requests;
      const std::string peer = arg.at("peer");
      if (peer == "appliance") {
        requests = peers_->appliance->records();
      } else if (peer == "model") {
        requests = peers_->model->requests();
      } else if (peer == "upload") {
        for (const std::string& line :
             test_support::whole_lines(read_text(peers_->upload_record))) {
          requests.push_back(Json::parse(line));
        }
      } else {
        return "no peer " + peer;
      }
      // A single request has to meet all the conditions given; each `continue` goes on to the next
      // one. Conditions left out are not looked at.
      for (const Json& r : requests) {
        if (arg.contains("event") && r.value("event", "") != arg["event"].get<std::string>()) {
          continue;
        }
        // The address is taken from "target", or from "path" in records that have no such member.
        const std::string target = r.value("target", r.value("path", ""));
        if (arg.contains("method") && r.value("method", "") != arg["method"].get<std::string>()) {
          continue;
        }
        if (arg.contains("target") && target != arg["target"].get<std::string>()) continue;
        if (arg.contains("target_starts") &&
            target.rfind(arg["target_starts"].get<std::string>(), 0) != 0) {
          continue;
        }
        if (arg.contains("header")) {
          // Headers as [name, value] pairs or as an object of them.
          bool found = false;
          // Header names are compared without regard to case, as HTTP defines them, while the
          // value must be equal.
          const std::string wanted = base::ascii_lower(arg["header"][0].get<std::string>());
          const Json headers = r.value("headers", Json::array());
          for (const auto& [key, h] : headers.items()) {
            // Iterating an array gives its index as the key, so for pairs the name comes from the
            // first element; only in an object is the key the name.
            const bool pair = h.is_array() && h.size() == 2;
            const std::string name = pair ? h[0].get<std::string>() : key;
            const Json& text = pair ? h[1] : h;
            found = found || (base::ascii_lower(name) == wanted && text == arg["header"][1]);
          }
          if (!found) continue;
        }
        if (arg.contains("record") && mismatch(r, arg["record"], records, none)) continue;
        return std::nullopt;
      }
      return "the " + peer + " peer saw no request " + arg.dump();
    });
  }
  if (kind == "page_ready") {
    // The widget window's page called widget_window_ready and was answered.
    auto seen = seen_.wait_for(
        [&](const Seen& s) {
          return s.kind == "ready" && s.window == arg.get<std::string>() &&
                 s.payload == Json{{"value", nullptr}};
        },
        limit, from);
    if (!seen) return "the page of " + arg.dump() + " did not report that it listens";
    return std::nullopt;
  }
  if (kind == "opened") {
    // The desktop's default application was started on a file under a folder, with this name
    // and text.
    return within(limit, [&]() -> std::optional<std::string> {
      const auto lines =
          test_support::whole_lines(read_text(fs::path(places_.at("{calls}")) / "opener.log"));
      if (lines.empty()) return "the default application was not started";
      const fs::path file = lines.back();
      const std::string under = arg.at("under");
      // Tests that the path begins with the folder's text.
      if (file.string().rfind(under, 0) != 0) return file.string() + " is not under " + under;
      if (file.filename() != arg.at("name").get<std::string>()) {
        return file.string() + " is not named " + arg.at("name").dump();
      }
      if (read_text(file) != arg.at("text").get<std::string>()) {
        return file.string() + " holds " + Json(read_text(file)).dump();
      }
      return std::nullopt;
    });
  }
  if (kind == "notification") {
    // The desktop's notification daemon was asked to show one with this title.
    return within(limit, [&]() -> std::optional<std::string> {
      const std::string log = desktop_bus() ? desktop_bus()->notification_log() : "";
      // The quotes are part of the search, so "Fatto" is not found inside a longer title such as
      // "Fatto oggi".
      if (log.find("\"" + arg.get<std::string>() + "\"") == std::string::npos) {
        return "the notification daemon saw " + Json(log).dump();
      }
      return std::nullopt;
    });
  }
  if (kind == "env") {
    // This process's environment, which the program's proxy choice sets for every client.
    for (const auto& [name, want] : arg.items()) {
      const char* got = std::getenv(name.c_str());
      // A null asks for the variable to be unset; otherwise it must be set and equal. This is
      // looked at once, without waiting.
      if (want.is_null() ? got != nullptr : (!got || want.get<std::string>() != got)) {
        return name + " is " + (got ? Json(got).dump() : std::string("unset"));
      }
    }
    return std::nullopt;
  }
  if (kind == "closed") {
    // Nothing listens any more where the answer (a port, or "host:port") said something did.
    const std::string text = arg.is_string() ? arg.get<std::string>() : arg.dump();
    const int port = std::atoi(text.substr(text.rfind(':') + 1).c_str());
    return within(limit, [&]() -> std::optional<std::string> {
      if (port <= 0) return "no port in " + arg.dump();
      if (base::testing::port_accepts(port)) return "port " + std::to_string(port) + " accepts";
      return std::nullopt;
    });
  }
  if (kind == "custom") return custom_effect(arg.get<std::string>(), value);
  return "no effect kind " + kind;
}

// Effects that need more than a file, a page or a peer's record.
std::optional<std::string> ContractWorld::custom_effect(const std::string& name,
                                                        const Json& value) {
  if (name == "asset_scope") {
    // The webview may load exactly this file, not its neighbours.
    const fs::path file = value.get<std::string>();
    framework::FsScope& scope = window_.handle().asset_protocol_scope();
    if (!scope.is_allowed(file)) return file.string() + " is not in the asset scope";
    // The neighbour need not exist; asking for its path shows whether the whole folder was allowed
    // instead of the one file.
    if (scope.is_allowed(file.parent_path() / "other.webm")) return "its folder is in the scope";
    return std::nullopt;
  }
  if (name == "tunnel_carries") {
    // Bytes sent to the local proxy come back through the appliance's stream.
    const int fd = connectivity::testing::connect_to(value.get<std::string>());
    if (fd < 0) return "the proxy does not accept";
    // The text has a letter outside ASCII, so its two UTF-8 bytes have to pass unchanged as well.
    auto echoed = connectivity::testing::echo_through(fd, "durch den Tunnel und zurück");
    ::close(fd);
    if (echoed.received != "durch den Tunnel und zurück") {
      return "the tunnel carried back " + Json(echoed.received).dump();
    }
    return std::nullopt;
  }
  if (name == "listening") {
    if (!base::testing::port_accepts(value.at("port").get<int>())) {
      return "nothing listens on port " + value.at("port").dump();
    }
    return std::nullopt;
  }
  if (name == "committed") {
    const std::string subject =
        sh_out("git -C " + shell_quoted(places_.at("{work}")) + " log -1 --format=%s 2>/dev/null");
    const std::string left =
        sh_out("git -C " + shell_quoted(places_.at("{work}")) + " status --porcelain 2>/dev/null");
    // git ends the subject with a newline, which belongs to the expected text. Empty status output
    // means that neither changed nor untracked files are left.
    if (subject != "contract commit\n") return "the last commit is " + Json(subject).dump();
    if (!left.empty()) return "changes are left: " + Json(left).dump();
    return std::nullopt;
  }
  if (name == "branch_pushed") {
    const std::string local =
        sh_out("git -C " + shell_quoted(places_.at("{work}")) + " rev-parse HEAD");
    const std::string remote = sh_out("git -C " + shell_quoted(places_.at("{remote}")) +
                                      " rev-parse contract 2>/dev/null");
    // The test for an empty local id matters: if both git commands failed, two empty texts would
    // otherwise count as equal.
    if (local.empty() || local != remote) return "the remote's branch is not the local HEAD";
    return std::nullopt;
  }
  if (name == "pull_request") {
    const std::string calls = read_text(fs::path(places_.at("{gh}")) / "calls.log");
    if (calls.find("pr create --fill --base main --head contract") == std::string::npos) {
      return "gh was called with " + Json(calls).dump();
    }
    return std::nullopt;
  }
  return "no custom effect " + name;
}

}  // namespace orvik::desktop::testing
