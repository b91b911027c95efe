/*
 * Out-of-line makers of working layers: two pick a pixel type for make_layer_memory, and one sizes
 * two-dimensional memory for the arrays of landing points.
 */
#include "base/layer_holder.h"

namespace brel {

Layer_Holder make_temporary_float_layer(const Render_Context& context, int64_t width,
                                        int64_t height, uint8_t flag, int64_t origin_x,
                                        int64_t origin_y, float pixel_aspect_ratio, float scale_x,
                                        float scale_y) {
  // Rows come out as width × 4 bytes, so a 1920-wide layer has 7680-byte rows.
  return make_layer_memory<float>(context, width, height, flag, origin_x, origin_y,
                                  pixel_aspect_ratio, scale_x, scale_y);
}

Layer_Holder make_rgb32f_layer(const Render_Context& context, int64_t width, int64_t height,
                               uint8_t flag, int64_t origin_x, int64_t origin_y,
                               float pixel_aspect_ratio, float scale_x, float scale_y) {
  return make_layer_memory<RGB32f>(context, width, height, flag, origin_x, origin_y,
                                   pixel_aspect_ratio, scale_x, scale_y);
}

std::shared_ptr<Mapped_Memory_2d> make_blur_coordinates_array(const Render_Context& context,
                                                              int64_t width, int64_t height) {
  // Each row holds width × 12-byte Blur_Coordinates (1920 wide gives 23040 bytes). The byte count
  // goes through size_in_bytes, as make_layer_memory's does, so a row too large for 64 bits fails
  // before the context is asked.
  return context.allocate_memory_2d(
      size_in_bytes(width, static_cast<int64_t>(sizeof(Blur_Coordinates))), height);
}

}  // namespace brel
