/*
 * Lays out styled paragraphs on fixed-size pages and writes them as a PDF into a string. A face is
 * loaded once into both HarfBuzz, which measures and shapes, and cairo, which draws. The document
 * just collects elements and page sizes, converted from millimetres to points, until render breaks
 * each text into lines, shapes each line and moves a vertical position down the page, opening new
 * pages as needed. The font bytes must outlive the faces and whatever cairo still caches of them,
 * since both libraries read them in place.
 */
#include "surfaces/pdf_layout.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fmt/format.h>
#include <hb.h>

#include <utility>

namespace orvik::surfaces {

namespace {

// A point is 1/72 inch and an inch 25.4 mm, so 210 mm becomes about 595.28 points.
constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kBodySize = 12;

// FreeType returns null here when it was built without its error strings.
std::string ft_error_text(FT_Error error) {
  const char* text = FT_Error_String(error);
  return text ? std::string(text) : fmt::format("FreeType error {}", error);
}

// One FreeType library per face: cairo may drop a face from its caches on any thread, and a
// library is used by one thread at a time.
struct FtFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

// The face goes first, because closing the library frees the faces that belong to it.
void release_ft_face(void* data) {
  auto* f = static_cast<FtFace*>(data);
  if (f->face) FT_Done_Face(f->face);
  if (f->library) FT_Done_FreeType(f->library);
  delete f;
}

// Cairo tells user data apart by the key's address, not its content, so this must stay one static
// object.
const cairo_user_data_key_t kFtFaceKey{};

}  // namespace

struct PdfFace::State {
  hb_face_t* hb_face = nullptr;
  hb_font_t* hb_font = nullptr;
  cairo_font_face_t* cairo_face = nullptr;  // owns the FreeType face
  unsigned upem = 1000;
  double ascender = 0;  // font units
  double line_height = 0;

