#pragma once
// The services a registering tunnel client talks to, on loopback: coturn as the STUN server and
// tests/peers/signaling_service.py as the signaling service.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../base/http_test_support.hpp"
#include "connectivity/signaling.hpp"

namespace orvik::connectivity::testing {

// coturn as a STUN server on 127.0.0.1, up once it answers a Binding request.
class Coturn {
 public:
  explicit Coturn(const base::testing::TempDir& dir) {
    using namespace std::chrono_literals;
    port_ = static_cast<std::uint16_t>(base::testing::free_port());
    child_ = std::make_unique<base::testing::ChildPeer>(std::vector<std::string>{
        "/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        "--listening-port=" + std::to_string(port_), "--stun-only", "--no-tls", "--no-dtls",
        "--no-cli", "--simple-log", "--log-file=stdout",
        "--pidfile=" + (dir / "turnserver.pid").string(), "--db=" + (dir / "turn.db").string()});
    const auto end = std::chrono::steady_clock::now() + 60s;  // a loaded machine starts it slowly
    while (std::chrono::steady_clock::now() < end) {
      if (base::testing::run(discover_public_endpoint(address()))) return;
    }
    throw std::runtime_error("coturn did not answer");
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<base::testing::ChildPeer> child_;
};

// The scripted signaling service, which accepts `token` and knows `peers` (registration bodies)
// from the start.
class SignalingService {
 public:
  SignalingService(const base::testing::TempDir& dir, const std::string& token,
                   const std::vector<nlohmann::json>& peers = {})
      : record_(dir / "signaling-record.jsonl") {
    std::vector<std::string> argv = {
        "/usr/bin/python3", orvik::test::peers_dir() + "/signaling_service.py",
        "--token",          token,
        "--record",         record_.string()};
    for (const auto& p : peers) {
      argv.push_back("--peer");
      argv.push_back(p.dump());
    }
    child_ = std::make_unique<base::testing::ChildPeer>(argv);
    const std::string line = child_->first_line();
    if (!line.starts_with("PORT ")) throw std::runtime_error("signaling service: " + line);
    port_ = std::stoi(line.substr(5));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request as {"method", "target", "authorization", "body"}, in arrival order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : test_support::whole_lines(base::testing::read_text(record_))) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::filesystem::path record_;
  int port_ = 0;
  std::unique_ptr<base::testing::ChildPeer> child_;
};

}  // namespace orvik::connectivity::testing
