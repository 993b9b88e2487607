// What the update server sends: the manifest document with its release version and date, and
// the minisign signature of a package. A version read writes out as a text that reads back to
// it; a signature that verifies stops verifying when one byte of the data changes.
#include <string>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "fuzz_target.hpp"
#include "updates/minisign.hpp"
#include "updates/updater.hpp"

namespace {

namespace updates = orvik::updates;

// The key of the seed signatures in corpus/update_manifest (a throwaway test key).
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key EB6C70C2BBA86472\n"
    "RWRyZKi7wnBs6wN691I9BAhwWl418+VyKpNX7erQbDjFUhUJChGP3zoO\n";

void check_version(const updates::SemanticVersion& version) {
  const std::string text = version.to_string();
  const auto again = updates::parse_release_version(text);
  ORVIK_FUZZ_CHECK(again.has_value(), text);
  ORVIK_FUZZ_CHECK(again->to_string() == text, text);
  ORVIK_FUZZ_CHECK(updates::compare_versions(*again, version) == 0, text);
}

}  // namespace

ORVIK_FUZZ_TARGET(update_manifest) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  switch (mode % 3) {
    case 0: {
      const auto doc = orvik::base::parse_json(in.rest());
      if (!doc) break;
      const auto manifest = updates::read_update_manifest(*doc);
      if (!manifest) break;
      check_version(manifest->version);
      if (manifest->pub_date) (void)updates::render_published_at(*manifest->pub_date);
      break;
    }
    case 1: {
      const auto a = updates::parse_release_version(in.piece());
      const auto b = updates::parse_release_version(in.rest());
      if (a) check_version(*a);
      if (a && b) {
        const int ab = updates::compare_versions(*a, *b);
        const int ba = updates::compare_versions(*b, *a);
        ORVIK_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
      }
      break;
    }
    default: {
      std::string message(in.piece());
      const std::string_view signature = in.rest();
      static const std::string key = orvik::base::base64_encode(kPublicKeyFile);
      // Mostly the signature file's text, which the manifest carries in Base64; now and then
      // the Base64 itself.
      const std::string sig_b64 =
          (mode & 4) != 0 ? std::string(signature) : orvik::base::base64_encode(signature);
      const auto verified = updates::verify_minisign(message, key, sig_b64);
      if (verified) {
        message.push_back('x');
        ORVIK_FUZZ_CHECK(!updates::verify_minisign(message, key, sig_b64));
      }
      break;
    }
  }
  return 0;
}
