/*
 * Lets OpenSSL run TLS client authentication with a private key that stays on a smart card.
 * make_card_pkey hands the certificate's public key and a pointer to the CardKey to a built-in
 * provider in its own library context, and gets an EVP_PKEY back. When libssl signs the handshake
 * with that key, signature_digest_sign passes the message to CardKey::sign and on to
 * CardSigner::sign, which uses the card under the session lock and turns ECDSA output into DER.
 * Public questions go to a default-provider copy of the public key. CardKey::use must run before
 * the first signature, or signing fails.
 */
#include "trust/card_tls.hpp"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstring>
#include <vector>

namespace orvik::trust {

// ---- DER ----

namespace {

// Lengths below 128 are their own single byte. Larger ones get a first byte of 0x80 plus the count
// of length bytes, then the length big-endian: 70 gives 46, 300 gives 82 01 2c.
std::string der_length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (std::size_t v = n; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

}  // namespace

// The loop stops at the last byte, so an all-zero number keeps one zero and encodes as 02 01 00;
// empty input ends the same way through the inserted zero. DER integers are signed, so without
// that zero a set top bit would read as negative: 00 00 8f becomes 02 02 00 8f.
std::string der_encode_integer(std::string_view in) {
  while (in.size() > 1 && in.front() == '\0') in.remove_prefix(1);
  std::string content(in);
  if (content.empty() || (static_cast<unsigned char>(content.front()) & 0x80) != 0) {
    content.insert(content.begin(), '\0');
  }
  return "\x02" + der_length(content.size()) + content;
}

std::optional<std::string> ecdsa_signature_to_der(std::string_view r_and_s) {
  if (r_and_s.size() < 2) return std::nullopt;
  // With an odd size the second half is the longer by one byte. The long length form matters for
  // big curves: a 132-byte output whose halves both keep 66 bytes has a body of 2 * (2 + 66) = 136
  // bytes, so the header is 30 81 88.
  const std::size_t half = r_and_s.size() / 2;
  const std::string body =
      der_encode_integer(r_and_s.substr(0, half)) + der_encode_integer(r_and_s.substr(half));
  return "\x30" + der_length(body.size()) + body;
}

// ---- the card key ----

tl::expected<std::string, std::string> CardSigner::sign(std::string_view message) const {
  // Copies of a signer share one CardSession, so the lock keeps their card operations, and the
  // logout at the end of the exchange, from overlapping.
  std::lock_guard lock(session_->lock);
  const bool ec = scheme_ == kEcdsaSecp256r1Sha256;
  auto raw = sign_digest_with_key(session_->session, PrivateKeyRef{key_, ec}, message);
  // Errors and RSA signatures pass through untouched; the DER step below is for ECDSA, whose r||s
  // form TLS does not accept.
  if (!raw || !ec) return raw;
  auto der = ecdsa_signature_to_der(*raw);
  if (!der) return tl::unexpected(std::string("error: the card gave an empty ECDSA signature"));
  return std::move(*der);
}

std::optional<CardSigner> CardKey::choose_scheme(std::span<const std::uint16_t> offered) const {
  // The key has a single scheme, so the server's order of preference changes nothing: either that
  // scheme is in the list or the result is empty.
  for (std::uint16_t scheme : offered) {
    if (scheme == this->scheme()) return CardSigner(session_, key_.handle, scheme);
  }
  return std::nullopt;
}

void CardKey::use(CardSigner signer) {
  std::lock_guard lock(state_);
  signer_ = std::move(signer);
}

tl::expected<std::string, std::string> CardKey::sign(std::string_view message) const {
  // The signer is copied under state_ and used after the lock is gone, so a slow card operation
  // does not block use() or last_error(), and state_ is not held while the session lock is taken.
  std::optional<CardSigner> signer;
  {
    std::lock_guard lock(state_);
    signer = signer_;
  }
  auto out = signer ? signer->sign(message)
                    : tl::unexpected(std::string("error: no signature scheme was chosen"));
  // The provider callback can report a failure to OpenSSL just as 0, so the text is kept here for
  // last_error(). A later success does not clear it.
  if (!out) {
    std::lock_guard lock(state_);
    last_error_ = out.error();
  }
  return out;
}

std::optional<std::string> CardKey::last_error() const {
  std::lock_guard lock(state_);
  return last_error_;
}

// Defined here because the header only forward-declares the key type. It drops one reference; the
// key goes when the last one does.
void EvpPkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

// ---- the card provider ----

namespace {

constexpr const char* kProviderName = "orvik-card";
// Name of the extra import parameter that carries the address of a shared_ptr<CardKey>. It has
// meaning within this process alone, between make_card_pkey and keymgmt_import.
constexpr const char* kCardKeyParam = "orvik-card-key";

using Fn = void (*)(void);

// The provider's key object: the certificate's public key (a default-provider key of the card
// context, to which every public question is handed) and, for the key made for the handshake,
// the card key. A key imported from a certificate (when OpenSSL compares the two) has none.
struct CardKeyData {
  bool ec = false;
  // Owned, and null until an import succeeds, so the callbacks that use it have to allow for a key
  // that is still empty.
  EVP_PKEY* pub = nullptr;
  // Shared ownership: the CardKey, and through it the card session, lives at least as long as the
  // OpenSSL key.
  std::shared_ptr<CardKey> card;
};

struct CardSignatureCtx {
  // Borrowed, set by signature_digest_sign_init; freeing the context leaves the key alone.
  CardKeyData* key = nullptr;
};

OSSL_LIB_CTX* make_card_libctx();

// OpenSSL's "new" callback is not told the key type, so it is compiled in: the RSA and EC tables
// each hold their own instantiation.
template <bool Ec>
void* keymgmt_new(void*) {
  auto* key = new CardKeyData;
  key->ec = Ec;
  return key;
}

void keymgmt_free(void* data) {
  auto* key = static_cast<CardKeyData*>(data);
  if (key == nullptr) return;
  EVP_PKEY_free(key->pub);
  delete key;
}

// The selection is a set of bits and each requested part must be present; bits not asked for do
// not count. A key imported from a certificate has the public key and parameters, but a key pair
// request fails on it because card is null.
int keymgmt_has(const void* data, int selection) {
  const auto* key = static_cast<const CardKeyData*>(data);
  if (key == nullptr) return 0;
  int ok = 1;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) ok = ok && key->pub != nullptr;
  if ((selection & OSSL_KEYMGMT_SELECT_ALL_PARAMETERS) != 0) ok = ok && key->pub != nullptr;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) ok = ok && key->card != nullptr;
  return ok;
}

int keymgmt_import(void* data, int, const OSSL_PARAM params[]) {
  auto* key = static_cast<CardKeyData*>(data);
  // "provider=default" makes the fetch insist on the default provider. Getting this provider's own
  // RSA or EC type here would lead straight back into this function.
  EVP_PKEY_CTX* ctx =
      EVP_PKEY_CTX_new_from_name(card_tls_libctx(), key->ec ? "EC" : "RSA", "provider=default");
  if (ctx == nullptr) return 0;
  EVP_PKEY* pub = nullptr;
  OSSL_PARAM* mutable_params = const_cast<OSSL_PARAM*>(params);
  const int ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
                 EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, mutable_params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return 0;
  // The old public key is released after the new one has been built, so a failed import leaves the
  // object as it was.
  EVP_PKEY_free(key->pub);
  key->pub = pub;
  // Absent for an ordinary public key import, which then succeeds without a card. Type and size
  // are checked because the bytes are about to be used as a pointer.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, kCardKeyParam);
      p != nullptr && p->data_type == OSSL_PARAM_OCTET_STRING &&
      p->data_size == sizeof(std::shared_ptr<CardKey>*)) {
    std::shared_ptr<CardKey>* card = nullptr;
    // The parameter's data is the pointer itself, not the object. Copying the shared_ptr behind it
    // takes a share of the CardKey, so the caller's pointer need only last until the import
    // returns.
    std::memcpy(&card, p->data, sizeof card);
    key->card = *card;
  }
  return 1;
}