  ~State() {
    if (hb_font) hb_font_destroy(hb_font);
    if (hb_face) hb_face_destroy(hb_face);
    if (cairo_face) cairo_font_face_destroy(cairo_face);
  }
};

PdfFace::PdfFace(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfFace::~PdfFace() = default;
PdfFace::PdfFace(PdfFace&&) noexcept = default;
PdfFace& PdfFace::operator=(PdfFace&&) noexcept = default;

// Neither the FreeType face nor the HarfBuzz blob copies the bytes, so the caller must keep them
// alive and unchanged.
tl::expected<PdfFace, std::string> PdfFace::load(std::string_view bytes) {
  auto ft = std::make_unique<FtFace>();
  if (FT_Error e = FT_Init_FreeType(&ft->library)) return tl::unexpected(ft_error_text(e));
  if (FT_Error e = FT_New_Memory_Face(ft->library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                      static_cast<FT_Long>(bytes.size()), 0, &ft->face)) {
    // Until cairo takes over, the unique_ptr frees only the struct, so the library has to be
    // closed by hand on this path.
    FT_Done_FreeType(ft->library);
    ft->library = nullptr;
    return tl::unexpected(ft_error_text(e));
  }
  auto state = std::make_unique<State>();
  state->cairo_face = cairo_ft_font_face_create_for_ft_face(ft->face, FT_LOAD_NO_HINTING);
  // Attached as user data, the FreeType face lives until cairo drops its last reference, which can
  // be after the PdfFace is gone. The unique_ptr lets go only once this has succeeded, so there is
  // one owner at each moment.
  if (cairo_font_face_set_user_data(state->cairo_face, &kFtFaceKey, ft.get(), release_ft_face) !=
      CAIRO_STATUS_SUCCESS) {
    // The cairo face refers to the FreeType face, so it is destroyed before the latter is
    // released.
    cairo_font_face_destroy(state->cairo_face);
    state->cairo_face = nullptr;
    release_ft_face(ft.release());
    return tl::unexpected(std::string("cannot attach the face to cairo"));
  }
  FT_Face face = ft.release()->face;

  hb_blob_t* blob = hb_blob_create(bytes.data(), static_cast<unsigned>(bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  state->hb_face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  state->upem = hb_face_get_upem(state->hb_face);
  state->hb_font = hb_font_create(state->hb_face);
  // With the scale equal to the units per em, HarfBuzz reports positions in font units, and shape
  // converts them for any size.
  hb_font_set_scale(state->hb_font, static_cast<int>(state->upem), static_cast<int>(state->upem));
  hb_font_extents_t extents{};
  if (hb_font_get_h_extents(state->hb_font, &extents)) {
    state->ascender = extents.ascender;
    // HarfBuzz gives the descender as a negative number, so subtracting adds it: 950, -250 and a
    // gap of 0 make 1200.
    state->line_height = extents.ascender - extents.descender + extents.line_gap;
  } else {
    state->ascender = static_cast<double>(face->ascender);
    state->line_height = static_cast<double>(face->height);
  }
  // A height of zero would leave the position where it is and draw all lines on top of each other.
  if (state->line_height <= 0) state->line_height = state->upem * 1.2;
  return PdfFace(std::move(state));
}

struct PdfDocument::State {
  std::array<PdfFace, 4> faces;
  std::string title;
  double page_w = 210 * kPointsPerMm, page_h = 297 * kPointsPerMm;
  double margin_top = 0, margin_right = 0, margin_bottom = 0, margin_left = 0;
  std::vector<PdfElement> elements;
};

PdfDocument::PdfDocument(std::array<PdfFace, 4> faces)
    : state_(std::make_unique<State>(
          State{std::move(faces), {}, 210 * kPointsPerMm, 297 * kPointsPerMm, 0, 0, 0, 0, {}})) {}
PdfDocument::~PdfDocument() = default;
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;

void PdfDocument::set_title(std::string title) { state_->title = std::move(title); }
void PdfDocument::set_page(double width_mm, double height_mm) {
  state_->page_w = width_mm * kPointsPerMm;
  state_->page_h = height_mm * kPointsPerMm;
}
void PdfDocument::set_margins(double top_mm, double right_mm, double bottom_mm, double left_mm) {
  state_->margin_top = top_mm * kPointsPerMm;
  state_->margin_right = right_mm * kPointsPerMm;
  state_->margin_bottom = bottom_mm * kPointsPerMm;
  state_->margin_left = left_mm * kPointsPerMm;
}
// Elements are drawn in the order they are pushed.
void PdfDocument::push(PdfElement element) { state_->elements.push_back(std::move(element)); }
const std::vector<PdfElement>& PdfDocument::elements() const { return state_->elements; }

namespace {

// A run of text shaped in one face at one size, in points.
struct Shaped {
  std::vector<cairo_glyph_t> glyphs;  // x relative to the run's start, y 0
  std::vector<unsigned> clusters;     // byte offset of each glyph's text
  double width = 0;
};

// Places each glyph at the sum of the advances before it. At size 12 and 2000 units per em, an
// advance of 500 units is 3 points.
Shaped shape(const PdfFace::State& face, double size, std::string_view text) {
  Shaped out;
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0,
                     static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(face.hb_font, buffer, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
  const double scale = size / face.upem;
  double x = 0;
  for (unsigned i = 0; i < n; ++i) {
    // After shaping, codepoint holds the glyph index, which is what cairo wants. The y offset is
    // negated because HarfBuzz counts upwards and cairo downwards.
    out.glyphs.push_back(
        {info[i].codepoint, x + pos[i].x_offset * scale, -pos[i].y_offset * scale});
    out.clusters.push_back(info[i].cluster);
    x += pos[i].x_advance * scale;
  }
  out.width = x;
  hb_buffer_destroy(buffer);
  return out;
}

// The lines of a paragraph's text within `width` points: at line feeds, then at spaces, and a
// word wider than a whole line at a character.
std::vector<std::string> break_lines(const PdfFace::State& face, double size, std::string_view text,
                                     double width) {
  std::vector<std::string> lines;
  const double space = shape(face, size, " ").width;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view hard = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string line;
    double line_w = 0;
    bool first = true;
    std::size_t at = 0;
    for (;;) {
      const std::size_t sp = hard.find(' ', at);
      std::string_view word = hard.substr(at, sp == std::string_view::npos ? sp : sp - at);
      double w = shape(face, size, word).width;
      // With a width of 100, a line of 60, a space of 3 and a word of 40 make 103, so the word
      // wraps; one of 37 still fits.
      if (!first && line_w + space + w > width) {
        lines.push_back(std::move(line));
        line.clear();
        line_w = 0;
        first = true;
      }
      // Applies only at the start of a line; an over-wide word in mid-line has just been moved to
      // a new one by the test above.
      while (first && w > width && word.size() > 1) {
        // Cut the word at the last character that still fits (at least one).
        Shaped s = shape(face, size, word);
        std::size_t cut = word.size();
        for (std::size_t g = 0; g < s.glyphs.size(); ++g) {
          // A glyph ends where the next begins. With a width of 100 and one-byte glyphs of 30, the
          // fourth ends at 120, so the cut falls at its cluster, byte 3.
          const double end = g + 1 < s.glyphs.size() ? s.glyphs[g + 1].x : s.width;
          if (end > width) {
            cut = s.clusters[g];
            break;
          }
        }
        // Even the first glyph is too wide. A cut of 0 would loop for ever, so one cluster is
        // taken, or the whole word if there is no later cluster to cut at.
        if (cut == 0) {
          cut = s.clusters.size() > 1 ? s.clusters[1] : word.size();
          if (cut == 0) cut = word.size();
        }
        lines.emplace_back(word.substr(0, cut));
        word.remove_prefix(cut);
        // Measured afresh, since shaping the rest alone can change its glyphs and kerning.
        w = shape(face, size, word).width;
      }
      if (!first) {
        line += ' ';
        line_w += space;
      }
      line += word;
      line_w += w;
      first = false;
      if (sp == std::string_view::npos) break;
      at = sp + 1;
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

tl::expected<std::string, std::string> PdfDocument::render() const {
  const State& s = *state_;
  std::string out;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_to_string, &out, s.page_w, s.page_h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    std::string why = cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    return tl::unexpected(why);
  }
  if (!s.title.empty()) {
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, s.title.c_str());
  }
  cairo_t* cr = cairo_create(surface);

  // Every face goes into the file: a space of each on the first page, which draws nothing.
  for (const PdfFace& face : s.faces) {
    cairo_set_font_face(cr, face.state_->cairo_face);
    cairo_set_font_size(cr, kBodySize);
    Shaped blank = shape(*face.state_, kBodySize, " ");
    if (!blank.glyphs.empty()) {
      // cairo_show_glyphs takes page coordinates, so the glyph is moved to the first line's place
      // inside the margins.
      blank.glyphs.resize(1);
      blank.glyphs[0].x = s.margin_left;
      blank.glyphs[0].y = s.margin_top + kBodySize;
      cairo_show_glyphs(cr, blank.glyphs.data(), 1);
    }
  }

  const double top = s.margin_top;
  const double bottom = s.page_h - s.margin_bottom;
  const double area_w = s.page_w - s.margin_left - s.margin_right;
  double y = top;
  std::optional<std::string> failure;
  // Showing a page leaves cairo's font and colour as they are, so a paragraph that runs over needs
  // no new setup.
  auto new_page = [&] {
    cairo_show_page(cr);
    y = top;
  };

  for (const PdfElement& e : s.elements) {
    const PdfFace& face = s.faces[(e.style.bold ? 1 : 0) + (e.style.italic ? 2 : 0)];
    const PdfFace::State& f = *face.state_;
    const double size = e.style.size.value_or(kBodySize);
    const double line_h = f.line_height * size / f.upem;
    const double ascent = f.ascender * size / f.upem;
    const Padding pad = e.padding.value_or(Padding{});
    const double pad_top = pad.top * kPointsPerMm, pad_bottom = pad.bottom * kPointsPerMm;
    const double x0 = s.margin_left + pad.left * kPointsPerMm;
    const double width = area_w - (pad.left + pad.right) * kPointsPerMm;
    // Not even one line would fit on a fresh page, so a page break can't help. The loop is left
    // instead of returning, so that the cairo objects below are still released.
    if (width <= 0 || pad_top + line_h > bottom - top) {
      failure = std::string(kCouldNotFit);
      break;
    }
    // The top padding and the first line are kept together; later lines break on their own,
    // without repeating the padding.
    if (y + pad_top + line_h > bottom) new_page();
    y += pad_top;

    cairo_set_font_face(cr, f.cairo_face);
    cairo_set_font_size(cr, size);
    const Rgb color = e.style.color.value_or(Rgb{});
    cairo_set_source_rgb(cr, color.red / 255.0, color.green / 255.0, color.blue / 255.0);
    for (const std::string& line : break_lines(f, size, e.text, width)) {
      if (y + line_h > bottom) new_page();
      Shaped run = shape(f, size, line);
      for (auto& g : run.glyphs) {
        g.x += x0;
        // Glyphs hang on the baseline, which is one ascent below the line's top.
        g.y += y + ascent;
      }
      if (!run.glyphs.empty()) {
        cairo_show_glyphs(cr, run.glyphs.data(), static_cast<int>(run.glyphs.size()));
      }
      y += line_h;
    }
    // Not checked against the page's end: the next element's test sees it and starts a new page,
    // so padding after the last one adds no blank page.
    y += pad_bottom;
  }

  cairo_destroy(cr);
  // Finishing writes what is pending, the last page included, into out. The status is therefore
  // read after it, and before the surface is destroyed.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (failure) return tl::unexpected(std::move(*failure));
  if (status != CAIRO_STATUS_SUCCESS)
    return tl::unexpected(std::string(cairo_status_to_string(status)));
  return out;
}

}  // namespace orvik::surfaces
