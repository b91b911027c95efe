#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

// Compute-bound row loops are built twice, for AVX2 and for the baseline x86-64, and a check of
// the vector level at each call picks one. Thread-sanitized builds keep the baseline only, as
// they did when the loader picked the body before the sanitizer was ready; other compilers and
// processors do too, and so does a build with BREL_BASELINE_ONLY, which tests the baseline bodies
// with no vector body built at all.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__) && !defined(BREL_BASELINE_ONLY)
// Where clones are built, a few row loops written for AVX2 (some with fused multiply-add, some
// with AVX-512) stand beside their plain bodies and are picked by the vector level at run time.
#define BREL_AVX2_ROWS 1
#define BREL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define BREL_AVX2_ROWS 0
#endif

namespace brel {

// The widest vector bodies the row loops may run. Every choice of a vector body asks this
// level, never the processor itself, so that tests and the LUMBRIX_VECTOR_LEVEL variable
// ("plain", "avx2" or "avx512") can hold a processor with AVX-512 to its AVX2 or plain bodies.
enum class Vector_Level : int32_t { plain = 0, avx2 = 1, avx512 = 2 };

inline constexpr Vector_Level widest_vector_level = Vector_Level::avx512;

std::string_view vector_level_name(Vector_Level level);

namespace vector_detail {

// -1 until first asked.
inline std::atomic<int32_t> ceiling{-1};

Vector_Level first_ceiling();

}  // namespace vector_detail

// The level the processor runs, lowered by LUMBRIX_VECTOR_LEVEL when set; plain in a build
// without clones. Asked once.
Vector_Level supported_vector_level();

// `processor` lowered to the level `setting` names; a setting that names no level (or none),
// or a level above the processor's, leaves the processor's.
Vector_Level lowered_vector_level(Vector_Level processor, const char* setting);

// The level the row loops run at now: one load, for a check once a row or a call, not a pixel.
inline Vector_Level vector_level() {
  const int32_t level = vector_detail::ceiling.load(std::memory_order_relaxed);
  return level >= 0 ? static_cast<Vector_Level>(level) : vector_detail::first_ceiling();
}

// Sets the level, at most the supported one, and gives the level it replaces. Meant for tests,
// between renders: a render that runs meanwhile may pick bodies of either level.
Vector_Level set_vector_level(Vector_Level level);

// Holds the level for a scope.
class Vector_Level_Scope {
 public:
  explicit Vector_Level_Scope(Vector_Level level) : previous_(set_vector_level(level)) {}
  ~Vector_Level_Scope() { set_vector_level(previous_); }
  Vector_Level_Scope(const Vector_Level_Scope&) = delete;
  Vector_Level_Scope& operator=(const Vector_Level_Scope&) = delete;

 private:
  Vector_Level previous_;
};

#if BREL_AVX2_ROWS

// Whether the row loops written for AVX2 run, and those that also use fused multiply-add
// (every processor with AVX2 this effect meets has it; the check is kept for the others).
inline bool cpu_has_avx2() {
  return vector_level() >= Vector_Level::avx2;
}

inline bool processor_has_fma() {
  static const bool supported = __builtin_cpu_supports("fma");
  return supported;
}

inline bool cpu_has_avx2_fma() {
  return cpu_has_avx2() && processor_has_fma();
}

// Whether the row loops written for AVX-512 (its foundation instructions) run.
inline bool cpu_has_avx512() {
  return vector_level() >= Vector_Level::avx512;
}

namespace vector_detail {

template <auto body, class = decltype(body)>
struct Avx2_Clone;

// `body` built for AVX2, out of line, with the body's own parameters.
template <auto body, class Result, class... Parameters>
struct Avx2_Clone<body, Result (*)(Parameters...)> {
  [[gnu::noinline]] static BREL_TARGET_AVX2 Result run(Parameters... parameters) {
    return body(std::forward<Parameters>(parameters)...);
  }
};

}  // namespace vector_detail

#endif

// A row loop that vector code runs faster where the processor has AVX2 is written once, as a
// body marked BREL_VECTOR_BODY, and called through with_avx2_clone from a function of its own:
// that function holds the baseline build and calls the AVX2 build where the vector level allows.
// The body is taken whole into each build; what the compiler inlines into it is built for each
// too.
#define BREL_VECTOR_BODY [[gnu::always_inline]] inline

template <auto body, class... Arguments>
[[gnu::always_inline]] inline decltype(auto) with_avx2_clone(Arguments&&... arguments) {
#if BREL_AVX2_ROWS
  if (cpu_has_avx2()) {
    return vector_detail::Avx2_Clone<body>::run(std::forward<Arguments>(arguments)...);
  }
#endif
  return body(std::forward<Arguments>(arguments)...);
}

}  // namespace brel