// The public half only: a key whose private half is on the card cannot be moved elsewhere, so
// OpenSSL keeps its signatures with this provider.
int keymgmt_export(void* data, int selection, OSSL_CALLBACK* callback, void* arg) {
  const auto* key = static_cast<const CardKeyData*>(data);
  // A key pair selection contains the private bit, so it is refused as a whole rather than
  // answered with the public half.
  if (key->pub == nullptr || (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) return 0;
  return EVP_PKEY_export(key->pub, selection, callback, arg);
}

int keymgmt_get_params(void* data, OSSL_PARAM params[]) {
  const auto* key = static_cast<const CardKeyData*>(data);
  if (key->pub == nullptr) return 0;
  return EVP_PKEY_get_params(key->pub, params);
}

template <bool Ec>
const OSSL_PARAM* keymgmt_gettable_params(void*) {
  // Fetched once per key type and kept for the life of the process, so callers can go on using the
  // returned table.
  static EVP_KEYMGMT* defaults =
      EVP_KEYMGMT_fetch(card_tls_libctx(), Ec ? "EC" : "RSA", "provider=default");
  return defaults != nullptr ? EVP_KEYMGMT_gettable_params(defaults) : nullptr;
}

// What the default provider's key of the same type imports, for import and export alike.
template <bool Ec>
const OSSL_PARAM* keymgmt_types(int selection) {
  EVP_PKEY_CTX* ctx =
      EVP_PKEY_CTX_new_from_name(card_tls_libctx(), Ec ? "EC" : "RSA", "provider=default");
  if (ctx == nullptr) return nullptr;
  const OSSL_PARAM* types = EVP_PKEY_fromdata_settable(ctx, selection);
  EVP_PKEY_CTX_free(ctx);
  return types;
}

int keymgmt_match(const void* a, const void* b, int) {
  const auto* x = static_cast<const CardKeyData*>(a);
  const auto* y = static_cast<const CardKeyData*>(b);
  if (x->pub == nullptr || y->pub == nullptr) return 0;
  // Comparing public halves is enough to match the card key with the certificate's key.
  // EVP_PKEY_eq can also return negative values, hence the test against 1.
  return EVP_PKEY_eq(x->pub, y->pub) == 1;
}

template <bool Ec>
const char* keymgmt_operation_name(int operation) {
  // For EC the key type and the signature algorithm have different names, so OpenSSL must be told
  // to look for "ECDSA"; for RSA they are the same.
  if (operation == OSSL_OP_SIGNATURE) return Ec ? "ECDSA" : "RSA";
  return nullptr;
}

// One table per key type; the entries without <Ec> serve both and read the type from the key
// object where they need it.
template <bool Ec>
const OSSL_DISPATCH kKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<Fn>(keymgmt_new<Ec>)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<Fn>(keymgmt_free)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<Fn>(keymgmt_has)},
    {OSSL_FUNC_KEYMGMT_IMPORT, reinterpret_cast<Fn>(keymgmt_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, reinterpret_cast<Fn>(keymgmt_types<Ec>)},
    {OSSL_FUNC_KEYMGMT_EXPORT, reinterpret_cast<Fn>(keymgmt_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, reinterpret_cast<Fn>(keymgmt_types<Ec>)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<Fn>(keymgmt_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<Fn>(keymgmt_gettable_params<Ec>)},
    {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<Fn>(keymgmt_match)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, reinterpret_cast<Fn>(keymgmt_operation_name<Ec>)},
    {0, nullptr},
};

void* signature_new(void*, const char*) { return new CardSignatureCtx; }
void signature_free(void* ctx) { delete static_cast<CardSignatureCtx*>(ctx); }
void* signature_dup(void* ctx) {
  // The copy points at the same key, which neither context owns.
  return new CardSignatureCtx(*static_cast<CardSignatureCtx*>(ctx));
}

// Only SHA-256: the card key's one scheme, whatever else OpenSSL asks about.
int signature_digest_sign_init(void* ctx, const char* digest, void* data, const OSSL_PARAM[]) {
  auto* key = static_cast<CardKeyData*>(data);
  // A key without a card can verify nothing here and sign nothing either, so it is turned away
  // before ctx takes it; signature_digest_sign refuses a context whose key is still null.
  if (key == nullptr || key->card == nullptr || digest == nullptr) return 0;
  if (strcasecmp(digest, "SHA256") != 0 && strcasecmp(digest, "SHA2-256") != 0 &&
      strcasecmp(digest, "SHA-256") != 0) {
    return 0;
  }
  static_cast<CardSignatureCtx*>(ctx)->key = key;
  return 1;
}

int signature_digest_sign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                          const unsigned char* tbs, size_t tbslen) {
  const CardKeyData* key = static_cast<CardSignatureCtx*>(ctx)->key;
  if (key == nullptr) return 0;
  // A null buffer asks for the size. The answer is the upper bound from the public key and the
  // card is not used; a DER signature may turn out shorter, and the real length is set after
  // signing.
  if (sig == nullptr) {
    *siglen = static_cast<size_t>(EVP_PKEY_get_size(key->pub));
    return 1;
  }
  // The card key gets the whole message, not a digest. The table offers just this one-shot call,
  // with no update and final steps, so there is nothing to gather between calls.
  auto signature = key->card->sign(std::string_view(reinterpret_cast<const char*>(tbs), tbslen));
  if (!signature || signature->size() > sigsize) return 0;
  std::memcpy(sig, signature->data(), signature->size());
  *siglen = signature->size();
  return 1;
}

const OSSL_DISPATCH kSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, reinterpret_cast<Fn>(signature_new)},
    {OSSL_FUNC_SIGNATURE_FREECTX, reinterpret_cast<Fn>(signature_free)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, reinterpret_cast<Fn>(signature_dup)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, reinterpret_cast<Fn>(signature_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, reinterpret_cast<Fn>(signature_digest_sign)},
    {0, nullptr},
};

