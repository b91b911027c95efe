#include "kernel/kernel_directional_shadow_cpu.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "kernel/kernel_directional_shadow_lanes.h"
#include "kernel/kernel_directional_shadow_rule.h"
#include "util/target_clones.h"

namespace brel {

namespace {

// Marches lines first .. end - 1 into `rows(i)` and `translucent_rows(i)` (null where there is
// no translucent layer), and sets the cells of each line's [read_begin, read_end) that it does
// not reach to 0. `side_by_side`: where the processor has AVX2, the lines march eight at a time
// (march_lanes).
template <class Rows, class Translucent_Rows, class Read>
void march_lines(const Layer<float>& depth, const Transformation_Information& transformation,
                 const Directional_Shadow_Parameters_In& in, int64_t first, int64_t end,
                 const Rows& rows, const Translucent_Rows& translucent_rows, const Read& read,
                 [[maybe_unused]] bool side_by_side, const Render_Context& context) {
  int64_t i = first;
#if BREL_AVX2_ROWS
  if (side_by_side && cpu_has_avx2()) {
    for (; i + lane_count <= end; i += lane_count) {
      Line_March march[lane_count];
      float* row[lane_count];
      float* translucent_row[lane_count];
      for (int j = 0; j < lane_count; ++j) {
        march[j] = line_march(depth, transformation, in, i + j);
        row[j] = rows(i + j);
        translucent_row[j] = translucent_rows(i + j);
        const auto [read_begin, read_end] = read(i + j);
        zero_unmarched(march[j], row[j], read_begin, read_end);
        if (translucent_row[j] != nullptr) {
          zero_unmarched(march[j], translucent_row[j], read_begin, read_end);
        }
      }
      if (lanes_fit(depth, march)) {
        if (march[0].line.along_x) {
          march_lanes<true>(depth, march, row, translucent_row);
        } else {
          march_lanes<false>(depth, march, row, translucent_row);
        }
      } else {
        for (int j = 0; j < lane_count; ++j) {
          march_steps(depth, march[j], row[j], translucent_row[j]);
        }
      }
      context.check_abort();
    }
  }
#endif
  for (; i < end; ++i) {
    const Line_March march = line_march(depth, transformation, in, i);
    float* row = rows(i);
    float* translucent_row = translucent_rows(i);
    const auto [read_begin, read_end] = read(i);
    zero_unmarched(march, row, read_begin, read_end);
    if (translucent_row != nullptr) {
      zero_unmarched(march, translucent_row, read_begin, read_end);
    }
    march_steps(depth, march, row, translucent_row);
    context.check_abort();
  }
}

// Lines differ in length from one step to the whole layer, so the sweep hands them out a few at
// a time instead of in one contiguous share per worker.
constexpr int64_t lines_per_sweep_iteration = 8;
// Along y a band of output columns reads each sheared row it needs across the band's width at
// every output row: 64 columns keep the band's rows of both sheared layers in the first-level
// cache and its writes on whole cache lines. Along x every output row reads sheared rows
// sequentially.
int64_t unshear_grain(const Transformation_Information& transformation) {
  return transformation.along_x != 0 ? 8 : 64;
}
// For lines along y: the output pixels whose first line lies in [first, end), a run of columns
// in every row. A pixel's first line is floor(u), or the last line where u lies beyond it; it
// never falls below the pixel's column and grows with the column, as u does. `offsets` holds
// t(p) × shift for every row p, so u = offsets[p] + o as the reading gives it. Each row's first
// column goes into `begins` and its end into `stops`, where given. Row r of the sheared layers
// holds line r + first. The rows go from the last to the first where `upwards`.
void unshear_lines(const Unshear_Reading& reading, const float* offsets, int64_t first, int64_t end,
                   bool upwards, const Layer<float>& shadow, const Layer<float>& sheared,
                   const Layer<float>& translucent, const Layer<float>& sheared_translucent,
                   int32_t* begins, int32_t* stops) {
  const int64_t lines = reading.lines;
#if BREL_AVX2_ROWS
  // Lines below 2^24 keep every u's whole part and its successor exact in float.
  if (end < lines && end - first < turned_lines && lines < (int64_t{1} << 24) && cpu_has_avx2()) {
    unshear_lines_turned(reading, offsets, first, end, upwards, shadow, sheared, translucent,
                         sheared_translucent, begins, stops);
    return;
  }
#endif
  for (int64_t q = 0; q < reading.inner; ++q) {
    const int64_t p = upwards ? reading.inner - 1 - q : q;
    const float offset = offsets[p];
    const auto [begin, stop] = band_columns(reading, offset, first, end, p, begins, stops);
    unshear_row(lines, offset, p, begin, stop, end < lines, shadow, sheared, translucent,
                sheared_translucent, first);
  }
}

}  // namespace

Directional_Shadow_Bands::Directional_Shadow_Bands(const Render_Context& context,
                                                   const Transformation_Information& transformation,
                                                   const Layer<float>& output,
                                                   int64_t lines_per_band, bool translucent)
    : line_count(transformation.line_count),
      lines_per_band(std::max<int64_t>(lines_per_band, 1)),
      count((line_count + this->lines_per_band - 1) / this->lines_per_band),
      bands_done_at_seam(new std::atomic<int>[static_cast<size_t>(count + 1)]),
      workers(std::max(context.iteration_count(count), context.iteration_count(0))) {
  for (int64_t b = 0; b <= count; ++b) {
    bands_done_at_seam[b].store(0, std::memory_order_relaxed);
  }
  offsets = directional_shadow_offsets(transformation, output);
  seam_columns.reset(new int32_t[2 * (static_cast<size_t>(count) + 1) * offsets.size()]);
  const int64_t rows_a_worker = this->lines_per_band * (translucent ? 2 : 1);
  worker_rows_holder =
      make_temporary_float_layer(context, static_cast<int64_t>(offsets.size()),
                                 rows_a_worker * workers, 0, 0, 0, 1.0f, 1.0f, 1.0f);
  worker_rows = layer_view<float>(worker_rows_holder);
  // Each group takes a share of the bands still to hand out as if every worker took one, so
  // that the groups narrow to single bands towards the end of the run.
  group_first_bands.push_back(0);
  while (group_first_bands.back() < count) {
    const int64_t left = count - group_first_bands.back();
    group_first_bands.push_back(group_first_bands.back() + std::max<int64_t>(left / workers, 1));
  }
}

std::vector<float> directional_shadow_offsets(const Transformation_Information& transformation,
                                              const Layer<float>& output) {
  const Unshear_Reading reading(transformation, output);
  std::vector<float> offsets(static_cast<size_t>(reading.inner));
  for (int64_t p = 0; p < reading.inner; ++p) {
    offsets[static_cast<size_t>(p)] = reading.offset(p);
  }
  return offsets;
}

int64_t directional_shadow_lines_per_band(int64_t line_count) {
  // About 48 bands, so that the last ones to finish are short beside each worker's share; at
  // least 16 lines, so that few pixels lie between two bands, and at most 128, so that a band's
  // rows stay in the cache. A whole number of lane groups, so that every line of a band but the
  // last marches in the lanes (a ninth of them marched alone at 1920 x 1080 before).
  constexpr int64_t bands = 48;
  const int64_t lines =
      std::min<int64_t>(std::max<int64_t>((line_count + bands - 1) / bands, 16), 128);
  return (lines + lane_count - 1) / lane_count * lane_count;
}

Transformation_Information directional_light_setup(const Directional_Shadow_Parameters_In& in) {
  const Layer<float>& depth = in.depth_with_border;
  const Vector_3<float> d = in.light.direction;
  const float vx = d.x * depth.scale_x;
  const float vy = -d.y * depth.scale_y;
  const float length = std::sqrt(vx * vx + vy * vy);
  const float ux = vx / length;
  const float uy = vy / length;
  const float w1 = static_cast<float>(depth.width - 1);
  const float h1 = static_cast<float>(depth.height - 1);
  Transformation_Information t;
  t.slope = d.z / length * -1.4142135f;
  float lines = 0.0f;
  if (std::fabs(ux) > std::fabs(uy)) {
    t.along_x = 1;
    const float s = uy / ux * w1;
    lines = std::fabs(s) + h1;
    if (ux > 0.0f) {
      t.x0 = 0.0f;
      t.x1 = w1;
      t.y0 = uy <= 0.0f ? 0.0f : -s;
      t.y1 = uy <= 0.0f ? s : 0.0f;
    } else {
      t.x0 = w1;
      t.x1 = 0.0f;
      t.y0 = uy > 0.0f ? s : 0.0f;
      t.y1 = uy > 0.0f ? 0.0f : -s;
    }
  } else {
    t.along_x = 0;
    const float s = ux / uy * h1;
    lines = std::fabs(s) + w1;
    if (uy <= 0.0f) {
      t.y0 = h1;
      t.y1 = 0.0f;
      t.x0 = ux <= 0.0f ? 0.0f : s;
      t.x1 = ux <= 0.0f ? -s : 0.0f;
    } else {
      t.y0 = 0.0f;
      t.y1 = h1;
      t.x0 = ux <= 0.0f ? 0.0f : -s;
      t.x1 = ux <= 0.0f ? s : 0.0f;
    }
  }
  // Never more lines than cover the layer twice over; no number gives none.
  t.line_count = static_cast<int64_t>(clamp_number(lines, 0.0f, w1 + h1 + 1.0f));
  if (!std::isfinite(t.slope)) {
    t.line_count = 0;
  }
  return t;
}

void directional_shadow_sweep_body(const Iteration& iteration, Render_Context context,
                                   Transformation_Information transformation,
                                   Directional_Shadow_Parameters_In in, Layer<float> sheared,
                                   Layer<float> sheared_translucent) {
  const auto [begin, end] =
      grain_iteration_range(iteration, transformation.line_count, lines_per_sweep_iteration);
  const bool translucent = sheared_translucent.pixels != nullptr;
  const Unshear_Reading reading(transformation, in.depth_with_border);
  march_lines(
      in.depth_with_border, transformation, in, begin, end,
      [&](int64_t i) { return sheared.row(i); },
      [&](int64_t i) { return translucent ? sheared_translucent.row(i) : nullptr; },
      [&](int64_t i) { return reading.positions_of_line(i); }, transformation.along_x != 0,
      context);
}

void directional_shadow_unshear_body(const Iteration& iteration, Render_Context context,
                                     Transformation_Information transformation, Layer<float> shadow,
                                     Layer<float> sheared, Layer<float> translucent,
                                     Layer<float> sheared_translucent) {
  const bool along_x = transformation.along_x != 0;
  const int64_t lines = transformation.line_count;
  const Unshear_Reading reading(transformation, shadow);
  // The iteration's lines name output columns (along y) or rows (along x); only those of the
  // output are handed out. Along the other axis every pixel is written.
  const int64_t inner = reading.inner;
  const auto [begin, end] =
      grain_iteration_range(iteration, reading.extent, unshear_grain(transformation));
  const bool with_translucent =
      translucent.pixels != nullptr && sheared_translucent.pixels != nullptr;
  // Output pixel (line index o, position p along the lines) reads the sheared layers at p in
  // lines l and l + 1.
  const auto resample = [&](const Layer<float>& target, const Layer<float>& source, int64_t o,
                            int64_t p) {
    float* out = along_x ? &target.row(o)[p] : &target.row(p)[o];
    *out = unsheared(source, lines, reading.u(o, p), p);
  };
  // Along y the band's columns are written row by row, so writes stay within a few cache lines.
  if (along_x) {
    for (int64_t o = begin; o < end; ++o) {
      for (int64_t p = 0; p < inner; ++p) {
        resample(shadow, sheared, o, p);
        if (with_translucent) {
          resample(translucent, sheared_translucent, o, p);
        }
      }
      context.check_abort();
    }
  } else {
    for (int64_t p = 0; p < inner; ++p) {
      for (int64_t o = begin; o < end; ++o) {
        resample(shadow, sheared, o, p);
        if (with_translucent) {
          resample(translucent, sheared_translucent, o, p);
        }
      }
      context.check_abort();
    }
  }
}

BREL_VECTOR_BODY void directional_shadow_unshear_rows_body_body(
    const Iteration& iteration, Render_Context context, Transformation_Information transformation,
    const float* offsets, Layer<float> shadow, Layer<float> sheared, Layer<float> translucent,
    Layer<float> sheared_translucent) {
  BREL_ASSERT(transformation.along_x != 0);
  const int64_t lines = transformation.line_count;
  const Unshear_Reading reading(transformation, shadow);
  const int64_t inner = reading.inner;
  const auto [begin, end] =
      grain_iteration_range(iteration, reading.extent, unshear_grain(transformation));
  const bool with_translucent =
      translucent.pixels != nullptr && sheared_translucent.pixels != nullptr;
  // u grows with the offset, which moves one way along the row: its largest is at an end.
  const float most = inner > 0 ? std::max(offsets[0], offsets[inner - 1]) : 0.0f;
  // A row reads the sheared rows along a slant, a few cells of each. The iteration's rows go
  // through the positions a block at a time, so that the sheared cells one row reads are still
  // in the first-level cache when the next row reads them, one sheared row on.
  constexpr int64_t block = 64;
  for (int64_t from = 0; from < inner; from += block) {
    const int64_t to = std::min(from + block, inner);
    for (int64_t o = begin; o < end; ++o) {
      const float shift = static_cast<float>(o);
      float* out = shadow.row(o);
      float* out_translucent = with_translucent ? translucent.row(o) : nullptr;
      if (static_cast<int64_t>(std::floor(most + shift)) + 1 < lines) {
#if BREL_AVX2_ROWS
        if (cpu_has_avx2()) {
          unshear_positions_lanes(offsets, shift, from, to, sheared, out);
          if (with_translucent) {
            unshear_positions_lanes(offsets, shift, from, to, sheared_translucent, out_translucent);
          }
          continue;
        }
#endif
        for (int64_t p = from; p < to; ++p) {
          const float u = offsets[p] + shift;
          out[p] = between_lines(sheared, u, p);
          if (with_translucent) {
            out_translucent[p] = between_lines(sheared_translucent, u, p);
          }
        }
      } else {
        for (int64_t p = from; p < to; ++p) {
          const float u = offsets[p] + shift;
          out[p] = unsheared(sheared, lines, u, p);
          if (with_translucent) {
            out_translucent[p] = unsheared(sheared_translucent, lines, u, p);
          }
        }
      }
    }
    context.check_abort();
  }
}

void directional_shadow_unshear_rows_body(const Iteration& iteration, Render_Context context,
                                          Transformation_Information transformation,
                                          const float* offsets, Layer<float> shadow,
                                          Layer<float> sheared, Layer<float> translucent,
                                          Layer<float> sheared_translucent) {
  with_avx2_clone<directional_shadow_unshear_rows_body_body>(iteration, context, transformation,
                                                             offsets, shadow, sheared, translucent,
                                                             sheared_translucent);
}

namespace {

// Band `band` of the lines, on the iteration's worker: see directional_shadow_band_body.
void march_and_unshear_band(int64_t band, const Iteration& iteration, Render_Context context,
                            const Directional_Shadow_Bands* bands,
                            const Transformation_Information& transformation,
                            const Directional_Shadow_Parameters_In& in, const Layer<float>& sheared,
                            const Layer<float>& sheared_translucent, const Layer<float>& shadow,
                            const Layer<float>& translucent) {
  const int64_t lines = bands->line_count;
  const int64_t first = band * bands->lines_per_band;
  const int64_t end = std::min(first + bands->lines_per_band, lines);
  const bool with_translucent = sheared_translucent.pixels != nullptr;
  const Unshear_Reading reading(transformation, shadow);
  // The worker's rows: row r holds line first + r.
  const auto worker_layer = [&](int64_t which) {
    Layer<float> rows = bands->worker_rows;
    const int64_t slot = iteration.worker_index * (with_translucent ? 2 : 1) + which;
    rows.pixels = advance_bytes(rows.pixels, slot * bands->lines_per_band * rows.row_bytes);
    rows.height = bands->lines_per_band;
    return rows;
  };
  const Layer<float> band_rows = worker_layer(0);
  const Layer<float> band_translucent_rows =
      with_translucent ? worker_layer(1) : empty_layer<float>();
  march_lines(
      in.depth_with_border, transformation, in, first, end,
      [&](int64_t i) { return band_rows.row(i - first); },
      [&](int64_t i) { return with_translucent ? band_translucent_rows.row(i - first) : nullptr; },
      [&](int64_t i) { return reading.positions_of_line(i); }, true, context);
  // The seams read the band's first and last lines after the worker has moved on.
  for (const int64_t i : {first, end - 1}) {
    std::copy_n(band_rows.row(i - first), sheared.width, sheared.row(i));
    if (with_translucent) {
      std::copy_n(band_translucent_rows.row(i - first), sheared_translucent.width,
                  sheared_translucent.row(i));
    }
  }
  const Layer<float> translucent_out = with_translucent ? translucent : empty_layer<float>();
  const int64_t inner = reading.inner;
  // Seam b's columns: those of band b - 1's last line, then those of band b's first.
  const auto before_seam = [&](int64_t b) { return bands->seam_columns.get() + 2 * b * inner; };
  const auto after_seam = [&](int64_t b) { return before_seam(b) + inner; };
  // The pixels between a seam's two recorded columns, whose lines both exist.
  const auto unshear_seam = [&](int64_t b) {
    const int32_t* begins = before_seam(b);
    const int32_t* stops = after_seam(b);
    for (int64_t p = 0; p < inner; ++p) {
      unshear_row(lines, bands->offsets[static_cast<size_t>(p)], p, begins[p], stops[p], true,
                  shadow, sheared, translucent_out, sheared_translucent, 0);
    }
  };
  // The band's last line is read together with the next band's first: of the two bands the one
  // that finishes second resamples those pixels, and likewise at the band's start. The count's
  // release and acquire make the other band's rows and recorded columns visible.
  //
  // Neighbouring bands run at once and share a cache line in every row where their pixels meet:
  // odd bands go up the rows and even ones down, so that two neighbours at work together reach
  // the same row once, instead of passing those lines back and forth all the way down. A band
  // that follows its neighbour in a group starts on the rows where that one ended.
  unshear_lines(reading, bands->offsets.data(), first, end < lines ? end - 1 : end, band % 2 == 1,
                shadow, band_rows, translucent_out, band_translucent_rows,
                band > 0 ? after_seam(band) : nullptr,
                end < lines ? before_seam(band + 1) : nullptr);
  if (end < lines &&
      bands->bands_done_at_seam[band + 1].fetch_add(1, std::memory_order_acq_rel) == 1) {
    unshear_seam(band + 1);
  }
  if (band > 0 && bands->bands_done_at_seam[band].fetch_add(1, std::memory_order_acq_rel) == 1) {
    unshear_seam(band);
  }
  context.check_abort();
}

}  // namespace

void directional_shadow_band_body(const Iteration& iteration, Render_Context context,
                                  const Directional_Shadow_Bands* bands,
                                  Transformation_Information transformation,
                                  Directional_Shadow_Parameters_In in, Layer<float> sheared,
                                  Layer<float> sheared_translucent, Layer<float> shadow,
                                  Layer<float> translucent) {
  BREL_ASSERT(transformation.along_x == 0);
  BREL_ASSERT_MSG(iteration.worker_index >= 0 && iteration.worker_index < bands->workers,
                  "rows for every worker");
  const auto group = static_cast<size_t>(iteration.index);
  for (int64_t band = bands->group_first_bands[group]; band < bands->group_first_bands[group + 1];
       ++band) {
    march_and_unshear_band(band, iteration, context, bands, transformation, in, sheared,
                           sheared_translucent, shadow, translucent);
  }
}

void Kernel_Directional_Shadow::run(Render_Context context) {
  // A run's layers replace the last run's, which go first: their memory can serve this run, and
  // a run that casts nothing leaves none behind.
  shadow_layer.reset();
  translucent_shadow_layer.reset();
  const Parameters_In in = parameters_in;
  const Vector_3<float> d = in.light.direction;
  // Almost straight down the view axis (or no direction at all): no shadow to cast.
  if (!(d.x * d.x + d.y * d.y > 0.001f)) {
    return;
  }
  const Transformation_Information transformation = directional_light_setup(in);
  if (transformation.line_count == 0) {
    return;
  }
  const Layer<float>& depth = in.depth_with_border;
  const int64_t sheared_width = transformation.along_x != 0 ? depth.width : depth.height;
  const auto make_layer = [&](int64_t width, int64_t height) {
    return make_temporary_float_layer(context, width, height, 0, 0, 0, 1.0f, 1.0f, 1.0f);
  };
  // The sheared layers are made before the light's switches are read, though a light that casts
  // nothing returns without using them: a frame then asks for the same memory whatever those
  // switches, and a shortage ends every such frame alike. They go again as run returns.
  const Layer_Holder sheared_holder = make_layer(sheared_width, transformation.line_count);
  Layer_Holder sheared_translucent_holder;
  const bool translucent = in.translucency != 0.0f;
  if (translucent) {
    sheared_translucent_holder = make_layer(sheared_width, transformation.line_count);
  }
  if (!in.light.shadows || in.light.intensity == 0.0f) {
    return;
  }
  shadow_layer = std::make_unique<Layer_Holder>(make_layer(depth.width, depth.height));
  if (translucent) {
    translucent_shadow_layer =
        std::make_unique<Layer_Holder>(make_layer(depth.width, depth.height));
  }
  const Layer<float> sheared = layer_view<float>(sheared_holder);
  const Layer<float> sheared_translucent =
      translucent ? layer_view<float>(sheared_translucent_holder) : empty_layer<float>();
  const Layer<float> shadow = layer_view<float>(*shadow_layer);
  const Layer<float> translucent_shadow =
      translucent ? layer_view<float>(*translucent_shadow_layer) : empty_layer<float>();
  // Lines along y: the unshear reads each sheared row a few cells at a time across the rows, so
  // it is done band by band from rows its worker has just written. Lines along x are read along
  // the rows: the sweep, then the unshear row by row.
  if (transformation.along_x == 0) {
    const Directional_Shadow_Bands bands(
        context, transformation, shadow,
        directional_shadow_lines_per_band(transformation.line_count), translucent);
    cpu_kernel_launch(bands.group_count(), &directional_shadow_band_body, context, &bands,
                      transformation, in, sheared, sheared_translucent, shadow, translucent_shadow);
    return;
  }
  cpu_kernel_launch(grain_iteration_count(transformation.line_count, lines_per_sweep_iteration),
                    &directional_shadow_sweep_body, context, transformation, in, sheared,
                    sheared_translucent);
  const std::vector<float> offsets = directional_shadow_offsets(transformation, shadow);
  cpu_kernel_launch(
      grain_iteration_count(unshear_extent(transformation, shadow), unshear_grain(transformation)),
      &directional_shadow_unshear_rows_body, context, transformation, offsets.data(), shadow,
      sheared, translucent_shadow, sheared_translucent);
}

}  // namespace brel
