/*
 * Prepares a source layer for footprint averaging and serves the gathers that read it. set_up
 * builds what the mode needs: a summed-area table from a 2D prefix scan for the box modes, or the
 * polygon-gather pyramids otherwise. Each gather first checks whether the gatherer is empty, then
 * reads it through a Gather_Source, a set of pointers into the gatherer. It either runs
 * footprint_gather pixel by pixel or, in AVX2 builds on an AVX2 processor, a row routine. set_up
 * must finish before any gather, and the gathers only read the gatherer's members.
 */
#include "kernel/gatherer_cpu.h"

#include <algorithm>

#include "base/kernel_prefix_scan_2d.h"
#include "kernel/gather_schedule.h"

namespace brel {

template <class P>
Gatherer<Layer<P>, Implementation_Cpu>::Gatherer(const Render_Context& context,
                                                 const Layer<P>& source, Gather_Mode mode) {
  set_up(context, source, mode);
}

// A rejected layer returns before any member is assigned, so a default-constructed gatherer stays
// empty: its source pixels stay null.
template <class P>
void Gatherer<Layer<P>, Implementation_Cpu>::set_up(const Render_Context& context,
                                                    const Layer<P>& layer,
                                                    Gather_Mode gather_mode) {
  // Every read of a gather addresses rows and columns modulo the layer's sides.
  if (layer.pixels == nullptr || layer.width < 1 || layer.height < 1) {
    return;
  }
  source = layer;
  mode = gather_mode;
  pyramids.source = layer;
  // Triangle modes build only the pyramids and leave sum_table and its holder unset.
  if (!box_gather_mode(mode)) {
    pyramids.execute(context);
    return;
  }
  // The table has one cell per source pixel. The holder owns its memory, and sum_table is only a
  // view into it.
  auto holder = std::make_unique<Layer_Holder>(
      make_layer_memory<Cell>(context, layer.width, layer.height, 0, 0, 0, 1.0f, 1.0f, 1.0f));
  sum_table = layer_view<Cell>(*holder);
  // Moving the unique_ptr keeps the pointee where it is, so the view taken above stays valid. The
  // holder then lives as long as the gatherer.
  sum_table_holder = std::move(holder);
  // The scan reads the source and writes into the table allocated above; the table is built once
  // here and only read afterwards.
  Kernel_Prefix_Scan_2d<Layer<P>, Layer<Cell>, Implementation_Cpu> scan;
  scan.parameters_in.source = layer;
  scan.parameters_in.destination = sum_table;
  scan.parameters_in.vertical_pass = true;
  scan.execute(context);
}

namespace {

// The result holds raw pointers into the gatherer, so the gatherer must outlive every use of it.
template <class P>
gather::Gather_Source<P> gather_source(const Gatherer<Layer<P>, Implementation_Cpu>& gatherer) {
  gather::Gather_Source<P> source;
  source.source = &gatherer.source;
  source.mode = gatherer.mode;
  source.table = &gatherer.sum_table;
  source.levels = gatherer.pyramids.mip_layers.data();
  source.row_sums = gatherer.pyramids.row_sum_layers.data();
  source.level_count = gatherer.pyramids.level_count;
  // Always false in the triangle modes, whatever the source.
  source.exact_table = box_gather_mode(gatherer.mode) && gather::exact_sum_table(gatherer.source);
  return source;
}

}  // namespace

RGB32f gather_pixel(const Gatherer<Layer<RGB32f>, Implementation_Cpu>& gatherer, int64_t x,
                    int64_t y, Footprint_Scale& scale, const Blur_Coordinates* first_row,
                    const Blur_Coordinates* second_row) {
  if (gatherer.empty()) {
    return RGB32f{};
  }
  return gather::footprint_gather<RGB32f, gather::Refraction_Rules>(gather_source(gatherer), x, y,
                                                                    scale, first_row, second_row);
}

void gather_pixels(const Gatherer<Layer<RGB32f>, Implementation_Cpu>& gatherer, int64_t y,
                   int64_t x_begin, int64_t x_end, Footprint_Scale scale,
                   const Blur_Coordinates* first_row, const Blur_Coordinates* second_row,
                   RGB32f* out) {
  // An empty gatherer still writes zeros into all x_end - x_begin outputs, so callers never read
  // stale values.
  if (gatherer.empty()) {
    std::fill(out, out + (x_end - x_begin), RGB32f{});
    return;
  }
  const gather::Gather_Source<RGB32f> source = gather_source(gatherer);
#if BREL_AVX2_ROWS
  if (box_gather_mode(source.mode) && cpu_has_avx2()) {
    gather::box_footprints_avx2<RGB32f, gather::Refraction_Rules>(source, y, x_begin, x_end, scale,
                                                                  first_row, second_row, out);
    return;
  }
#endif
  // Each pixel gets its own copy of scale because footprint_gather can rescale it in place.
  // Reusing one copy would shrink the next footprint again: with a factor of 1/sqrt(2), the third
  // pixel would start from half the scale.
  for (int64_t x = x_begin; x < x_end; ++x) {
    Footprint_Scale fresh = scale;
    out[x - x_begin] = gather::footprint_gather<RGB32f, gather::Refraction_Rules>(
        source, x, y, fresh, first_row, second_row);
  }
}

template <class P>
typename gather::Gather_Pixel<P>::Result gather_environment_footprint(
    const Gatherer<Layer<P>, Implementation_Cpu>* gatherer, int64_t x, int64_t y,
    Footprint_Scale& scale, const Blur_Coordinates* first_row, const Blur_Coordinates* second_row) {
  // A null pointer is treated the same as an empty gatherer and yields a zero-initialised Result.
  if (gatherer == nullptr || gatherer->empty()) {
    return {};
  }
  return gather::footprint_gather<P, gather::Environment_Rules>(gather_source(*gatherer), x, y,
                                                                scale, first_row, second_row);
}

template <class P>
void gather_environment_footprints(const Gatherer<Layer<P>, Implementation_Cpu>* gatherer,
                                   int64_t y, int64_t x_begin, int64_t x_end, Footprint_Scale scale,
                                   const Blur_Coordinates* first_row,
                                   const Blur_Coordinates* second_row,
                                   typename gather::Gather_Pixel<P>::Result* out) {
  using Rules = gather::Environment_Rules;
  if (gatherer == nullptr || gatherer->empty()) {
    std::fill(out, out + (x_end - x_begin), typename gather::Gather_Pixel<P>::Result{});
    return;
  }
  const gather::Gather_Source<P> source = gather_source(*gatherer);
#if BREL_AVX2_ROWS
  // This test comes before the general box test, so gather_mode_low takes the four-box routine
  // even if box_gather_mode also accepts it.
  if (source.mode == gather_mode_low && cpu_has_avx2()) {
    gather::panoramic_four_box_footprints_avx2<P, Rules>(source, y, x_begin, x_end, scale,
                                                         first_row, second_row, out);
    return;
  }
  if (box_gather_mode(source.mode) && cpu_has_avx2()) {
    gather::panoramic_one_box_footprints_avx2<P, Rules>(source, y, x_begin, x_end, scale, first_row,
                                                        second_row, out);
    return;
  }
#endif
  // This fallback serves the triangle modes and builds or processors without AVX2, one fresh scale
  // copy per pixel as in gather_pixels.
  for (int64_t x = x_begin; x < x_end; ++x) {
    Footprint_Scale fresh = scale;
    out[x - x_begin] =
        gather::footprint_gather<P, Rules>(source, x, y, fresh, first_row, second_row);
  }
}

// These explicit instantiations cover RGB32f and every host pixel type, matching the extern
// declarations that other files compile against.
#define BREL_INSTANCES(P) template class Gatherer<Layer<P>, Implementation_Cpu>;
BREL_INSTANCES(RGB32f)
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES
#define BREL_INSTANCES(P)                                                                \
  template typename gather::Gather_Pixel<P>::Result gather_environment_footprint<P>(     \
      const Gatherer<Layer<P>, Implementation_Cpu>*, int64_t, int64_t, Footprint_Scale&, \
      const Blur_Coordinates*, const Blur_Coordinates*);
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

#define BREL_GATHER_ENVIRONMENT_FOOTPRINTS(P)                                                      \
  template void gather_environment_footprints<P>(const Gatherer<Layer<P>, Implementation_Cpu>*,    \
                                                 int64_t, int64_t, int64_t, Footprint_Scale,       \
                                                 const Blur_Coordinates*, const Blur_Coordinates*, \
                                                 typename gather::Gather_Pixel<P>::Result*);
BREL_FOR_EACH_HOST_PIXEL(BREL_GATHER_ENVIRONMENT_FOOTPRINTS)
#undef BREL_GATHER_ENVIRONMENT_FOOTPRINTS

}  // namespace brel
