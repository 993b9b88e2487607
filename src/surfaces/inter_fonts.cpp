/*
 * Embeds each font file in the program's read-only data with the assembler's .incbin and hands it
 * out as a view of the bytes between a start and an end label. Nothing is copied or allocated, so
 * a view stays valid for the whole run, which readers that keep pointers into the font rely on.
 */
#include "surfaces/inter_fonts.hpp"

// ORVIK_INTER_DIR is the folder of the font files, set by the build.
#define ORVIK_FONT_BLOB(sym, file)                                                       \
  __asm__(".section .rodata\n.balign 16\n" #sym ":\n.incbin \"" ORVIK_INTER_DIR "/" file \
          "\"\n" #sym "_end:\n.previous\n");                                             \
  extern "C" const char sym[];                                                           \
  extern "C" const char sym##_end[];

ORVIK_FONT_BLOB(orvik_inter_regular, "Inter-Regular.otf")
ORVIK_FONT_BLOB(orvik_inter_bold, "Inter-Bold.otf")
ORVIK_FONT_BLOB(orvik_inter_italic, "Inter-Italic.otf")
ORVIK_FONT_BLOB(orvik_inter_bold_italic, "Inter-BoldItalic.otf")

namespace orvik::surfaces {

namespace {
// The end label follows the last byte directly, so the difference of the two is the exact file
// size, with no terminator counted.
std::string_view blob(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

std::string_view inter_regular() { return blob(orvik_inter_regular, orvik_inter_regular_end); }
std::string_view inter_bold() { return blob(orvik_inter_bold, orvik_inter_bold_end); }
std::string_view inter_italic() { return blob(orvik_inter_italic, orvik_inter_italic_end); }
std::string_view inter_bold_italic() {
  return blob(orvik_inter_bold_italic, orvik_inter_bold_italic_end);
}

}  // namespace orvik::surfaces
