#pragma once

// Side-by-side tests of vector bodies against their plain rules, run at every vector level the
// processor supports: on a processor with AVX-512 the AVX2 bodies, which most processors run,
// are tested in the same build as the AVX-512 ones and the plain ones.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "util/target_clones.h"

namespace brel::test {

// Runs `check` at each supported level, plain first, with the level in every failure (and
// given to `check` if it takes one); stops at the first level that fails fatally. A `Scope`
// made from the level holds it meanwhile and gives back the level in force before: by default
// the level of this program's row loops.
template <class Scope = Vector_Level_Scope, class Check>
void at_every_vector_level(Check&& check) {
  const auto widest = static_cast<int32_t>(supported_vector_level());
  for (int32_t level = 0; level <= widest; ++level) {
    const auto at = static_cast<Vector_Level>(level);
    const Scope scope(at);
    SCOPED_TRACE("vector level " + std::string(vector_level_name(at)));
    if constexpr (std::is_invocable_v<Check&, Vector_Level>) {
      check(at);
    } else {
      check();
    }
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace brel::test

// TEST, with the body run by at_every_vector_level.
#define TEST_AT_EVERY_VECTOR_LEVEL(suite, name)                            \
  static void suite##_##name##_at_a_vector_level();                        \
  TEST(suite, name) {                                                      \
    brel::test::at_every_vector_level(suite##_##name##_at_a_vector_level); \
  }                                                                        \
  static void suite##_##name##_at_a_vector_level()

// TYPED_TEST, likewise; the body sees TypeParam but not the fixture.
#define TYPED_TEST_AT_EVERY_VECTOR_LEVEL(suite, name)                                 \
  template <class TypeParam>                                                          \
  static void suite##_##name##_at_a_vector_level();                                   \
  TYPED_TEST(suite, name) {                                                           \
    brel::test::at_every_vector_level(suite##_##name##_at_a_vector_level<TypeParam>); \
  }                                                                                   \
  template <class TypeParam>                                                          \
  static void suite##_##name##_at_a_vector_level()
