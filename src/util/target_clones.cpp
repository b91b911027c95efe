/*
 * Names the vector levels, finds the processor's level once and lowers it by an environment
 * setting. It keeps the shared ceiling that `vector_level` reads: the first read fills the
 * ceiling, and `set_vector_level` overwrites it, clamped to the supported level.
 */
#include "util/target_clones.h"

#include <algorithm>
#include <cstdlib>

namespace brel {

std::string_view vector_level_name(Vector_Level level) {
  switch (level) {
    case Vector_Level::plain:
      return "plain";
    case Vector_Level::avx2:
      return "avx2";
    case Vector_Level::avx512:
      return "avx512";
  }
  // Only a value outside the enum's three levels reaches this.
  return "unknown";
}

namespace {

Vector_Level processor_vector_level() {
#if BREL_AVX2_ROWS
  if (!__builtin_cpu_supports("avx2")) {
    return Vector_Level::plain;
  }
  return __builtin_cpu_supports("avx512f") ? Vector_Level::avx512 : Vector_Level::avx2;
#else
  return Vector_Level::plain;
#endif
}

}  // namespace

Vector_Level lowered_vector_level(Vector_Level processor, const char* setting) {
  if (setting == nullptr) {
    return processor;
  }
  // The name must match exactly, so "avx2" on an AVX-512 processor gives avx2, while "AVX2"
  // matches nothing.
  for (int32_t level = 0; level <= static_cast<int32_t>(widest_vector_level); ++level) {
    if (vector_level_name(static_cast<Vector_Level>(level)) == setting) {
      return std::min(processor, static_cast<Vector_Level>(level));
    }
  }
  return processor;
}

Vector_Level supported_vector_level() {
  // Computed once; the variable is read only on the first call.
  static const Vector_Level supported =
      lowered_vector_level(processor_vector_level(), std::getenv("LUMBRIX_VECTOR_LEVEL"));
  return supported;
}

Vector_Level vector_detail::first_ceiling() {
  const Vector_Level supported = supported_vector_level();
  int32_t unset = -1;
  // A level set meanwhile stays.
  if (!ceiling.compare_exchange_strong(unset, static_cast<int32_t>(supported),
                                       std::memory_order_relaxed)) {
    // On failure the exchange has loaded the stored level into `unset`.
    return static_cast<Vector_Level>(unset);
  }
  return supported;
}

Vector_Level set_vector_level(Vector_Level level) {
  // Reading through `vector_level` fills an unset ceiling first, so `previous` is a real level.
  const Vector_Level previous = vector_level();
  vector_detail::ceiling.store(static_cast<int32_t>(std::min(level, supported_vector_level())),
                               std::memory_order_relaxed);
  return previous;
}

}  // namespace brel
