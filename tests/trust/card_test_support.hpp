#pragma once
// SoftHSM2 tokens for the smart-card tests: a private copy of the tokens of card_fixtures.sh for
// each test, the module paths (SoftHSM2 itself and our fault-injecting shim around it), the
// shim's faults, and signatures checked with the openssl CLI.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "trust/signature.hpp"
#include "trust_test_support.hpp"

namespace orvik::trust::testing {

inline const fs::path& card_fixtures() {
  static const fs::path dir = script_fixtures("card_fixtures.sh");
  return dir;
}

inline std::string card_fixture(std::string_view name) { return read_text(card_fixtures() / name); }

class SoftHsm {
 public:
  static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

  SoftHsm() {
    fs::copy(card_fixtures() / "tokens", dir_ / "tokens", fs::copy_options::recursive);
    write_text(dir_ / "softhsm.conf",
               fmt::format("directories.tokendir = {}\nobjectstore.backend = file\n"
                           "log.level = ERROR\n",
                           (dir_ / "tokens").string()));
    write_text(dir_ / "shim.conf", "");
    env_.set("SOFTHSM2_CONF", (dir_ / "softhsm.conf").string());
    env_.set("ORVIK_SHIM_CONFIG", (dir_ / "shim.conf").string());
    env_.set("ORVIK_SHIM_TARGET", std::string(kModule));
    env_.unset("ZL_PKCS11_MODULE");
  }

  // The shim beside the test program.
  static std::string shim() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "orvik_pkcs11_shim.so").string();
  }

  // The shim's faults from the next C_Initialize on (lines of pkcs11_shim.cpp's format).
  void faults(std::string_view lines) { write_text(dir_ / "shim.conf", lines); }

  // The slot of the token with this label.
  std::uint64_t slot(std::string_view label) const {
    for (const auto& token : list_signature_tokens_from({kModule})) {
      if (token.label == label) return token.slot;
    }
    throw std::runtime_error("no token " + std::string(label));
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Whether `signature` over `data` verifies with the public key in the fixture `pub` (openssl
// dgst -sha256 -verify; an ECDSA signature in DER).
inline bool openssl_verifies(const TempDir& dir, std::string_view pub, std::string_view data,
                             std::string_view signature) {
  write_text(dir / "data.bin", data);
  write_text(dir / "sig.bin", signature);
  const std::string command =
      fmt::format("openssl dgst -sha256 -verify '{}' -signature '{}' '{}' >/dev/null 2>&1; echo $?",
                  (card_fixtures() / std::string(pub)).string(), (dir / "sig.bin").string(),
                  (dir / "data.bin").string());
  return shell(command) == "0\n";
}

}  // namespace orvik::trust::testing