// Used twice: as the property the algorithms below are registered with, and as the query with
// which make_card_pkey picks them. The two must agree or the fetch finds nothing.
constexpr const char* kProperties = "provider=orvik-card";

// The same names as the default provider's, so that libssl takes these keys for RSA and EC keys.
const OSSL_ALGORITHM kKeymgmtAlgorithms[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProperties, kKeymgmt<false>, nullptr},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", kProperties, kKeymgmt<true>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
// One implementation serves both names, since CardSigner::sign already deals with the difference
// between RSA and ECDSA output.
const OSSL_ALGORITHM kSignatureAlgorithms[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProperties, kSignature, nullptr},
    {"ECDSA", kProperties, kSignature, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* provider_query(void*, int operation, int* no_cache) {
  *no_cache = 0;
  if (operation == OSSL_OP_KEYMGMT) return kKeymgmtAlgorithms;
  if (operation == OSSL_OP_SIGNATURE) return kSignatureAlgorithms;
  return nullptr;
}

int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                  void** provctx) {
  static const OSSL_DISPATCH dispatch[] = {
      {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(provider_query)},
      {0, nullptr},
  };
  *out = dispatch;
  *provctx = nullptr;
  return 1;
}

OSSL_LIB_CTX* make_card_libctx() {
  // Loading a provider by hand turns off OpenSSL's automatic fallback to the default one, so that
  // is loaded explicitly. The card provider must be registered under its name before it can be
  // loaded. The leading "?" makes the default provider a preference, which leaves an explicit
  // request for the card provider possible.
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (OSSL_PROVIDER_load(ctx, "default") == nullptr ||
      OSSL_PROVIDER_add_builtin(ctx, kProviderName, provider_init) != 1 ||
      OSSL_PROVIDER_load(ctx, kProviderName) == nullptr ||
      // Everything but the card keys themselves keeps to the default provider.
      EVP_set_default_properties(ctx, "?provider=default") != 1) {
    OSSL_LIB_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

OSSL_LIB_CTX* card_tls_libctx() {
  // Built on first use, once even with several threads, and kept until the process ends. A null
  // from a failed start is kept too.
  static OSSL_LIB_CTX* ctx = make_card_libctx();
  return ctx;
}

tl::expected<EvpPkeyPtr, std::string> make_card_pkey(const std::shared_ptr<CardKey>& key,
                                                     X509* certificate) {
  using Failure = tl::unexpected<std::string>;
  OSSL_LIB_CTX* libctx = card_tls_libctx();
  if (libctx == nullptr) return Failure("the card provider cannot be loaded");
  EVP_PKEY* pub = X509_get0_pubkey(certificate);
  if (pub == nullptr) return Failure("the client certificate has no usable public key");
  const char* type = EVP_PKEY_is_a(pub, "RSA") ? "RSA" : EVP_PKEY_is_a(pub, "EC") ? "EC" : nullptr;
  if (type == nullptr) return Failure("the client certificate's key is neither RSA nor EC");

  OSSL_PARAM* public_params = nullptr;
  if (EVP_PKEY_todata(pub, EVP_PKEY_PUBLIC_KEY, &public_params) != 1) {
    return Failure("the client certificate's public key cannot be read");
  }
  std::vector<OSSL_PARAM> params;
  // These copies are shallow: their data still lies in public_params, which is therefore freed
  // after EVP_PKEY_fromdata.
  for (const OSSL_PARAM* p = public_params; p->key != nullptr; ++p) params.push_back(*p);
  std::shared_ptr<CardKey> shared = key;
  // The parameter holds the bytes of ref, the address of shared. Both locals outlive the import,
  // which takes its own share of the key.
  std::shared_ptr<CardKey>* ref = &shared;
  params.push_back(OSSL_PARAM_construct_octet_string(kCardKeyParam, &ref, sizeof ref));
  params.push_back(OSSL_PARAM_construct_end());

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(libctx, type, kProperties);
  EVP_PKEY* made = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_KEYPAIR, params.data()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(public_params);
  if (!ok) {
    // Clears the queue so that a later TLS error is not reported with this text.
    ERR_clear_error();
    return Failure("the card key cannot be made into a TLS key");
  }
  return EvpPkeyPtr(made);
}

}  // namespace orvik::trust
