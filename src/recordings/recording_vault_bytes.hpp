#pragma once
// Reader of the `content` argument of an append: a JSON array of integers 0 to 255, read
// straight from its text into raw bytes. A recording chunk arrives as several hundred KB of
// such text, so the common form is read here without building a document.
#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::recordings {

// Where the value's first character lies in the whole argument text (1-based), so that the
// positions in error texts name the place in the text the page sent.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Reads `text`, which must hold exactly one JSON value (white space around it allowed), as an
// array of u8 and returns the bytes. Anything but the plain form (numbers without sign,
// fraction or exponent, no leading zeros) is handed to the strict JSON reader, so results and
// error texts are the reader's in every case, e.g.
// "invalid value: integer `256`, expected u8 at line 1 column 8".
tl::expected<std::string, std::string> read_byte_array(std::string_view text,
                                                       TextPosition start = {});

// How long runs of the plain form are read: 64-byte windows with AVX-512 (a window at a time),
// with AVX2 (values worked out eight at a time), with SSE2, or one element after the other. read_byte_array takes the fastest
// that the processor has; all give the same results, which tests and the fuzz target check.
enum class WindowReader { Avx512, Avx2, Sse2, Scalar };
std::vector<WindowReader> window_readers();  // those this processor runs, fastest first
tl::expected<std::string, std::string> read_byte_array(std::string_view text, TextPosition start,
                                                       WindowReader reader);

}  // namespace orvik::recordings
