/*
 * Drives a smart-card middleware library through its PKCS#11 function list. The steps build on
 * each other: open_pkcs11_module loads and initialises the library, Pkcs11Session::open opens a
 * session on a slot, login_and_find_private_key yields a key handle, and sign_digest_with_key
 * signs with it. A session keeps a plain pointer to its module, so the module must stay in place
 * and outlive the session. Failures start as Pkcs11Error values and turn into frontend text in
 * pkcs11_error_message. None of the functions here takes card_lock() itself, so the caller has to
 * hold it.
 */
#include "trust/pkcs11.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/path_text.hpp"

namespace orvik::trust {

namespace {

// One table row. The views point at string literals, so a row or a copy of it stays valid for the
// whole run.
struct ReturnValueText {
  CK_RV rv;
  std::string_view name;
  // Ends up in the text of pkcs11_error_message, while `name` serves pkcs11_return_value_name.
  std::string_view description;
};

// The return values with the meaning the PKCS#11 standard gives them.
constexpr ReturnValueText kReturnValues[] = {
    {CKR_CANCEL, "CKR_CANCEL", "The function was cancelled by the application"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY",
     "The computer running the library has too little memory for the function"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID", "The specified slot ID is not valid"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR", "An unrecoverable error has occurred"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED",
     "The function could not be performed, and no detailed reason is available"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD",
     "The arguments supplied to the function were in some way not appropriate"},
    {CKR_NO_EVENT, "CKR_NO_EVENT", "There is no new slot event"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS",
     "The library cannot work without creating threads of its own"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK", "The requested kind of locking is not available"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY",
     "An attempt was made to set a value for an attribute which may not be set"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE",
     "The value of the attribute cannot be revealed because the object is sensitive or "
     "unextractable"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID",
     "An invalid attribute type was specified in a template"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID",
     "An invalid value was specified for an attribute in a template"},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED",
     "The action is prohibited by the object's policy"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID", "The plaintext input data is invalid"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE",
     "The plaintext input data has a length that is not allowed"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR", "Some problem has occurred with the token or slot"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY", "The token has too little memory for the function"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED",
     "The token was removed from its slot during the execution of the function"},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID",
     "The encrypted input to a decryption operation is invalid"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE",
     "The ciphertext input has a length that is not allowed"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED", "The function was cancelled in mid-execution"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL",
     "There is no function executing in parallel in the session"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED",
     "The requested function is not supported by this library"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID", "The specified key handle is not valid"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE",
     "The key's size is outside the range of sizes the token supports"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT",
     "The specified key is not the right type of key for the mechanism"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED",
     "The key's attributes do not allow the requested operation"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID",
     "An invalid mechanism was specified to the cryptographic operation"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID",
     "Invalid parameters were supplied to the mechanism"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID",
     "The specified object handle is not valid"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE",
     "There is already an active operation that prevents the requested one"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED",
     "There is no active operation of the appropriate type in the session"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT",
     "The specified PIN does not match the PIN stored on the token"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID", "The specified PIN has invalid characters in it"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE", "The specified PIN is too long or too short"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED", "The specified PIN has expired"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED",
     "The specified PIN is locked and cannot be used; the token does not allow a login"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED",
     "The session was closed during the execution of the function"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT", "The token has too many sessions open"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID",
     "The specified session handle was invalid at the time the function was invoked"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED",
     "The token does not support parallel sessions"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY",
     "The session is read-only and cannot perform the action"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS", "A session with the token is already open"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID", "The provided signature is invalid"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE",
     "The provided signature has a length that is not allowed"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE",
     "The template does not specify all the attributes the object needs"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT",
     "The template specifies conflicting attributes"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT",
     "The token was not present in its slot at the time the function was invoked"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED",
     "The library or the slot does not recognize the token in the slot"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED",
     "The token is write-protected and cannot perform the action"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN",
     "The user is already logged in to the session"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN",
     "The desired action cannot be performed because the user is not logged in"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED",
     "The normal user's PIN has not yet been initialized"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID", "An invalid value was specified as user type"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN",
     "Another user is already logged in"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES",
     "Too many distinct users are logged in to the token"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG", "The token has no random number generator"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID",
     "Invalid or unsupported domain parameters were supplied"},
    {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED",
     "The specified curve is not supported by the token"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL",
     "The output of the function is too large to fit in the supplied buffer"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED",
     "The function cannot be executed because the library has not been initialized"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED",
     "The library has already been initialized"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD", "A bad mutex object was supplied"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED", "The mutex supplied was not locked"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED",
     "The request was rejected by the user or the token"},
};

