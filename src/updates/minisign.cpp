/*
 * Checks minisign signatures over data in memory or in an open file. Both entry points go through
 * verify_with, which parses the key and the signature, compares their key ids, and calls back for
 * the check of the message itself before it checks the global signature. The callback picks the
 * form: the raw message, or its BLAKE2b-512 digest. Failures come back as a text, and the first
 * one ends the check.
 */
#include "updates/minisign.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace orvik::updates {

namespace {

// Both binary records begin with a two-byte algorithm mark and this key id, so a key decodes to 2
// + 8 + 32 = 42 bytes and a signature to 2 + 8 + 64 = 74.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Raw bytes held in strings, not text: the id is compared and the key goes to OpenSSL as it is.
struct PublicKey {
  std::string key_id;
  std::string key;
};

// `signature` covers the message or its digest, as `prehashed` tells; `global_signature` covers
// `signature` followed by `trusted_comment`.
struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// The views point into `text`, which must outlive them. A final line feed adds no empty line:
// "a\n" gives one line, while "a\n\nb" gives three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is not part of the line, so a trusted comment from a CRLF file is verified
    // without it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

tl::expected<std::string, std::string> decode(std::string_view b64, std::string_view what) {
  auto bytes = base::base64_decode(b64);
  if (!bytes) return tl::unexpected("invalid base64 in the " + std::string(what));
  return std::move(*bytes);
}

// The key file text, or its one Base64 line alone.
tl::expected<PublicKey, std::string> read_public_key(std::string_view b64) {
  auto text = decode(b64, "public key");
  if (!text) return tl::unexpected(text.error());
  std::vector<std::string_view> lines = lines_of(*text);
  // Input that does not decode to a commented key file is taken as the key line itself and decoded
  // again from `b64`.
  std::string_view key_line = b64;
  if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) key_line = lines[1];
  auto raw = decode(key_line, "public key");
  if (!raw) return tl::unexpected(raw.error());
  // A key must carry the mark "Ed", also when the signature to be checked uses "ED".
  if (raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes || raw->substr(0, 2) != "Ed") {
    return tl::unexpected(std::string("the public key is not a minisign Ed25519 key"));
  }
  return PublicKey{raw->substr(2, kKeyIdBytes), raw->substr(2 + kKeyIdBytes)};
}

tl::expected<Signature, std::string> read_signature(std::string_view b64) {
  auto text = decode(b64, "signature");
  if (!text) return tl::unexpected(text.error());
  if (!base::is_valid_utf8(*text)) return tl::unexpected(std::string("the signature is not text"));
  std::vector<std::string_view> lines = lines_of(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines are needed: untrusted comment, signature, trusted comment, global signature.
  // Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return tl::unexpected(std::string("the signature is not a minisign signature"));
  }
  auto raw = decode(lines[1], "signature");
  if (!raw) return tl::unexpected(raw.error());
  if (raw->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return tl::unexpected(std::string("the signature has the wrong length"));
  }
  Signature sig;
  // The case of the second letter decides the form: "ED" sets prehashed, "Ed" leaves it false, and
  // another mark fails.
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return tl::unexpected(std::string("the signature algorithm is not supported"));
  }
  sig.key_id = raw->substr(2, kKeyIdBytes);
  sig.signature = raw->substr(2 + kKeyIdBytes);
  // The global signature covers the comment without its "trusted comment: " prefix, so the prefix
  // must be cut off here.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode(lines[3], "global signature");
  if (!global) return tl::unexpected(global.error());
  if (global->size() != kSignatureBytes) {
    return tl::unexpected(std::string("the global signature has the wrong length"));
  }
  sig.global_signature = std::move(*global);
  return sig;
}

bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself; it also needs the one-shot
  // EVP_DigestVerify, which takes the whole message at once.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // OpenSSL gives 0 for a mismatch and may give a negative value for other errors; only 1 counts
  // as verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// BLAKE2b-512 of the first `size` bytes of a file, read in pieces.
tl::expected<std::string, std::string> blake2b512_file(int fd, std::uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    return tl::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  std::vector<char> buffer(1 << 20);
  std::uint64_t offset = 0;
  while (offset < size) {
    // The last piece is cut to what is left of `size`: for 2.5 MiB the reads ask for 1, 1 and 0.5
    // MiB when each is filled.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    // pread takes its own offset, so the descriptor's file position neither matters nor moves. It
    // may return fewer bytes than asked; the offset advances by what came.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes, which fails rather than giving the digest of
    // a shorter file.
    if (n <= 0) return tl::unexpected(std::string("the package cannot be read"));
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return tl::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// The signed message in one of its two forms; `read` gives the data itself (legacy form) or
// its digest (prehashed form).
template <class Read>
tl::expected<void, std::string> verify_with(std::string_view public_key_b64,
                                            std::string_view signature_b64, Read read) {
  auto key = read_public_key(public_key_b64);
  if (!key) return tl::unexpected(key.error());
  auto sig = read_signature(signature_b64);
  if (!sig) return tl::unexpected(sig.error());
  // Compared before the message is read, so a signature from another key is reported as such
  // without hashing a large package.
  if (sig->key_id != key->key_id) {
    return tl::unexpected(std::string("the signature was made with another key"));
  }
  tl::expected<bool, std::string> verified = read(*key, *sig);
  if (!verified) return tl::unexpected(verified.error());
  if (!*verified) return tl::unexpected(std::string("the signature does not verify"));
  // This second check ties the trusted comment to the 64 signature bytes before it; a comment
  // taken from another signature fails here.
  if (!ed25519_verify(key->key, sig->global_signature, sig->signature + sig->trusted_comment)) {
    return tl::unexpected(std::string("the trusted comment signature does not verify"));
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> verify_minisign(std::string_view data,
                                                std::string_view public_key_b64,
                                                std::string_view signature_b64) {
  return verify_with(
      public_key_b64, signature_b64,
      [data](const PublicKey& key, const Signature& sig) -> tl::expected<bool, std::string> {
        if (!sig.prehashed) return ed25519_verify(key.key, sig.signature, data);
        auto hashed = blake2b512(data);
        if (!hashed) return tl::unexpected(std::string("BLAKE2b-512 is not available"));
        return ed25519_verify(key.key, sig.signature, *hashed);
      });
}

tl::expected<void, std::string> verify_minisign_file(int fd, std::uint64_t size,
                                                     std::string_view public_key_b64,
                                                     std::string_view signature_b64) {
  return verify_with(
      public_key_b64, signature_b64,
      [fd, size](const PublicKey& key, const Signature& sig) -> tl::expected<bool, std::string> {
        if (sig.prehashed) {
          auto hashed = blake2b512_file(fd, size);
          if (!hashed) return tl::unexpected(hashed.error());
          return ed25519_verify(key.key, sig.signature, *hashed);
        }
        // mmap refuses a length of zero, so an empty message is checked without a mapping.
        if (size == 0) return ed25519_verify(key.key, sig.signature, {});
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) return tl::unexpected(std::string("the package cannot be read"));
        // The view points into the mapping, so the result is taken before munmap.
        const bool ok = ed25519_verify(
            key.key, sig.signature,
            std::string_view(static_cast<const char*>(mapped), static_cast<std::size_t>(size)));
        ::munmap(mapped, size);
        return ok;
      });
}

}  // namespace orvik::updates
