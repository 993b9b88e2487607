/*
 * Turns JSON descriptions of the dot into checked geometry and answers point queries on it. The
 * `from_json` readers check only structure and types; ranges and ids are checked in
 * `DotLayout::store`, which replaces all three parts of the layout together. The hit tests then
 * rely on what `store` kept: hover and body tests go through the outer bounds and the pill shapes,
 * while zone lookups use plain rectangles and ignore the bounds.
 */
#include "surfaces/dot_zones.hpp"

#include <algorithm>
#include <cmath>

namespace orvik::surfaces {

namespace {

constexpr const char* ZONE_IDS[] = {"ask",        "cancel",         "dictate",         "dictation",
                                    "intake-ask", "intake-dismiss", "dictation-status"};

// Half-open on both axes, so rectangles that share an edge never both claim a point: x = 10, w = 5
// holds 10 but not 15.
bool in_rect(const DotBounds& r, double px, double py) {
  return r.x <= px && px < r.x + r.w && r.y <= py && py < r.y + r.h;
}

bool valid(const DotBounds& r) { return valid_dot_rect(r.x, r.y, r.w, r.h); }

}  // namespace

tl::expected<DotBounds, std::string> DotBounds::from_json(const base::json::Node& node) {
  DotBounds b;
  auto ok = base::json::read_record(node, "DotBounds", base::json::required("x", b.x),
                                    base::json::required("y", b.y), base::json::required("w", b.w),
                                    base::json::required("h", b.h));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return b;
}

tl::expected<DotZone, std::string> DotZone::from_json(const base::json::Node& node) {
  // Checked before `read_record`, which also takes an array of values, as `DotBounds` allows; a
  // zone has to name its fields.
  if (node.kind() != base::json::Kind::Object) {
    return tl::unexpected(base::json::invalid_type(node, "struct DotZone"));
  }
  DotZone z;
  // Read through an optional so that a missing key can be told from a value; missing means false.
  std::optional<bool> hover_only;
  auto ok = base::json::read_record(node, "DotZone", base::json::required("id", z.id),
                                    base::json::required("x", z.x), base::json::required("y", z.y),
                                    base::json::required("w", z.w), base::json::required("h", z.h),
                                    base::json::optional("hoverOnly", hover_only));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  z.hover_only = hover_only.value_or(false);
  return z;
}

bool valid_dot_rect(double x, double y, double w, double h) {
  // The finite checks reject NaN and infinities. With the tolerance, x = 230, w = 50.5 ends at
  // 280.5 and passes, but x = -0.1 fails, as the slack is only on the right and bottom.
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && x >= 0 &&
         y >= 0 && w > 0 && h > 0 && x + w <= RECALL_BAR_WIDTH + 0.5 &&
         y + h <= RECALL_BAR_HEIGHT + 0.5;
}

bool recognised_zone_id(const std::string& id) {
  return std::find(std::begin(ZONE_IDS), std::end(ZONE_IDS), id) != std::end(ZONE_IDS);
}

bool in_pill(const DotBounds& r, double px, double py) {
  if (!in_rect(r, px, py)) return false;
  const double radius = std::min(r.w / 2, r.h / 2);
  // Distance to the nearest point of the middle segment. For the default 114, 30, 52, 8 the radius
  // is 4, the segment runs from 118 to 162 at y = 34, and (115, 31) gives 9 + 9 = 18 > 16, so it
  // is outside. `std::max` keeps the upper limit from falling below the lower through rounding
  // when w <= h, which `std::clamp` requires.
  const double dx = px - std::clamp(px, r.x + radius, std::max(r.x + radius, r.x + r.w - radius));
  const double dy = py - (r.y + r.h / 2);
  return dx * dx + dy * dy <= radius * radius;
}

void DotLayout::store(std::vector<DotZone> zones, std::optional<DotBounds> bounds,
                      std::optional<std::vector<DotBounds>> surfaces) {
  std::erase_if(zones, [](const DotZone& z) {
    return !valid_dot_rect(z.x, z.y, z.w, z.h) || !recognised_zone_id(z.id);
  });
  // The emptiness test comes before the filtering, since a list sent empty and one emptied here
  // end up in different states.
  if (surfaces && !surfaces->empty()) {
    std::erase_if(*surfaces, [](const DotBounds& s) { return !valid(s); });
    if (surfaces->empty()) surfaces.reset();
  }
  zones_ = std::move(zones);
  bounds_ = bounds && valid(*bounds) ? *bounds : DEFAULT_DOT_BOUNDS;
  surfaces_ = std::move(surfaces);
}

bool DotLayout::hover_hit(double px, double py) const {
  // The bounds gate both tests: a surface reaching past them is not hit there.
  if (!in_rect(bounds_, px, py)) return false;
  if (!surfaces_) return in_pill(bounds_, px, py);
  return std::any_of(surfaces_->begin(), surfaces_->end(),
                     [&](const DotBounds& s) { return in_pill(s, px, py); });
}

bool DotLayout::body_hit(double px, double py) const {
  if (!in_rect(bounds_, px, py)) return false;
  if (!surfaces_) return in_pill(bounds_, px, py);
  // Only the first kept surface counts as the body, while `hover_hit` takes any of them. With no
  // list at all, both fall back to the pill of the bounds.
  return !surfaces_->empty() && in_pill(surfaces_->front(), px, py);
}

std::optional<std::string> DotLayout::zone_at(double px, double py, bool hover_only_counts) const {
  for (const DotZone& z : zones_) {
    // A skipped hover-only zone does not block the point; a later zone under it can still match.
    if (z.hover_only && !hover_only_counts) continue;
    if (in_rect(DotBounds{z.x, z.y, z.w, z.h}, px, py)) return z.id;
  }
  return std::nullopt;
}

bool DotLayout::has_zone(const std::string& id) const {
  return std::any_of(zones_.begin(), zones_.end(), [&](const DotZone& z) { return z.id == id; });
}

}  // namespace orvik::surfaces
