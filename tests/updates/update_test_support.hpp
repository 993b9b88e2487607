#pragma once
// Fixtures of the update tests: minisign keys and signatures made by the minisign program,
// packages made by tar (and crafted ones by Python's tarfile), and a headless program whose
// updater points at a loopback update server and whose installs go to a folder of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../base/http_test_support.hpp"
#include "../shell/command_list.hpp"
#include "../support/scoped_env.hpp"
#include "../support/source_paths.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"
#include "platform/fake_app_registry.hpp"
#include "updates/update_rows.hpp"
#include "updates/updater_plugin.hpp"

namespace orvik::updates::testing {

namespace fs = std::filesystem;
using base::Json;
using base::testing::HttpPeer;
using base::testing::TempDir;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A loopback address nobody listens on: a port bound once and released.
inline std::string closed_port_url(std::string_view path = "/latest.json") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}{}", ntohs(addr.sin_port), path);
}

inline void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A key pair made by `minisign -G`; signatures made by `minisign -S`.
class MinisignKey {
 public:
  MinisignKey(const TempDir& dir, std::string name = "key") : dir_(dir.path()), name_(name) {
    sh(fmt::format("minisign -G -W -p '{0}/{1}.pub' -s '{0}/{1}.sec' >/dev/null 2>&1",
                   dir_.string(), name_));
  }
  fs::path secret_key() const { return dir_ / (name_ + ".sec"); }
  // Base64 of the public key file, as the updater settings hold it.
  std::string public_key() const { return base::base64_encode(slurp(dir_ / (name_ + ".pub"))); }
  // Base64 of the signature file of `data`.
  std::string sign(std::string_view data, bool legacy = false,
                   std::string_view trusted = "timestamp:1 file:package") const {
    fs::path file = dir_ / fmt::format("{}-data-{}", name_, counter_++);
    spit(file, data);
    sh(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}.minisig' -t '{}' >/dev/null 2>&1",
                   legacy ? "-l" : "", (dir_ / (name_ + ".sec")).string(), file.string(),
                   file.string(), trusted));
    return base::base64_encode(slurp(file.string() + ".minisig"));
  }

 private:
  fs::path dir_;
  std::string name_;
  mutable int counter_ = 0;
};