// A linear scan that gives a pointer into the constant table, or null for a code that is not
// listed. CKR_OK is not listed either, so callers must handle null for it too.
const ReturnValueText* find_return_value(CK_RV rv) {
  for (const auto& entry : kReturnValues) {
    if (entry.rv == rv) return &entry;
  }
  return nullptr;
}

// The SHA-256 DigestInfo prefix of PKCS#1 v1.5 signatures.
constexpr unsigned char kSha256DigestInfoPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x01, 0x05, 0x00, 0x04, 0x20};

// The rv and both texts stay empty because pkcs11_error_message decides on the kind alone here.
Pkcs11Error missing_function() { return {Pkcs11Error::Kind::MissingFunction, 0, {}, {}}; }

Pkcs11Error load_error(std::string detail) {
  return {Pkcs11Error::Kind::Load, 0, {}, std::move(detail)};
}

// Whether a number fits the PKCS#11 integer type T (CK_ULONG is 64 bits wide on Linux).
template <class T>
bool fits(std::uint64_t value) {
  // With a 64-bit T each value fits and the comparison is not compiled. With a 32-bit T the limit
  // is 4294967295, so 4294967296 is refused instead of being cut to 0 by a later cast.
  if constexpr (sizeof(T) >= sizeof(std::uint64_t)) {
    return true;
  } else {
    return value <= std::numeric_limits<T>::max();
  }
}

// PKCS#11 takes non-const byte pointers even for input, hence the non-const reference. The pointer
// holds until the string is resized or destroyed.
CK_BYTE_PTR bytes_of(std::string& s) { return reinterpret_cast<CK_BYTE_PTR>(s.data()); }

// One signing: C_SignInit, then C_Sign with the buffer the token asks for.
Pkcs11Result<std::string> sign_once(const Pkcs11Session& session, CK_OBJECT_HANDLE key,
                                    CK_MECHANISM_TYPE type, std::string input) {
  // Both pointers are checked before C_SignInit, so no signing is started that could not be
  // finished.
  const CK_FUNCTION_LIST& f = session.functions();
  if (f.C_SignInit == nullptr || f.C_Sign == nullptr) return tl::unexpected(missing_function());
  // No parameter is passed: the mechanisms used below, CKM_ECDSA, CKM_SHA256_RSA_PKCS and
  // CKM_RSA_PKCS, take none.
  CK_MECHANISM mechanism{type, nullptr, 0};
  if (CK_RV rv = f.C_SignInit(session.handle(), &mechanism, key); rv != CKR_OK) {
    return tl::unexpected(Pkcs11Error::returned("SignInit", rv));
  }
  CK_ULONG length = 0;
  // With a null output buffer C_Sign only reports the size it needs and leaves the operation
  // active, so the second call goes on without another C_SignInit.
  if (CK_RV rv = f.C_Sign(session.handle(), bytes_of(input), input.size(), nullptr, &length);
      rv != CKR_OK) {
    return tl::unexpected(Pkcs11Error::returned("Sign", rv));
  }
  std::string signature(length, '\0');
  // `length` goes in as the capacity of the buffer and comes back as the number of bytes written.
  if (CK_RV rv =
          f.C_Sign(session.handle(), bytes_of(input), input.size(), bytes_of(signature), &length);
      rv != CKR_OK) {
    return tl::unexpected(Pkcs11Error::returned("Sign", rv));
  }
  // The size reported first may be an upper bound. If the token announced 72 bytes and wrote 64,
  // the 8 zero bytes at the end must go, or they would be taken for part of the signature.
  signature.resize(length);
  return signature;
}

