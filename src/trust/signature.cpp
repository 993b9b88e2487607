/*
 * Lists the certificates on signature cards reached through PKCS#11 modules, and signs data with a
 * key on one of them. Listing gathers module paths from the caller, the environment and the
 * built-in table, then goes from module to slot to certificate; a module that fails is logged and
 * skipped. Signing opens one given module, logs in with the PIN, signs and finalises the module.
 * Both hold card_lock() for their whole run, so that one cannot finalise a module while the other
 * is using it.
 */
#include "trust/signature.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"
#include "trust/pkcs11.hpp"

namespace orvik::trust {

namespace {

constexpr std::string_view kLogTarget = "app_core::digital_signature::imp";
constexpr std::size_t kMaxListedCertificates = 10;

// The Linux libraries of the common Italian signature-card middleware (Bit4id, Athena, Thales
// IDPrime, SafeNet eToken, InfoCert), then OpenSC.
constexpr const char* kBuiltinModules[] = {
    "/usr/lib/libbit4xpki.so",      "/usr/lib/libbit4ipki.so",
    "/usr/lib/libbit4opki.so",      "/usr/lib/libASEP11.so",
    "/usr/lib/libIDPrimePKCS11.so", "/usr/lib/libeTPkcs11.so",
    "/usr/lib/libincryptoki2.so",   "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
};

// Card fields can hold any bytes, so they are made valid UTF-8 before the trimming, and the result
// can go into JSON.
std::string trimmed(std::string_view bytes) {
  std::string text = base::sanitize_utf8(bytes);
  return std::string(base::trim_view(text, base::WhiteSpace::UnicodeOnly));
}

// PKCS#11 pads these fields with blanks and does not end them with a NUL, so the length must come
// from the array type.
template <std::size_t N>
std::string fixed_field(const CK_UTF8CHAR (&field)[N]) {
  return trimmed(std::string_view(reinterpret_cast<const char*>(field), N));
}

void warn_unusable(const std::string& module, const std::string& why) {
  base::log::warn(kLogTarget, fmt::format("[firma] modulo {} non utilizzabile: {}", module, why));
}

// CKA_VALUE, CKA_ID and CKA_LABEL of one certificate object; attributes the object lacks come
// back empty. Nothing when the object cannot be read.
std::optional<std::array<std::string, 3>> read_certificate(const Pkcs11Session& session,
                                                           CK_OBJECT_HANDLE object) {
  const CK_FUNCTION_LIST& f = session.functions();
  if (f.C_GetAttributeValue == nullptr) return std::nullopt;
  // Null buffers make the first call report only the lengths; a second call then fetches the
  // values.
  CK_ATTRIBUTE sizes[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
  CK_RV rv = f.C_GetAttributeValue(session.handle(), object, sizes, 3);
  // These two codes concern single attributes: the others still get their lengths, and a refused
  // one is marked CK_UNAVAILABLE_INFORMATION.
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) {
    return std::nullopt;
  }
  std::array<std::string, 3> values;
  std::vector<CK_ATTRIBUTE> wanted;
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < 3; ++i) {
    if (sizes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    values[i].resize(sizes[i].ulValueLen);
    // The pointers lead into the strings in values, which must not be resized until the call below
    // has filled them.
    wanted.push_back(
        {sizes[i].type, values[i].empty() ? nullptr : values[i].data(), sizes[i].ulValueLen});
    // Remembers where each requested attribute belongs: without a CKA_ID, wanted[1] is the label
    // and goes to values[2].
    slots.push_back(i);
  }
  if (!wanted.empty()) {
    if (f.C_GetAttributeValue(session.handle(), object, wanted.data(), wanted.size()) != CKR_OK) {
      return std::nullopt;
    }
    // The module may write fewer bytes than it announced, so each string is cut to the length it
    // reported last.
    for (std::size_t k = 0; k < wanted.size(); ++k) values[slots[k]].resize(wanted[k].ulValueLen);
  }
  return values;
}

std::vector<SignatureCertificate> certificates_on(const Pkcs11Session& session) {
  CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificate_class, sizeof certificate_class}};
  auto handles = find_objects(session, search, 1);
  std::vector<SignatureCertificate> out;
  // A failed search gives an empty list, and the token itself is still reported.
  if (!handles) return out;
  // A token lists at most its first ten certificate objects.
  if (handles->size() > kMaxListedCertificates) handles->resize(kMaxListedCertificates);
  for (CK_OBJECT_HANDLE object : *handles) {
    auto values = read_certificate(session, object);
    // Without its CKA_VALUE there is no certificate to hand out. A missing id or label only leaves
    // that field empty.
    if (!values || (*values)[0].empty()) continue;
    out.push_back(
        {base::hex_encode((*values)[1]), trimmed((*values)[2]), base::base64_encode((*values)[0])});
  }
  return out;
}

