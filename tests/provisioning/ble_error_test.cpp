/*
 * Checks the parts of the BLE layer that need no running adapter: error texts, the mapping of
 * stack errors, UTF-8 validation, the characteristic cache and the text forms of addresses and
 * UUIDs. Most tests are tables of input and expected result. The cache tests instead feed
 * cache_characteristics from a small fake peripheral and look entries up with find_characteristic,
 * using stale entries planted beforehand to show when the cache is emptied.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_appliance.hpp"
#include "provisioning/ble_error.hpp"

namespace orvik::provisioning {
namespace {

using testing::uuid_of;

// Commands put their own prefix before these texts and pass them to the caller, so a change of
// wording here is visible outside. In the UTF-8 cases the first number is the index of the bad
// byte and the second the length of the bad sequence; no length means the text ended inside a
// character.
TEST(BleError, DisplayTexts) {
  const std::vector<std::pair<BleError, std::string>> cases = {
      {BleError::adapter_not_found(), "Bluetooth adapter not found or not enabled"},
      {BleError::not_initialized(), "Adapter not initialized - call initialize() first"},
      {BleError::no_device_connected(), "No device connected"},
      {BleError::device_not_found("0A:1B:2C:3D:4E:5F"), "Device not found: 0A:1B:2C:3D:4E:5F"},
      {BleError::service_not_found("u"), "Service not found: u"},
      {BleError::characteristic_not_found("c"), "Characteristic not found: c"},
      {BleError::connection_failed(3, "timeout"), "Connection failed after 3 retries: timeout"},
      {BleError::write_failed("w"), "Write operation failed: w"},
      {BleError::read_failed("r"), "Read operation failed: r"},
      {BleError::timeout(), "Timeout waiting for response"},
      {BleError::invalid_response("Response too large"), "Invalid response: Response too large"},
      {BleError::json_parse("m"), "JSON parse error: m"},
      {BleError::utf8({2, 1}, "ab\xff"),
       "UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index 2"},
      {BleError::utf8({0, std::nullopt}, "\xe2\x82"),
       "UTF-8 decode error: incomplete utf-8 byte sequence from index 0"},
      {BleError::uuid_parse("p"), "UUID parse error: p"},
      {BleError::platform("Not connected"), "BLE platform error: Not connected"},
      {BleError::validation("Hostname must be 1-63 characters"),
       "Validation error: Hostname must be 1-63 characters"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// Two marks lead to the missing-adapter error: the code 0x800710DF or the words "device is not
// ready", found anywhere in the text. Either is enough, as the second and third cases show. The
// code is also compared by case, so its lower-case form stays a platform error, and so does an
// empty text.
TEST(BleError, MapPlatformError) {
  struct Case {
    std::string stack_text;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"The device is not ready for use. (0x800710DF)",
       "Bluetooth adapter not found or not enabled"},
      {"HRESULT 0x800710DF", "Bluetooth adapter not found or not enabled"},
      {"the device is not ready", "Bluetooth adapter not found or not enabled"},
      // Case-sensitive: a capital first letter and no code stays a platform error.
      {"Device is not ready", "BLE platform error: Device is not ready"},
      {"Not connected", "BLE platform error: Not connected"},
      {"0x800710df", "BLE platform error: 0x800710df"},
      {"", "BLE platform error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_platform_error(PlatformError{c.stack_text}).display(), c.display) << c.stack_text;
  }
}

// The length counts the bytes that could still have begun a valid character. In "\xe2\x82x" two
// bytes fit before x breaks the sequence, so it is 2; in "\xed\xa0\x80" the second byte is already
// not allowed after the first, so it is 1. Input that merely stops too early has no length, which
// keeps cut-off text apart from wrong text.
TEST(BleError, StrictUtf8) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> error;
  };
  const std::vector<Case> cases = {
      {"plain", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", Utf8Error{2, 1}},
      {"\xc0\xaf", Utf8Error{0, 1}},          // overlong
      {"\xed\xa0\x80", Utf8Error{0, 1}},      // surrogate
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},  // above U+10FFFF
      {"\xe2\x82x", Utf8Error{0, 2}},
      {"\xf0\x9f\x98x", Utf8Error{0, 3}},
      {"x\xe2\x82", Utf8Error{1, std::nullopt}},  // ends inside a character
      {"\xf0", Utf8Error{0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_utf8(c.bytes), c.error) << c.bytes;
}

// Stands in for a discovered device. The cache tests depend on services(), which returns the list
// given to the constructor; the other members exist to satisfy the interface and complete at once.
class OneShotPeripheral final : public BlePeripheral {
 public:
  explicit OneShotPeripheral(std::vector<GattService> services) : services_(std::move(services)) {}
  BleAddress address() const override { return {}; }
  Task<PlatformResult<std::optional<PeripheralProperties>>> properties() override {
    // A successful result without properties, not an error.
    co_return std::nullopt;
  }
  Task<PlatformResult<void>> connect() override { co_return PlatformResult<void>{}; }
  Task<PlatformResult<void>> disconnect() override { co_return PlatformResult<void>{}; }
  Task<PlatformResult<bool>> is_connected() override { co_return true; }
  Task<PlatformResult<void>> discover_services() override { co_return PlatformResult<void>{}; }
  std::vector<GattService> services() const override { return services_; }
  Task<PlatformResult<void>> subscribe(const GattCharacteristic&) override {
    co_return PlatformResult<void>{};
  }
  Task<PlatformResult<void>> unsubscribe(const GattCharacteristic&) override {
    co_return PlatformResult<void>{};
  }
  Task<PlatformResult<std::unique_ptr<NotificationStream>>> notifications() override {
    // The one operation that fails, as there is no stream to hand out.
    co_return tl::unexpected(PlatformError{"none"});
  }
  Task<PlatformResult<void>> write(const GattCharacteristic&, std::string) override {
    co_return PlatformResult<void>{};
  }
  Task<PlatformResult<std::string>> read(const GattCharacteristic&) override {
    co_return std::string();
  }

 private:
  std::vector<GattService> services_;
};

// Builds a service whose characteristics refer back to it by UUID. The handle tag marks where a
// characteristic came from, so that two with the same UUID can be told apart after caching.
GattService service(const std::string& uuid, std::vector<std::string> characteristics,
                    std::string handle_tag = "") {
  GattService s;
  s.uuid = uuid_of(uuid);
  for (const auto& c : characteristics) {
    GattCharacteristic ch;
    ch.uuid = uuid_of(c);
    ch.service_uuid = s.uuid;
    ch.handle = handle_tag;
    s.characteristics.push_back(ch);
  }
  return s;
}

constexpr const char* kService = "ffffffff-ffff-ffff-ffff-fffffffffff0";
constexpr const char* kCredentials = "ffffffff-ffff-ffff-ffff-fffffffffff1";
constexpr const char* kHostname = "ffffffff-ffff-ffff-ffff-fffffffffff9";

// The hostname characteristic occurs in a foreign service and in two provisioning services. The
// foreign one is ignored, and the remaining three entries share two keys, hence a size of 2. The
// planted "stale" entry must vanish, or characteristics of a former device could be used on a new
// one.
TEST(CharacteristicCache, FilledFromTheProvisioningServiceOnly) {
  OneShotPeripheral device({service("00001801-0000-1000-8000-00805f9b34fb", {kHostname}),
                            service(kService, {kCredentials, kHostname}, "first"),
                            service(kService, {kHostname}, "second")});
  CharacteristicCache cache{{"stale", {}}};
  ASSERT_TRUE(cache_characteristics(cache, uuid_of(kService), device));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.contains("stale"));
  // A later characteristic with the same key replaces the earlier one.
  auto hostname = find_characteristic(cache, kHostname);
  ASSERT_TRUE(hostname);
  EXPECT_EQ((*hostname)->handle, "second");

  // Keys are lower-case UUID text and are looked up exactly, without folding case. The error
  // repeats the text as the caller wrote it.
  std::string upper = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFF1";
  auto missing = find_characteristic(cache, upper);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Characteristic not found: " + upper);
}

// The cache is emptied on failure too, so a failed call never leaves the entries of an earlier
// device in place. The stale entry is planted again before the second call because the first has
// removed it.
TEST(CharacteristicCache, Failures) {
  CharacteristicCache cache;
  OneShotPeripheral other({service("00001801-0000-1000-8000-00805f9b34fb", {kHostname})});
  cache["stale"] = {};
  auto wrong = cache_characteristics(cache, uuid_of(kService), other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "Service not found: ffffffff-ffff-ffff-ffff-fffffffffff0");
  EXPECT_TRUE(cache.empty());

  cache["stale"] = {};
  // Without a service UUID the call fails as not initialized, whatever the peripheral offers.
  auto uninitialized = cache_characteristics(cache, std::nullopt, other);
  ASSERT_FALSE(uninitialized);
  EXPECT_EQ(uninitialized.error().display(), "Adapter not initialized - call initialize() first");
  EXPECT_TRUE(cache.empty());

  // A provisioning service without characteristics: success, and an empty cache.
  OneShotPeripheral bare({service(kService, {})});
  EXPECT_TRUE(cache_characteristics(cache, uuid_of(kService), bare));
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(find_characteristic(cache, kCredentials));
}

// Both parsers accept either case, but the output differs: addresses are written in upper case
// with two digits per byte, UUIDs in lower case. Since device ids are compared as text, this form
// matters. Colons are the only separator accepted here; the hyphenated address is refused.
TEST(BleAddressAndUuid, TextForms) {
  BleAddress address{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
  EXPECT_EQ(address.to_string(), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ((BleAddress{{1, 2, 3, 4, 5, 6}}.to_string()), "01:02:03:04:05:06");
  EXPECT_EQ(BleAddress::parse("0a:1b:2c:3d:4e:5f"), address);
  EXPECT_FALSE(BleAddress::parse("0A-1B-2C-3D-4E-5F"));

  auto uuid = Uuid::parse("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFF0");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->to_string(), kService);
  // 29 + 3 = 32 characters, the length of a UUID without hyphens, so the space is reported and not
  // the length. The 18 characters compared are the start of the message, without its details.
  EXPECT_EQ(Uuid::parse(std::string(29, 'f') + " f0").error().substr(0, 18), "invalid character:");
  EXPECT_FALSE(Uuid::parse("ffff"));
}

}  // namespace
}  // namespace orvik::provisioning
