// A PKCS#11 module that forwards every call to another module ($ORVIK_SHIM_TARGET, SoftHSM2 by
// default) and answers chosen calls with chosen return values. The faults are read from the
// file named by $ORVIK_SHIM_CONFIG at each C_Initialize, one per line:
//   fail <Function> <hex rv>       the function returns rv without being forwarded
//   answer <Function> <hex rv>     the function is forwarded and, when it succeeds, returns rv
//   fail_mechanism <hex> <hex rv>  C_SignInit with that mechanism returns rv
//   serial <text>                  C_GetTokenInfo reports this serial number ("-" for blank)
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

CK_FUNCTION_LIST* target = nullptr;
CK_FUNCTION_LIST shim;
std::map<std::string, CK_RV> failures;
std::map<std::string, CK_RV> answers;
std::map<CK_MECHANISM_TYPE, CK_RV> mechanism_failures;
std::string serial;
bool has_serial = false;

void read_config() {
  failures.clear();
  answers.clear();
  mechanism_failures.clear();
  has_serial = false;
  const char* path = std::getenv("ORVIK_SHIM_CONFIG");
  if (path == nullptr) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "fail" || kind == "answer") {
      std::string function, rv;
      words >> function >> rv;
      (kind == "fail" ? failures : answers)[function] = std::stoul(rv, nullptr, 16);
    } else if (kind == "fail_mechanism") {
      std::string mechanism, rv;
      words >> mechanism >> rv;
      mechanism_failures[std::stoul(mechanism, nullptr, 16)] = std::stoul(rv, nullptr, 16);
    } else if (kind == "serial") {
      words >> serial;
      if (serial == "-") serial.clear();
      has_serial = true;
    }
  }
}

bool failing(const char* function, CK_RV& rv) {
  auto it = failures.find(function);
  if (it == failures.end()) return false;
  rv = it->second;
  return true;
}

CK_RV answered(const char* function, CK_RV rv) {
  auto it = answers.find(function);
  return rv == CKR_OK && it != answers.end() ? it->second : rv;
}

#define FORWARD(name, params, args)            \
  CK_RV shim_##name params {                   \
    CK_RV rv;                                  \
    if (failing(#name, rv)) return rv;         \
    return answered(#name, target->name args); \
  }

CK_RV shim_C_Initialize(CK_VOID_PTR init_args) {
  read_config();
  CK_RV rv;
  if (failing("C_Initialize", rv)) return rv;
  return answered("C_Initialize", target->C_Initialize(init_args));
}

CK_RV shim_C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv;
  if (failing("C_GetTokenInfo", rv)) return rv;
  rv = target->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK && has_serial) {
    std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
    std::memcpy(info->serialNumber, serial.data(),
                std::min(serial.size(), sizeof info->serialNumber));
  }
  return rv;
}

CK_RV shim_C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv;
  if (failing("C_SignInit", rv)) return rv;
  if (auto it = mechanism_failures.find(mechanism->mechanism); it != mechanism_failures.end()) {
    return it->second;
  }
  return target->C_SignInit(session, mechanism, key);
}

FORWARD(C_GetSlotList, (CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count),
        (present, list, count))
FORWARD(C_OpenSession,
        (CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
         CK_SESSION_HANDLE_PTR session),
        (slot, flags, app, notify, session))
FORWARD(C_Login,
        (CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length),
        (session, user, pin, length))
FORWARD(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count),
        (session, attributes, count))
FORWARD(C_Sign,
        (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
         CK_ULONG_PTR signature_length),
        (session, data, length, signature, signature_length))

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
  if (target == nullptr) {
    const char* path = std::getenv("ORVIK_SHIM_TARGET");
    void* handle = dlopen(path != nullptr ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW);
    if (handle == nullptr) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (get == nullptr || get(&target) != CKR_OK) return CKR_GENERAL_ERROR;
  }
  shim = *target;
  shim.C_Initialize = shim_C_Initialize;
  shim.C_GetTokenInfo = shim_C_GetTokenInfo;
  shim.C_SignInit = shim_C_SignInit;
  shim.C_GetSlotList = shim_C_GetSlotList;
  shim.C_OpenSession = shim_C_OpenSession;
  shim.C_Login = shim_C_Login;
  shim.C_FindObjectsInit = shim_C_FindObjectsInit;
  shim.C_Sign = shim_C_Sign;
  *list = &shim;
  return CKR_OK;
}
