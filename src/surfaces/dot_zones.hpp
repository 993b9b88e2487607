#pragma once
// The companion dot as the frontend declares it: its zones, the shapes it is drawn as and its
// outer bounds, in logical pixels from the top-left corner of the 280 x 46 recall bar, with the
// hit tests the widget watcher asks.
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.hpp"

namespace orvik::surfaces {

inline constexpr double RECALL_BAR_WIDTH = 280;
inline constexpr double RECALL_BAR_HEIGHT = 46;

struct DotBounds {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  // An object {x, y, w, h} or an array of exactly those four numbers.
  static tl::expected<DotBounds, std::string> from_json(const base::json::Node& node);
};

struct DotZone {
  std::string id;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool hover_only = false;
  // Always an object; keys other than id, x, y, w, h, hoverOnly are ignored.
  static tl::expected<DotZone, std::string> from_json(const base::json::Node& node);
};

inline constexpr DotBounds DEFAULT_DOT_BOUNDS{114, 30, 52, 8};

// Finite, inside the bar with half a pixel of tolerance, and not empty.
bool valid_dot_rect(double x, double y, double w, double h);
// One of the zone ids the frontend draws, compared exactly.
bool recognised_zone_id(const std::string& id);

class DotLayout {
 public:
  // Keeps the valid zones with recognised ids in their order; invalid or missing bounds become
  // the default; surfaces lose their invalid entries, and a list left empty by that becomes
  // absent (an empty list sent as such stays empty: no point is then on the dot).
  void store(std::vector<DotZone> zones, std::optional<DotBounds> bounds,
             std::optional<std::vector<DotBounds>> surfaces);

  bool hover_hit(double px, double py) const;
  bool body_hit(double px, double py) const;
  // The first zone containing the point; hover-only zones count only when asked.
  std::optional<std::string> zone_at(double px, double py, bool hover_only_counts) const;
  bool has_zone(const std::string& id) const;
  bool zones_empty() const { return zones_.empty(); }

  const std::vector<DotZone>& zones() const { return zones_; }
  const DotBounds& bounds() const { return bounds_; }
  const std::optional<std::vector<DotBounds>>& surfaces() const { return surfaces_; }

 private:
  std::vector<DotZone> zones_;
  std::optional<std::vector<DotBounds>> surfaces_;
  DotBounds bounds_ = DEFAULT_DOT_BOUNDS;
};

// The pill inside a rectangle: the points within min(w, h) / 2 of its horizontal middle line,
// and inside the half-open rectangle.
bool in_pill(const DotBounds& r, double px, double py);

}  // namespace orvik::surfaces