// Gives the 32 raw digest bytes, not hex, in the string form that sign_once takes as input.
std::string sha256(std::string_view data) {
  const base::Digest32 digest = base::sha256_raw(data);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

std::string pkcs11_return_value_name(CK_RV rv) {
  if (const auto* entry = find_return_value(rv)) return std::string(entry->name);
  // The table goes first, then the vendor range, which starts at 0x80000000: 0x80000001 gives
  // "CKR_VENDOR_DEFINED+0x1".
  if (rv >= CKR_VENDOR_DEFINED)
    return fmt::format("CKR_VENDOR_DEFINED+{:#x}", rv - CKR_VENDOR_DEFINED);
  // An unlisted code below the vendor range is shown as a bare number; CKR_OK comes out as "0x0".
  return fmt::format("{:#x}", rv);
}

std::string pkcs11_error_message(const Pkcs11Error& error) {
  // The kinds that carry no return value are answered here; ReturnValue alone goes on to the
  // second switch.
  switch (error.kind) {
    case Pkcs11Error::Kind::Load:
      return "module: " + error.detail;
    case Pkcs11Error::Kind::MissingFunction:
      return "error: Calling a NULL function pointer";
    case Pkcs11Error::Kind::IntegerConversion:
      return "error: Conversion between integers failed (number too large to fit in target type)";
    case Pkcs11Error::Kind::ReturnValue:
      break;
  }
  switch (error.rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
      return "no_token";
    case CKR_PIN_INCORRECT:
    // A PIN of the wrong length is reported like a wrong one, so the frontend has one case to
    // handle for both.
    case CKR_PIN_LEN_RANGE:
      return "pin_incorrect";
    case CKR_PIN_LOCKED:
      return "pin_locked";
    default:
      break;
  }
  const auto* entry = find_return_value(error.rv);
  // An unlisted code has no description, so its name or number takes that place. For a listed one,
  // "Login" with CKR_PIN_EXPIRED gives "error: Function::Login: PKCS11 error: The specified PIN
  // has expired".
  std::string description =
      entry != nullptr ? std::string(entry->description) : pkcs11_return_value_name(error.rv);
  return fmt::format("error: Function::{}: PKCS11 error: {}", error.function, description);
}

Pkcs11Error integer_conversion_error() { return {Pkcs11Error::Kind::IntegerConversion, 0, {}, {}}; }

// ---- the module ----

Pkcs11Module::Pkcs11Module(Pkcs11Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      functions_(std::exchange(other.functions_, nullptr)),
      path_(std::move(other.path_)) {}

Pkcs11Module& Pkcs11Module::operator=(Pkcs11Module&& other) noexcept {
  // Without this test a self-assignment would unload the library and then keep the dead handle.
  if (this != &other) {
    // The library held so far is released first, so sessions opened on it must be gone by now. The
    // exchanges then leave `other` with null, which keeps its destructor from unloading the
    // library that was just taken over.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    functions_ = std::exchange(other.functions_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Pkcs11Module::~Pkcs11Module() {
  // The function list lies inside the library, so a reference taken from functions() must not be
  // used after this.
  if (handle_ != nullptr) ::dlclose(handle_);
}

// The path checks come before dlopen because loading already runs the library's own initialisers.
// Each failure is of kind Load and so reaches the frontend as "module: ...".
Pkcs11Result<Pkcs11Module> Pkcs11Module::load(const std::string& path) {
  // c_str() ends at the first NUL, so a path containing one would name a different file in the
  // calls below.
  if (!base::is_path_text(path))
    return tl::unexpected(load_error(std::string(base::kNulInPathReason)));
  // The empty test has to come first, since front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') {
    return tl::unexpected(load_error("the module path must be absolute"));
  }
  // The path checked is the path loaded, as it stands: a name with a "/" is never searched for.
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. errno is read at once,
  // before another call can change it.
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(load_error(base::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(load_error("the module is not a regular file"));
  // RTLD_NOW makes an unresolved function fail here and not at some later call; RTLD_LOCAL keeps
  // the module's symbols from being used to resolve libraries loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, and its buffer may be overwritten by a later call, so the text is
    // copied into the error right away.
    const char* why = ::dlerror();
    return tl::unexpected(load_error(why != nullptr ? why : "dlopen failed"));
  }
  // From here on `module` owns the handle, so the early returns below unload the library through
  // its destructor.
  Pkcs11Module module;
  module.handle_ = handle;
  module.path_ = path;
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  if (get_list == nullptr) {
    return tl::unexpected(load_error("the library has no C_GetFunctionList"));
  }
  CK_FUNCTION_LIST* functions = nullptr;
  // A null list is refused even with CKR_OK, because functions() dereferences the pointer
  // unchecked. The message then ends in "0x0", the text for CKR_OK.
  if (CK_RV rv = get_list(&functions); rv != CKR_OK || functions == nullptr) {
    return tl::unexpected(
        load_error(fmt::format("C_GetFunctionList failed: {}", pkcs11_return_value_name(rv))));
  }
  module.functions_ = functions;
  // Moved into the result, which leaves the local handle null, so the destructor does not unload
  // the library the caller receives.
  return module;
}

// Needs a module that came from load() and has not been moved from, since functions_ is used
// without a null check.
Pkcs11Result<void> Pkcs11Module::initialize() {
  if (functions_->C_Initialize == nullptr) return tl::unexpected(missing_function());
  // The mutex callbacks stay null; together with the flag this tells the library to use the
  // system's own locking if it is called from several threads.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions_->C_Initialize(&args);
  // Loading a library that the process already holds gives the same instance with its state, so it
  // may have been initialised through another handle.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    return tl::unexpected(Pkcs11Error::returned("Initialize", rv));
  }
  return {};
}

void Pkcs11Module::finalize() {
  // The null checks make this a no-op on a moved-from module. C_Finalize ends the library's state
  // for the whole process, so sessions should be closed before it.
  if (functions_ != nullptr && functions_->C_Finalize != nullptr) {
    (void)functions_->C_Finalize(nullptr);
  }
}

tl::expected<Pkcs11Module, std::string> open_pkcs11_module(const std::string& path) {
  auto module = Pkcs11Module::load(path);
  if (!module) return tl::unexpected(pkcs11_error_message(module.error()));
  // On failure `module` goes out of scope and the library is unloaded again.
  if (auto ok = module->initialize(); !ok) return tl::unexpected(pkcs11_error_message(ok.error()));
  // The module cannot be copied, and the result has another error type, so it is moved out
  // explicitly.
  return std::move(*module);
}

// The result is raw bytes, to be compared with the CKA_ID stored on the token: "0a1F" becomes the
// two bytes 0x0a and 0x1f.
tl::expected<std::string, std::string> parse_key_id(std::string_view text) {
  auto bytes = base::hex_decode(text);
  if (!bytes) return tl::unexpected(std::string("error: bad key id"));
  return std::move(*bytes);
}

// ---- sessions ----

Pkcs11Session::~Pkcs11Session() {
  // A moved-from session holds CK_INVALID_HANDLE and is skipped, so the handle is closed once. The
  // call goes through the module's function list, so the library must still be loaded.
  if (handle_ != CK_INVALID_HANDLE && functions().C_CloseSession != nullptr) {
    (void)functions().C_CloseSession(handle_);
  }
}

Pkcs11Result<Pkcs11Session> Pkcs11Session::open(const Pkcs11Module& module, std::uint64_t slot) {
  // Checked before the cast below, which would otherwise silently turn a too large number into
  // another slot.
  if (!fits<CK_SLOT_ID>(slot)) {
    return tl::unexpected(integer_conversion_error());
  }
  const CK_FUNCTION_LIST& f = module.functions();
  if (f.C_OpenSession == nullptr) return tl::unexpected(missing_function());
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  // PKCS#11 requires CKF_SERIAL_SESSION for each session; leaving out CKF_RW_SESSION makes it
  // read-only, which is enough to log in and sign. The two nulls mean that no notification
  // callback is set.
  if (CK_RV rv = f.C_OpenSession(static_cast<CK_SLOT_ID>(slot), CKF_SERIAL_SESSION, nullptr,
                                 nullptr, &handle);
      rv != CKR_OK) {
    return tl::unexpected(Pkcs11Error::returned("OpenSession", rv));
  }
  return Pkcs11Session(module, handle);
}

void Pkcs11Session::logout() const {
  // The login belongs to the application's sessions with the token as a group, so this ends it for
  // its other sessions there as well.
  if (functions().C_Logout != nullptr) (void)functions().C_Logout(handle_);
}

Pkcs11Result<std::vector<CK_OBJECT_HANDLE>> find_objects(const Pkcs11Session& session,
                                                         CK_ATTRIBUTE* attributes, CK_ULONG count) {
  const CK_FUNCTION_LIST& f = session.functions();
  // The three functions are needed together: a search that is started but cannot be ended would
  // block the next one in this session.
  if (f.C_FindObjectsInit == nullptr || f.C_FindObjects == nullptr ||
      f.C_FindObjectsFinal == nullptr) {
    return tl::unexpected(missing_function());
  }
  if (CK_RV rv = f.C_FindObjectsInit(session.handle(), attributes, count); rv != CKR_OK) {
    return tl::unexpected(Pkcs11Error::returned("FindObjectsInit", rv));
  }
  std::vector<CK_OBJECT_HANDLE> found;
  for (;;) {
    CK_OBJECT_HANDLE batch[10];
    CK_ULONG n = 0;
    // The search is ended on failure too; otherwise the next C_FindObjectsInit in this session
    // would get CKR_OPERATION_ACTIVE. The error reported is the one of C_FindObjects.
    if (CK_RV rv = f.C_FindObjects(session.handle(), batch, 10, &n); rv != CKR_OK) {
      (void)f.C_FindObjectsFinal(session.handle());
      return tl::unexpected(Pkcs11Error::returned("FindObjects", rv));
    }
    // An empty batch marks the end, not a short one: 23 matches arrive as 10, 10, 3 and then 0.
    if (n == 0) break;
    // The count comes from the module, so it is capped at the array's size to keep the copy from
    // reading past the batch.
    found.insert(found.end(), batch, batch + std::min<CK_ULONG>(n, 10));
  }
  if (CK_RV rv = f.C_FindObjectsFinal(session.handle()); rv != CKR_OK) {
    return tl::unexpected(Pkcs11Error::returned("FindObjectsFinal", rv));
  }
  return found;
}

// The user is still logged in when this returns, also when the key was not found or the search
// failed; ending the login is left to the caller, through logout().
tl::expected<PrivateKeyRef, std::string> login_and_find_private_key(const Pkcs11Session& session,
                                                                    std::string_view pin,
                                                                    std::string_view key_id) {
  const CK_FUNCTION_LIST& f = session.functions();
  if (f.C_Login == nullptr) return tl::unexpected(pkcs11_error_message(missing_function()));
  if (!fits<CK_ULONG>(pin.size())) {
    return tl::unexpected(pkcs11_error_message(integer_conversion_error()));
  }
  // C_Login wants a non-const pointer, so the PIN is copied into a buffer that can be wiped; the
  // caller's own PIN is not touched.
  std::string copy(pin);
  const CK_RV rv = f.C_Login(session.handle(), CKU_USER, bytes_of(copy), copy.size());
  // Wiped before the result is examined, so no return can skip it. OPENSSL_cleanse is used because
  // the compiler may drop a plain memset on a buffer that is about to die.
  OPENSSL_cleanse(copy.data(), copy.size());
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    return tl::unexpected(pkcs11_error_message(Pkcs11Error::returned("Login", rv)));
  }

  // The search comes after the login because a token hides private objects until the user is
  // logged in. The class and the id are local variables because the template holds pointers to
  // them, which must stay valid during the search.
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  std::string id(key_id);
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &key_class, sizeof key_class},
                           {CKA_ID, id.empty() ? nullptr : id.data(), id.size()}};
  auto handles = find_objects(session, search, 2);
  if (!handles) return tl::unexpected(pkcs11_error_message(handles.error()));
  if (handles->empty()) return tl::unexpected(std::string("key_not_found"));

  // If several keys share the id, the first one the token lists is taken.
  PrivateKeyRef key{handles->front(), false};
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE read_type{CKA_KEY_TYPE, &type, sizeof type};
  // A failure here is not an error: `ec` stays false and the key is treated as RSA. The length
  // test makes sure that the token really filled in a whole CK_KEY_TYPE.
  if (f.C_GetAttributeValue != nullptr &&
      f.C_GetAttributeValue(session.handle(), key.handle, &read_type, 1) == CKR_OK &&
      read_type.ulValueLen == sizeof type) {
    key.ec = type == CKK_EC;
  }
  return key;
}

