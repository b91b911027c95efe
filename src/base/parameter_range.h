#pragma once

// What the effect takes from a control's value as a host delivers it. Hosts keep what a user
// types within the control's valid range, but a host is not trusted: a value beyond the range
// is taken as the range's nearer end (a "pre blur iterations" of 2147483647 would make a render
// that never ends), and a value that is not a number as the control's default. Values inside
// the range are taken exactly as they come, so nothing a conforming host sends changes.

#include <cstdint>

#include "base/parameter_description.h"
#include "base/pixel.h"

namespace brel {

// A value as the effect takes it, and whether that differs from the one received.
template <class T>
struct Taken {
  T value;
  bool replaced;
};

// The rule: inside [low, high] as it is, beyond it the nearer end, NaN as `fallback`.
template <class T>
Taken<T> take_within(T received, T low, T high, T fallback) {
  if (received != received) {
    return {fallback, true};
  }
  if (received < low) {
    return {low, true};
  }
  if (received > high) {
    return {high, true};
  }
  return {received, false};
}

Taken<int32_t> take_value(const Int_Parameter_Description& d, int32_t received);

// Against the description's double range. A host keeps the range in single precision; where a
// limit is not exact in float (1e11) it rounds inward, so what such a host sends lies inside.
Taken<double> take_value(const Float_Parameter_Description& d, double received);

Taken<double> take_value(const Angle_Parameter_Description& d, double received);

// A popup's item as the host counts it, from 1; the item taken counts from 1 too.
Taken<int32_t> take_item(const Choice_Parameter_Description& d, int32_t host_item);

// A colour declares no range: a channel that is NaN takes the one of `fallback`, an infinite
// one the largest finite float of its sign. Finite channels, above 1 too, stay as they are.
Taken<Rgb_Value> take_color(Rgb_Value received, Rgb_Value fallback);

// The default colour of an Rgb or Rgba description, as the effect computes with colours.
template <class Description>
Rgb_Value default_color(const Description& d) {
  return {static_cast<float>(d.red), static_cast<float>(d.green), static_cast<float>(d.blue)};
}

}  // namespace brel
