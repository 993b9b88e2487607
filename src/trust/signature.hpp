#pragma once
// The smart-card signing operations behind the signature commands: the tokens the machine's
// PKCS#11 middleware can reach, with the certificates each one shows without a PIN, and one
// signature with a token's private key.
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::trust {

struct SignatureCertificate {
  std::string id;     // CKA_ID, lower-case hex
  std::string label;  // CKA_LABEL, trimmed
  std::string der;    // CKA_VALUE, standard Base64

  bool operator==(const SignatureCertificate&) const = default;
};

struct SignatureToken {
  std::string module;  // the candidate path it was found through, as tried
  std::uint64_t slot = 0;
  std::string label;
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::vector<SignatureCertificate> certificates;

  bool operator==(const SignatureToken&) const = default;
};

// The well-known middleware modules of this platform that exist on disk, in their fixed order.
std::vector<std::string> builtin_pkcs11_modules();

// In order: the extra module unless blank (kept untrimmed), the module of ZL_PKCS11_MODULE when
// set, then `builtin`; runs of adjacent equal entries count once.
std::vector<std::string> signature_module_candidates(const std::optional<std::string>& extra,
                                                     const std::optional<std::string>& env_module,
                                                     const std::vector<std::string>& builtin);

// Never fails: a module that cannot be used is logged and skipped. A card seen through several
// modules is listed once (by serial and label) when its serial is not empty. Takes card_lock().
std::vector<SignatureToken> list_signature_tokens(const std::optional<std::string>& extra_module);
std::vector<SignatureToken> list_signature_tokens_from(const std::vector<std::string>& candidates);

// The signature of the Base64 `data` as standard Base64 (RSA: PKCS#1 v1.5 with SHA-256; EC: r
// and s concatenated), or the error text. Takes card_lock().
tl::expected<std::string, std::string> sign_with_token(const std::string& module,
                                                       std::uint64_t slot,
                                                       const std::string& key_id,
                                                       const std::string& pin,
                                                       const std::string& data);

// A JSON array, members in their fixed order.
base::OrderedJson to_json(const std::vector<SignatureToken>& tokens);
std::string to_json_text(const std::vector<SignatureToken>& tokens);

}  // namespace orvik::trust
