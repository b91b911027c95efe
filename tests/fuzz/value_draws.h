#pragma once

// The random draws of the host runs: a seed's generator, and the values its runs give the
// effect's sliders.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace brel::fuzz {

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t bits() { return engine_(); }
  // An integer in [low, high].
  int64_t between(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(engine_);
  }
  double real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(between(0, static_cast<int64_t>(items.size()) - 1))];
  }

 private:
  std::mt19937_64 engine_;
};

// A value in [low, high] whose magnitude is spread evenly over the decades from `smallest` (more
// than 0) to the larger end, so that a range up to 100,000,000 gives tens, thousands and millions
// alike. Values whose sign the range does not allow take the other sign, and the range's nearer
// end when neither fits.
inline double spread_over_decades(Random& random, double low, double high, double smallest) {
  const double largest = std::max({std::abs(low), std::abs(high), smallest});
  const double magnitude = std::pow(10.0, random.real(std::log10(smallest), std::log10(largest)));
  double value = random.chance(0.5) ? magnitude : -magnitude;
  if (value < low || value > high) {
    value = -value;
  }
  return std::clamp(value, low, high);
}

// A value within `share` of the span from one end of [low, high], inside the range.
inline double near_an_end(Random& random, double low, double high, double share) {
  const double step = (high - low) * random.real(0.0, share);
  return random.chance(0.5) ? low + step : high - step;
}

// A value for a parameter with slider range [slider_min, slider_max] and valid range
// [valid_min, valid_max]; `in_range` says whether it is finite and valid. A user types any valid
// value into a host's field, so the valid range is drawn as a whole, by its decades and near its
// ends, beside the slider range where most settings live.
inline double parameter_value(Random& random, double valid_min, double valid_max, double slider_min,
                              double slider_max, bool& in_range) {
  double value = 0.0;
  switch (random.between(0, 13)) {
    case 0:
    case 1:
    case 2:
      value = random.real(slider_min, slider_max);
      break;
    case 3:
      value = random.real(valid_min, valid_max);
      break;
    case 4:
      value = random.chance(0.5) ? valid_min : valid_max;
      break;
    case 5: {  // just beyond a limit, or far beyond
      const double span = std::max(1.0, valid_max - valid_min);
      value = random.chance(0.5) ? valid_max + span * random.real(1e-6, 10.0)
                                 : valid_min - span * random.real(1e-6, 10.0);
      break;
    }
    case 6:
      value = std::numeric_limits<double>::quiet_NaN();
      break;
    case 7:
      value = random.chance(0.5) ? HUGE_VAL : -HUGE_VAL;
      break;
    case 8:
      value = random.pick(std::vector<double>{1e19, -1e19, 1e30, -1e30, 3.4e38, -3.4e38, 1e300});
      break;
    case 9:
      value = random.pick(std::vector<double>{1e-40, -1e-40, 1e-310, 1e-45, -0.0});
      break;
    case 10:
      value = random.chance(0.5) ? 0.0 : 1.0;
      break;
    case 11:
      value = spread_over_decades(random, valid_min, valid_max, 1e-3);
      break;
    case 12:
      value = near_an_end(random, valid_min, valid_max, 1e-3);
      break;
    default:
      value = std::round(random.real(slider_min, slider_max));
      break;
  }
  in_range = std::isfinite(value) && value >= valid_min && value <= valid_max;
  return value;
}

// An integer slider's value: half of them in the slider range, the rest over the whole valid
// range (evenly, by decades, near and at its ends) and just beyond it.
inline int32_t integer_value(Random& random, int32_t valid_min, int32_t valid_max,
                             int32_t slider_min, int32_t slider_max) {
  const auto low = static_cast<double>(valid_min);
  const auto high = static_cast<double>(valid_max);
  double value = 0.0;
  switch (random.between(0, 11)) {
    case 0:
      value = static_cast<double>(random.between(valid_min, valid_max));
      break;
    case 1:
    case 2:
      value = std::round(spread_over_decades(random, low, high, 1.0));
      break;
    case 3:
      value = std::round(near_an_end(random, low, high, 1e-3));
      break;
    case 4:
      value = random.chance(0.5) ? low : high;
      break;
    case 5:
      value = random.chance(0.5) ? low - static_cast<double>(random.between(1, 3))
                                 : high + static_cast<double>(random.between(1, 3));
      break;
    default:
      value = static_cast<double>(random.between(slider_min, slider_max));
      break;
  }
  return static_cast<int32_t>(std::clamp(value, double{INT32_MIN}, double{INT32_MAX}));
}

// ---- Values no conforming host sends ------------------------------------------------------
// Hosts keep a control within its valid range; these are the extremes of the types a host keeps
// the values in, for the share of runs that tries a host that does not.

// A whole-number slider's value: the 32-bit limits.
inline int32_t integer_extreme(Random& random) {
  using limits = std::numeric_limits<int32_t>;
  return random.pick(
      std::vector<int32_t>{limits::min(), limits::min() + 1, limits::max() - 1, limits::max()});
}

// A float slider's value, which the host keeps in a double: the largest and smallest magnitudes
// of double and float (normal and subnormal) of either sign, infinities and NaN.
inline double float_extreme(Random& random) {
  using d = std::numeric_limits<double>;
  using f = std::numeric_limits<float>;
  if (random.chance(0.1)) {
    return random.chance(0.5) ? d::quiet_NaN() : -d::quiet_NaN();
  }
  const double magnitude =
      random.pick(std::vector<double>{d::max(), d::min(), d::denorm_min(), 1e-310, f::max(),
                                      f::min(), f::denorm_min(), 1e-40, d::infinity()});
  return random.chance(0.5) ? magnitude : -magnitude;
}

// A colour channel, which the host keeps in a float: the same extremes in float.
inline float colour_extreme(Random& random) {
  using f = std::numeric_limits<float>;
  if (random.chance(0.1)) {
    return random.chance(0.5) ? f::quiet_NaN() : -f::quiet_NaN();
  }
  const float magnitude =
      random.pick(std::vector<float>{f::max(), f::min(), f::denorm_min(), 1e-40f, f::infinity()});
  return random.chance(0.5) ? magnitude : -magnitude;
}

// A popup's item as the host counts it (from 1), outside 1 .. `items`.
inline int32_t popup_extreme(Random& random, int32_t items) {
  using limits = std::numeric_limits<int32_t>;
  return random.pick(
      std::vector<int32_t>{0, -1, items + 1, items + 2, limits::min(), limits::max()});
}

// A checkbox's value other than 0 and 1.
inline int32_t checkbox_extreme(Random& random) {
  using limits = std::numeric_limits<int32_t>;
  return random.pick(std::vector<int32_t>{2, -1, 255, limits::min(), limits::max()});
}

// The ends of the host's 16.16 fixed point, in which it keeps angles and point coordinates.
inline double fixed_extreme(Random& random) {
  return random.chance(0.5) ? -32768.0 : 2147483647.0 / 65536.0;
}

// The value the effect takes of one a host sent: NaN as the control's default, a value beyond
// the valid range as the nearer end.
template <class T>
T effective_value(T value, T low, T high, T fallback) {
  return value != value ? fallback : std::clamp(value, low, high);
}

}  // namespace brel::fuzz
