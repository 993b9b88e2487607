#pragma once
// One fuzz target per file:
//
//   ORVIK_FUZZ_TARGET(json) {
//     orvik::fuzz::Input in(data, size);
//     ...
//     return 0;
//   }
//
// Built with ORVIK_FUZZ_LIBFUZZER the body is libFuzzer's entry; otherwise it registers itself
// under its name with the replay program, which feeds it files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvik::fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

struct Registration {
  Registration(const char* name, TargetFn fn);
};

// A difference between two readers, or a broken property: reported, then the process aborts,
// which both libFuzzer and the replay test count as a failure.
[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              std::string_view detail = {}) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// Takes the fuzz input apart: small numbers from the front, text from what is left.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }

  // One byte, 0 once the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  bool flag() { return (byte() & 1) != 0; }
  // Up to `n` bytes.
  std::string_view take(std::size_t n) {
    const auto part = rest_.substr(0, n);
    rest_.remove_prefix(part.size());
    return part;
  }
  // A length-prefixed piece: one byte of length, then that many bytes.
  std::string_view piece() { return take(byte()); }
  std::string_view rest() {
    const auto all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

// Cuts `text` into pieces at places chosen by `cuts` (each byte is the next piece's length + 1,
// the last piece takes what is left) and calls fn(piece) for each.
template <class F>
void for_each_piece(std::string_view text, std::string_view cuts, F&& fn) {
  std::size_t i = 0;
  while (!text.empty()) {
    std::size_t n = text.size();
    if (i < cuts.size()) n = static_cast<std::uint8_t>(cuts[i++]) + 1u;
    const auto part = text.substr(0, n);
    fn(part);
    text.remove_prefix(part.size());
  }
}

}  // namespace orvik::fuzz

#define ORVIK_FUZZ_CHECK(cond, ...)                                                         \
  do {                                                                                      \
    if (!(cond)) ::orvik::fuzz::fail(__FILE__, __LINE__, #cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#ifdef ORVIK_FUZZ_LIBFUZZER
#define ORVIK_FUZZ_REGISTER(name)                                                     \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return orvik_fuzz_##name(data, size);                                             \
  }
#else
#define ORVIK_FUZZ_REGISTER(name)                                                \
  static const ::orvik::fuzz::Registration orvik_fuzz_registration_##name{#name, \
                                                                          &orvik_fuzz_##name};
#endif

#define ORVIK_FUZZ_TARGET(name)                                             \
  static int orvik_fuzz_##name(const std::uint8_t* data, std::size_t size); \
  ORVIK_FUZZ_REGISTER(name)                                                 \
  static int orvik_fuzz_##name(const std::uint8_t* data, std::size_t size)
