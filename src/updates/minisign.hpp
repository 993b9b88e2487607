#pragma once
// minisign signatures on Ed25519 (OpenSSL): the public key the build carries and the signature
// a manifest gives for a package, both as standard Base64 of the minisign file text. Legacy
// ("Ed", the message itself signed) and prehashed ("ED", its BLAKE2b-512 signed) forms are
// accepted; the key id, the signature and the global signature over the trusted comment must
// all match.
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::updates {

// Fails with the reason when the key or the signature cannot be read or does not verify.
tl::expected<void, std::string> verify_minisign(std::string_view data,
                                                std::string_view public_key_b64,
                                                std::string_view signature_b64);

// The same for the `size` bytes of an open file, read from its start: the prehashed form in
// pieces, the legacy form (the whole message signed) through a read-only mapping.
tl::expected<void, std::string> verify_minisign_file(int fd, std::uint64_t size,
                                                     std::string_view public_key_b64,
                                                     std::string_view signature_b64);

}  // namespace orvik::updates