// A program folder packed as this platform's package (a gzip tar of one folder
// <product>_<version>_x86_64/): `program` in it is a script that prints `version`.
inline std::string make_package(const TempDir& dir, std::string_view product,
                                std::string_view version, std::string_view program = "orvik") {
  static std::atomic<int> counter{0};
  const fs::path work = dir / fmt::format("package-{}", counter++);
  const std::string top = fmt::format("{}_{}_x86_64", product, version);
  fs::create_directories(work / top / "lib");
  spit(work / top / program, fmt::format("#!/bin/sh\necho {}\n", version));
  fs::permissions(work / top / program, fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  spit(work / top / "lib" / "data.txt", "resources of " + std::string(version));
  fs::create_symlink("lib/data.txt", work / top / "data-link");
  sh(fmt::format("tar -czf '{0}/package.tar.gz' -C '{0}' '{1}'", work.string(), top));
  return slurp(work / "package.tar.gz");
}

// A tar archive with exactly these entries, made by Python's tarfile: each {"name", "type"
// (file, dir, link, hardlink or fifo), "data", "target"}.
inline std::string make_tar(const TempDir& dir, const Json& entries) {
  static std::atomic<int> counter{0};
  const fs::path out = dir / fmt::format("crafted-{}.tar", counter++);
  spit(out.string() + ".json", entries.dump());
  sh(fmt::format(
      "/usr/bin/python3 -c \"import io,json,sys,tarfile\n"
      "t=tarfile.open(sys.argv[1],'w')\n"
      "kinds={{'file':tarfile.REGTYPE,'dir':tarfile.DIRTYPE,'link':tarfile.SYMTYPE,"
      "'hardlink':tarfile.LNKTYPE,'fifo':tarfile.FIFOTYPE}}\n"
      "for e in json.load(open(sys.argv[2])):\n"
      " i=tarfile.TarInfo(e['name']); i.type=kinds[e.get('type','file')]; i.mode=0o755\n"
      " i.linkname=e.get('target',''); d=e.get('data','').encode(); i.size=len(d) if "
      "i.type==tarfile.REGTYPE else 0\n"
      " t.addfile(i, io.BytesIO(d) if i.type==tarfile.REGTYPE else None)\n"
      "t.close()\" '{}' '{}'",
      out.string(), out.string() + ".json"));
  return slurp(out);
}

// The output of a program, run with no arguments.
inline std::string run_output(const fs::path& program) {
  std::string out;
  FILE* pipe = ::popen(("'" + program.string() + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The folders an install keeps under versions/, by name.
inline std::vector<std::string> version_folders(const fs::path& app_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(app_dir / "versions", ec)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The trace lines and hooks of one program.
struct Trace {
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<bool> airgap{false};
  std::atomic<bool> registered{true};
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Where a test program's installs go, and the program it runs as.
struct InstallPlace {
  fs::path apps_root;
  fs::path running_program;  // empty: <temporary folder>/build/orvik, outside the install
};

// A headless program with the update rows and the updater plugin, whose updater settings are
// `updater`; its user's data, settings and cache folders are its own.
class UpdateProgram {
 public:
  UpdateProgram(Json updater, std::string identifier = "com.example.orvik-test",
                std::string version = "4.3.61", InstallPlace place = {},
                std::shared_ptr<platform::AppRegistry> machine = nullptr) {
    user_.set("XDG_DATA_HOME", (own_dir / "data").string());
    user_.set("XDG_CONFIG_HOME", (own_dir / "config").string());
    user_.set("XDG_CACHE_HOME", cache_dir().string());
    registry = std::make_shared<platform::FakeAppRegistry>();
    UpdateHooks hooks;
    auto trace = this->trace;
    hooks.airgap_active = [trace] { return trace->airgap.load(); };
    hooks.updater_registered = [trace] { return trace->registered.load(); };
    hooks.print = [trace](std::string_view line) {
      std::lock_guard lock(trace->mu);
      trace->lines.emplace_back(line);
    };
    hooks.registry = machine ? machine : registry;
    hooks.history_timeout = std::chrono::seconds(20);  // a loaded machine answers slowly
    apps_root = place.apps_root.empty() ? own_dir / "apps" : place.apps_root;
    running_program =
        place.running_program.empty() ? own_dir / "build" / "orvik" : place.running_program;
    hooks.apps_root = apps_root;
    hooks.running_program = running_program;
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows(hooks));
    framework::WindowConfig main;
    main.label = "main";
    auto context = framework::headless::test_context({main});
    context.config.identifier = std::move(identifier);
    context.config.version = version;
    context.package_info.version = framework::SemanticVersion::parse(version).value();
    if (!updater.is_null()) context.config.plugins["updater"] = std::move(updater);
    auto harness = framework::headless::Harness::start(
        std::move(context), [table, hooks](framework::Builder& b) {
          b.plugin(updater_plugin(hooks));
          b.invoke_handler([table](framework::Invocation& inv) { return table->dispatch(inv); });
        });
    if (!harness) throw std::runtime_error(harness.error());
    harness_ = std::move(*harness);
  }

  framework::headless::TestClient page() { return harness_->client(); }
  framework::AppHandle app() const { return harness_->app(); }
  // This program's install folder.
  fs::path app_dir(std::string_view identifier = "com.example.orvik-test") const {
    return apps_root / identifier;
  }
  fs::path cache_dir() const { return own_dir / "cache"; }

  TempDir own_dir;
  std::shared_ptr<Trace> trace = std::make_shared<Trace>();
  std::shared_ptr<platform::FakeAppRegistry> registry;
  fs::path apps_root;
  fs::path running_program;

 private:
  test_support::ScopedEnv user_;
  std::unique_ptr<framework::headless::Harness> harness_;
};

// tests/peers/update_server.py serving a tree of releases that `publish` adds to, signed by `key`.
class UpdateTree {
 public:
  // `tls`: the --tls-cert and --tls-key arguments, or none.
  UpdateTree(const TempDir& dir, const MinisignKey& key, std::vector<std::string> tls = {})
      : tree_(dir / fmt::format("tree-{}", counter()++)), key_(key) {
    fs::create_directories(tree_);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     orvik::test::peers_dir() + "/update_server.py", "serve",
                                     "--tree", tree_.string()};
    argv.insert(argv.end(), tls.begin(), tls.end());
    scheme_ = tls.empty() ? "http" : "https";
    child_ = std::make_unique<base::testing::ChildPeer>(argv);
    const std::string line = child_->first_line();
    if (!line.starts_with("PORT ")) throw std::runtime_error("unexpected server line: " + line);
    port_ = std::stoi(line.substr(5));
  }

  // Publishes `package` as `version` (the publish command's further `options`).
  void publish(std::string_view version, std::string_view package,
               const std::vector<std::string>& options = {}) const {
    const fs::path file = tree_.parent_path() / fmt::format("Orvik_{}_x86_64.tar.gz", version);
    spit(file, package);
    std::string command = fmt::format(
        "/usr/bin/python3 '{}/update_server.py' publish --tree '{}' --seckey '{}' --version '{}' "
        "--package '{}'",
        orvik::test::peers_dir(), tree_.string(), key_.secret_key().string(), version,
        file.string());
    for (const std::string& option : options) command += " '" + option + "'";
    sh(command);
  }

  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path);
  }
  // The endpoint of the releases published under `prefix` ("/nightly", say).
  std::string endpoint(std::string_view prefix = "") const {
    return url(fmt::format("{}/update/{{{{target}}}}/{{{{arch}}}}/latest.json", prefix));
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path tree_;
  const MinisignKey& key_;
  std::string scheme_;
  std::unique_ptr<base::testing::ChildPeer> child_;
  int port_ = 0;
};

// Updater settings for a loopback server: plain HTTP allowed; `download` holds the download
// limits ({"stallTimeoutMs", "maxBytes"}) when given.
inline Json loopback_updater(std::vector<std::string> endpoints, const std::string& pubkey,
                             Json download = nullptr) {
  Json settings = {{"endpoints", endpoints},
                   {"pubkey", pubkey},
                   {"windows", {{"installMode", "passive"}}},
                   {"allowInsecureTransport", true}};
  if (!download.is_null()) settings["download"] = std::move(download);
  return settings;
}

inline Json reply(int status, std::string body = {}, Json headers = Json::array()) {
  return Json{
      {"status", status}, {"body_b64", base::base64_encode(body)}, {"headers", std::move(headers)}};
}

inline Json manifest(std::string version, std::string url, std::string signature,
                     Json extra = Json::object()) {
  Json doc = {{"version", std::move(version)},
              {"platforms",
               {{"linux-x86_64", {{"url", std::move(url)}, {"signature", std::move(signature)}}}}}};
  doc.update(extra);
  return doc;
}

}  // namespace orvik::updates::testing