// The tokens of one module, or the reason it cannot be used.
tl::expected<std::vector<SignatureToken>, std::string> tokens_of(const std::string& path) {
  auto module = open_pkcs11_module(path);
  if (!module) return tl::unexpected(std::move(module.error()));
  const CK_FUNCTION_LIST& f = module->functions();
  // A module may leave entries of its function table null, so each is tested before it is called.
  if (f.C_GetSlotList == nullptr) {
    return tl::unexpected(pkcs11_error_message({Pkcs11Error::Kind::MissingFunction, 0, {}, {}}));
  }
  std::vector<CK_SLOT_ID> slots;
  CK_ULONG count = 0;
  CK_RV rv = f.C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv == CKR_OK) {
    // CK_TRUE limits both calls to slots that hold a token. The first call gives the count, the
    // second the slot numbers.
    slots.resize(count);
    rv = f.C_GetSlotList(CK_TRUE, slots.data(), &count);
    // A card pulled out between the calls lowers the count, say from 3 to 2, and the list shrinks
    // with it. The minimum keeps a larger count from adding slots that were not filled in.
    slots.resize(std::min<std::size_t>(count, slots.size()));
  }
  // Not finalised: the module is released as it is when its slots cannot be had.
  if (rv != CKR_OK) {
    return tl::unexpected(pkcs11_error_message(Pkcs11Error::returned("GetSlotList", rv)));
  }
  std::vector<SignatureToken> tokens;
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    // A slot that cannot be read is passed over, so one bad card does not hide the others of the
    // module.
    if (f.C_GetTokenInfo == nullptr || f.C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    auto session = Pkcs11Session::open(*module, slot);
    if (!session) continue;
    tokens.push_back(SignatureToken{path, slot, fixed_field(info.label),
                                    fixed_field(info.manufacturerID), fixed_field(info.model),
                                    fixed_field(info.serialNumber), certificates_on(*session)});
  }
  // Each session went out of scope with its loop pass, so none is in use by now.
  module->finalize();
  return tokens;
}

}  // namespace

std::vector<std::string> builtin_pkcs11_modules() {
  std::vector<std::string> out;
  for (const char* path : kBuiltinModules) {
    struct stat st {};
    // Only presence is tested; whether the library loads shows later. Filtering here spares a
    // warning for each middleware that is not installed.
    if (::stat(path, &st) == 0) out.emplace_back(path);
  }
  return out;
}

