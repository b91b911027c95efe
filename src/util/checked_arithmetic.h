#pragma once

// Sums and products of sizes, workloads and pass counts. Their factors come from the host and
// the user (frame sizes, radii, iteration counts), so a product can leave the 64-bit range,
// where signed arithmetic is undefined. Estimates and reports saturate at the range's ends;
// sizes that memory is taken for are checked, and one that does not fit is refused.

#include <cstdint>
#include <limits>

namespace brel {

// a + b, or the nearer end of the 64-bit range when the sum lies beyond it.
constexpr int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// a × b, or the end of the 64-bit range on the product's side when it lies beyond it.
constexpr int64_t saturating_multiply(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return product;
}

// The product of all factors, saturating as above once it leaves the range. Saturation is
// sticky only while the remaining factors keep the sign: estimates multiply counts that are
// not negative.
template <class... Factors>
constexpr int64_t saturating_product(int64_t first, Factors... rest) {
  int64_t product = first;
  ((product = saturating_multiply(product, static_cast<int64_t>(rest))), ...);
  return product;
}

// Stores a × b in `product` and answers true when it fits in 64 bits; answers false (and
// leaves `product` unspecified) when it does not.
constexpr bool checked_multiply(int64_t a, int64_t b, int64_t& product) {
  return !__builtin_mul_overflow(a, b, &product);
}

}  // namespace brel
