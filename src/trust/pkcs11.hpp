#pragma once
// The PKCS#11 client of the smart-card work: a middleware module loaded by path and initialised,
// the failures of its calls and their texts for the frontend, sessions, login and key search,
// and the signing mechanisms. Every operation loads its module afresh and releases it before it
// returns; all card work of the process runs under card_lock(). The types and constants are
// the standard ones of p11-kit's header.
#include <p11-kit/pkcs11.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::trust {

// One failure of the PKCS#11 client.
struct Pkcs11Error {
  enum class Kind {
    Load,               // the library could not be loaded; `detail` is the loader's description
    ReturnValue,        // `function` ("Login") returned `rv`
    MissingFunction,    // the module's function list lacks a function we need
    IntegerConversion,  // a number does not fit the PKCS#11 type
  };
  Kind kind = Kind::ReturnValue;
  CK_RV rv = 0;
  std::string function;
  std::string detail;

  static Pkcs11Error returned(std::string_view function, CK_RV rv) {
    return {Kind::ReturnValue, rv, std::string(function), {}};
  }
};

// The text the frontend gets: "module: ..." for a library that does not load; "no_token",
// "pin_incorrect", "pin_locked" for the card's own answers; "error: ..." for the rest.
std::string pkcs11_error_message(const Pkcs11Error& error);
// "CKR_PIN_INCORRECT" for 0xA0; "CKR_VENDOR_DEFINED+0x..." or the hexadecimal value otherwise.
std::string pkcs11_return_value_name(CK_RV rv);

template <class T>
using Pkcs11Result = tl::expected<T, Pkcs11Error>;

// The integer-conversion failure, for slots and lengths that the PKCS#11 type cannot hold.
Pkcs11Error integer_conversion_error();

// A loaded module. Only the application's own pages reach the commands that name one; the
// path must still be an absolute path of a regular file (never searched for on the library
// path).
class Pkcs11Module {
 public:
  Pkcs11Module(Pkcs11Module&&) noexcept;
  Pkcs11Module& operator=(Pkcs11Module&&) noexcept;
  ~Pkcs11Module();  // unloads the library (no C_Finalize)

  // Loads the library and takes its function list; C_Initialize is not called.
  static Pkcs11Result<Pkcs11Module> load(const std::string& path);

  // C_Initialize with CKF_OS_LOCKING_OK; "already initialised" counts as success.
  Pkcs11Result<void> initialize();
  // C_Finalize, its result ignored.
  void finalize();

  const CK_FUNCTION_LIST& functions() const { return *functions_; }
  const std::string& path() const { return path_; }

 private:
  Pkcs11Module() = default;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
  std::string path_;
};

// Loaded and initialised, or the text of pkcs11_error_message.
tl::expected<Pkcs11Module, std::string> open_pkcs11_module(const std::string& path);

// The key id from hex text (either case), or "error: bad key id".
tl::expected<std::string, std::string> parse_key_id(std::string_view text);

// An open session, closed when it goes (result ignored).
class Pkcs11Session {
 public:
  Pkcs11Session(const Pkcs11Module& module, CK_SESSION_HANDLE handle)
      : module_(&module), handle_(handle) {}
  Pkcs11Session(Pkcs11Session&& other) noexcept
      : module_(other.module_), handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}
  Pkcs11Session& operator=(Pkcs11Session&&) = delete;
  ~Pkcs11Session();

  // A serial (read-only) session on the slot.
  static Pkcs11Result<Pkcs11Session> open(const Pkcs11Module& module, std::uint64_t slot);

  const CK_FUNCTION_LIST& functions() const { return module_->functions(); }
  CK_SESSION_HANDLE handle() const { return handle_; }
  // C_Logout, its result ignored.
  void logout() const;

 private:
  const Pkcs11Module* module_;
  CK_SESSION_HANDLE handle_;
};

// Every object matching the template, fetching at most 10 handles per call.
Pkcs11Result<std::vector<CK_OBJECT_HANDLE>> find_objects(const Pkcs11Session& session,
                                                         CK_ATTRIBUTE* attributes, CK_ULONG count);

struct PrivateKeyRef {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  bool ec = false;  // CKK_EC; any other type is taken for RSA
};

// C_Login as the user (already logged in counts as success), then the first private key with
// that CKA_ID; "key_not_found" when there is none. The PIN's copy is wiped on every path.
tl::expected<PrivateKeyRef, std::string> login_and_find_private_key(const Pkcs11Session& session,
                                                                    std::string_view pin,
                                                                    std::string_view key_id);

// EC: CKM_ECDSA over the SHA-256 digest of `data` (r and s concatenated). RSA: CKM_SHA256_RSA_PKCS
// over `data`, falling back to CKM_RSA_PKCS over the SHA-256 DigestInfo when the token lacks
// the mechanism. The raw signature, or a pkcs11_error_message text.
tl::expected<std::string, std::string> sign_digest_with_key(const Pkcs11Session& session,
                                                            const PrivateKeyRef& key,
                                                            std::string_view data);

// The one lock of all smart-card work of the process: token listing, signing and each PCT
// request hold it from start to end.
std::mutex& card_lock();

}  // namespace orvik::trust