std::vector<std::string> signature_module_candidates(const std::optional<std::string>& extra,
                                                     const std::optional<std::string>& env_module,
                                                     const std::vector<std::string>& builtin) {
  std::vector<std::string> all;
  if (extra && !base::trim_view(*extra, base::WhiteSpace::UnicodeOnly).empty()) {
    all.push_back(*extra);
  }
  if (env_module && base::is_valid_utf8(*env_module)) all.push_back(*env_module);
  all.insert(all.end(), builtin.begin(), builtin.end());
  std::vector<std::string> out;
  for (auto& path : all) {
    // Only neighbours are compared: a, a, b becomes a, b, while a, b, a stays whole. Tokens of a
    // module opened twice are filtered later by serial and label.
    if (!out.empty() && out.back() == path) continue;
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<SignatureToken> list_signature_tokens(const std::optional<std::string>& extra_module) {
  return list_signature_tokens_from(signature_module_candidates(
      extra_module, base::process_env_var("ZL_PKCS11_MODULE"), builtin_pkcs11_modules()));
}

std::vector<SignatureToken> list_signature_tokens_from(const std::vector<std::string>& candidates) {
  std::lock_guard lock(card_lock());
  std::vector<SignatureToken> result;
  std::set<std::string> seen;
  for (const std::string& path : candidates) {
    auto tokens = tokens_of(path);
    if (!tokens) {
      warn_unusable(path, tokens.error());
      continue;
    }
    for (SignatureToken& token : *tokens) {
      // One card may be visible through several modules. It is listed once, under the first module
      // that shows it, so the order of the candidates decides. Tokens without a serial are all
      // kept, as nothing tells them apart.
      if (!token.serial.empty() && !seen.insert(token.serial + "|" + token.label).second) continue;
      result.push_back(std::move(token));
    }
  }
  return result;
}

tl::expected<std::string, std::string> sign_with_token(const std::string& module_path,
                                                       std::uint64_t slot,
                                                       const std::string& key_id,
                                                       const std::string& pin,
                                                       const std::string& data) {
  std::lock_guard lock(card_lock());
  // The data and the key id are checked before the module is opened, so malformed input never
  // reaches the card.
  auto message = base::base64_decode(data);
  if (!message) return tl::unexpected(std::string("error: bad data"));
  auto id = parse_key_id(key_id);
  if (!id) return tl::unexpected(std::move(id.error()));
  auto module = open_pkcs11_module(module_path);
  if (!module) return tl::unexpected(std::move(module.error()));
  // The lambda bounds the life of the session: on each return path it ends before finalize() runs
  // below.
  tl::expected<std::string, std::string> signature =
      [&]() -> tl::expected<std::string, std::string> {
    auto session = Pkcs11Session::open(*module, slot);
    if (!session) return tl::unexpected(pkcs11_error_message(session.error()));
    auto key = login_and_find_private_key(*session, pin, *id);
    if (!key) return tl::unexpected(std::move(key.error()));
    auto raw = sign_digest_with_key(*session, *key, *message);
    if (raw) session->logout();
    return raw;
  }();
  // Reached whether signing worked or not; the error is returned only afterwards.
  module->finalize();
  if (!signature) return signature;
  return base::base64_encode(*signature);
}

base::OrderedJson to_json(const std::vector<SignatureToken>& tokens) {
  // Started as an array, so no tokens gives [] where a default-constructed value would be null.
  // The same holds for the certificates of each token.
  base::OrderedJson out = base::OrderedJson::array();
  for (const SignatureToken& t : tokens) {
    base::OrderedJson certificates = base::OrderedJson::array();
    for (const SignatureCertificate& c : t.certificates) {
      base::OrderedJson cj;
      cj["id"] = c.id;
      cj["label"] = c.label;
      cj["der"] = c.der;
      certificates.push_back(std::move(cj));
    }
    base::OrderedJson tj;
    tj["module"] = t.module;
    tj["slot"] = t.slot;
    tj["label"] = t.label;
    tj["manufacturer"] = t.manufacturer;
    tj["model"] = t.model;
    tj["serial"] = t.serial;
    tj["certificates"] = std::move(certificates);
    out.push_back(std::move(tj));
  }
  return out;
}

std::string to_json_text(const std::vector<SignatureToken>& tokens) {
  return base::to_compact(to_json(tokens));
}

}  // namespace orvik::trust