tl::expected<std::string, std::string> sign_digest_with_key(const Pkcs11Session& session,
                                                            const PrivateKeyRef& key,
                                                            std::string_view data) {
  // CKM_ECDSA signs its input as it stands, so the hashing is done here. `data` is the message
  // itself, not a digest, for both key types. For a P-256 key the result is 64 bytes, 32 each for
  // r and s.
  if (key.ec) {
    auto signature = sign_once(session, key.handle, CKM_ECDSA, sha256(data));
    if (!signature) return tl::unexpected(pkcs11_error_message(signature.error()));
    return std::move(*signature);
  }
  // Here the token does the hashing and the padding, so it is given the whole message.
  auto signature = sign_once(session, key.handle, CKM_SHA256_RSA_PKCS, std::string(data));
  if (signature) return std::move(*signature);
  const Pkcs11Error& first = signature.error();
  // A second try is worthwhile just when the token refuses the mechanism or the function. Other
  // failures, such as a removed card, would hit it as well and are reported at once.
  const bool fallback =
      first.kind == Pkcs11Error::Kind::ReturnValue &&
      (first.rv == CKR_MECHANISM_INVALID || first.rv == CKR_FUNCTION_NOT_SUPPORTED);
  if (!fallback) return tl::unexpected(pkcs11_error_message(first));
  // CKM_RSA_PKCS pads but does not hash, so the DigestInfo is built here: 19 prefix bytes and a
  // 32-byte digest make 51 bytes, and the signature equals that of the combined mechanism. The
  // length is passed explicitly because the prefix contains a zero byte.
  std::string digest_info(reinterpret_cast<const char*>(kSha256DigestInfoPrefix),
                          sizeof kSha256DigestInfoPrefix);
  digest_info += sha256(data);
  auto raw = sign_once(session, key.handle, CKM_RSA_PKCS, std::move(digest_info));
  if (!raw) return tl::unexpected(pkcs11_error_message(raw.error()));
  return std::move(*raw);
}

std::mutex& card_lock() {
  // Created on the first call, which C++ makes thread-safe, and shared by later callers. A
  // std::mutex is not recursive, so a thread that holds it must not lock it again.
  static std::mutex lock;
  return lock;
}

}  // namespace orvik::trust
