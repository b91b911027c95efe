/*
 * Each control kind's take function passes the received value, its valid range and its default to
 * take_within; colours are checked channel by channel against the float range.
 */
#include "base/parameter_range.h"

#include <algorithm>
#include <limits>

namespace brel {

Taken<int32_t> take_value(const Int_Parameter_Description& d, int32_t received) {
  return take_within(received, d.valid_min, d.valid_max, d.default_value);
}

Taken<double> take_value(const Float_Parameter_Description& d, double received) {
  return take_within(received, d.valid_min, d.valid_max, d.default_value);
}

Taken<double> take_value(const Angle_Parameter_Description& d, double received) {
  return take_within(received, d.valid_min, d.valid_max, d.default_value);
}

Taken<int32_t> take_item(const Choice_Parameter_Description& d, int32_t host_item) {
  const auto items = static_cast<int32_t>(std::max<size_t>(d.entries.size(), 1));
  // Host items count from 1 while default_index counts from 0. An empty list still allows item 1.
  // With 3 entries and default_index 0, item 5 is taken as 3 (replaced) and item 2 as 2.
  return take_within(host_item, 1, items, d.default_index + 1);
}

Taken<Rgb_Value> take_color(Rgb_Value received, Rgb_Value fallback) {
  // Infinite channels become ±largest and NaN takes the fallback channel. The colour counts as
  // replaced when any channel was.
  constexpr float largest = std::numeric_limits<float>::max();
  const Taken<float> red = take_within(received.red, -largest, largest, fallback.red);
  const Taken<float> green = take_within(received.green, -largest, largest, fallback.green);
  const Taken<float> blue = take_within(received.blue, -largest, largest, fallback.blue);
  return {{red.value, green.value, blue.value}, red.replaced || green.replaced || blue.replaced};
}

}  // namespace brel
