#pragma once
// Fixtures of the update tests: minisign keys and signatures made by the minisign program, a
// stand-in installer that records its arguments and answers a chosen exit code, and a headless
// program whose updater points at a loopback update server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../base/http_test_support.hpp"
#include "../shell/command_list.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"
#include "platform/fake_app_registry.hpp"
#include "updates/update_rows.hpp"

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

// A program standing in for the installer: it appends its arguments (one per line) to
// <path>.args, keeps a copy of a package it was given alone in <path>.package, and exits with
// the number in <path>.code (0 without one); while a file <path>.hold exists it waits (at most
// a minute), so that a test decides when it ends.
inline fs::path write_stand_in_installer(const TempDir& dir) {
  fs::path script = dir / "installer";
  spit(script, fmt::format("#!/bin/sh\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '{0}.args'; done\n"
                           "[ $# -eq 1 ] && cat \"$1\" > '{0}.package'\n"
                           "[ $# -eq 4 ] && cat \"$2\" > '{0}.package'\n"
                           "i=0; while [ -f '{0}.hold' ] && [ $i -lt 1200 ]; do\n"
                           "  sleep 0.05; i=$((i + 1))\n"
                           "done\n"
                           "exit $(cat '{0}.code' 2>/dev/null || echo 0)\n",
                           script.string()));
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

inline std::vector<std::string> installer_args(const fs::path& script) {
  std::vector<std::string> lines;
  std::ifstream in(script.string() + ".args");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The trace lines and hooks of one program.
struct Trace {
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<bool> airgap{false};
  std::atomic<bool> registered{true};
  int shutdowns = 0;
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A headless program with the update rows, whose updater settings are `updater`.
class UpdateProgram {
 public:
  UpdateProgram(Json updater, std::string identifier = "com.example.orvik-test",
                std::string version = "4.3.61") {
    registry = std::make_shared<platform::FakeAppRegistry>();
    UpdateHooks hooks;
    auto trace = this->trace;
    hooks.airgap_active = [trace] { return trace->airgap.load(); };
    hooks.updater_registered = [trace] { return trace->registered.load(); };
    hooks.before_install = [trace] {
      std::lock_guard lock(trace->mu);
      ++trace->shutdowns;
      trace->lines.push_back("<ordered shutdown>");
    };
    hooks.print = [trace](std::string_view line) {
      std::lock_guard lock(trace->mu);
      trace->lines.emplace_back(line);
    };
    hooks.registry = registry;
    hooks.history_timeout = std::chrono::seconds(20);  // a loaded machine answers slowly
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows(std::move(hooks)));
    framework::WindowConfig main;
    main.label = "main";
    auto context = framework::headless::test_context({main});
    context.config.identifier = std::move(identifier);
    context.config.version = version;
    context.package_info.version = framework::SemanticVersion::parse(version).value();
    if (!updater.is_null()) context.config.plugins["updater"] = std::move(updater);
    auto harness =
        framework::headless::Harness::start(std::move(context), [table](framework::Builder& b) {
          b.invoke_handler([table](framework::Invocation& inv) { return table->dispatch(inv); });
        });
    if (!harness) throw std::runtime_error(harness.error());
    harness_ = std::move(*harness);
  }

  framework::headless::TestClient page() { return harness_->client(); }

  std::shared_ptr<Trace> trace = std::make_shared<Trace>();
  std::shared_ptr<platform::FakeAppRegistry> registry;

 private:
  std::unique_ptr<framework::headless::Harness> harness_;
};

// Updater settings for a loopback server: plain HTTP allowed, the stand-in installer.
inline Json loopback_updater(std::vector<std::string> endpoints, const std::string& pubkey,
                             const fs::path& installer) {
  return Json{{"endpoints", endpoints},
              {"pubkey", pubkey},
              {"windows", {{"installMode", "passive"}}},
              {"allowInsecureTransport", true},
              {"linux", {{"installer", installer.string()}}}};
}

inline Json reply(int status, std::string body = {}, Json headers = Json::array()) {
  return Json{
      {"status", status}, {"body_b64", base::base64_encode(body)}, {"headers", std::move(headers)}};
}

inline Json manifest(std::string version, std::string url, std::string signature,
                     Json extra = Json::object()) {
  Json doc = {
      {"version", std::move(version)},
      {"platforms",
       {{"windows-x86_64", {{"url", std::move(url)}, {"signature", std::move(signature)}}}}}};
  doc.update(extra);
  return doc;
}

}  // namespace orvik::updates::testing
