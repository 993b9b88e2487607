#pragma once
// A small PDF layout: styled paragraphs, some inside padding, flowed top to bottom down pages of
// one size within margins, with embedded OpenType faces (FreeType for cairo, HarfBuzz for
// shaping), written into memory by cairo's PDF surface.
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::surfaces {

// One face loaded from font bytes that outlive it (the program's own data).
class PdfFace {
 public:
  static tl::expected<PdfFace, std::string> load(std::string_view bytes);
  ~PdfFace();
  PdfFace(PdfFace&&) noexcept;
  PdfFace& operator=(PdfFace&&) noexcept;

  struct State;

 private:
  explicit PdfFace(std::unique_ptr<State> state);
  friend class PdfDocument;
  std::unique_ptr<State> state_;
};

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct ParagraphStyle {
  std::optional<double> size;  // points; absent: the body size, 12
  bool bold = false;
  bool italic = false;
  std::optional<Rgb> color;  // absent: black
  bool operator==(const ParagraphStyle&) const = default;
};

struct Padding {
  double top = 0, right = 0, bottom = 0, left = 0;  // millimetres
  bool operator==(const Padding&) const = default;
};

struct PdfElement {
  std::string text;
  ParagraphStyle style;
  std::optional<Padding> padding;
  bool operator==(const PdfElement&) const = default;
};

inline constexpr std::string_view kCouldNotFit = "Could not fit an element on a new page";

class PdfDocument {
 public:
  // The family: regular, bold, italic, bold italic.
  explicit PdfDocument(std::array<PdfFace, 4> faces);
  ~PdfDocument();
  PdfDocument(PdfDocument&&) noexcept;

  void set_title(std::string title);
  void set_page(double width_mm, double height_mm);
  void set_margins(double top_mm, double right_mm, double bottom_mm, double left_mm);

  void push(PdfElement element);
  // An empty paragraph in the body style: one blank line.
  void push_empty() { push(PdfElement{}); }
  const std::vector<PdfElement>& elements() const;

  // Lays out every element and writes the file; a text wraps at spaces (and at line feeds), a
  // word wider than its line at a character, and a paragraph goes on on the next page line by
  // line. Every face of the family is embedded, used or not.
  tl::expected<std::string, std::string> render() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvik::surfaces
