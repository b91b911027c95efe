#include "base/layer_holder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "support/standalone_render.h"

namespace {

// Memory is asked for as width times the pixel size; a view's width comes from the memory's
// width, not from the padded row bytes.
TEST(Layer_Holder, AllocatorsAskForWidthTimesPixelSizeAndViewsKeepTheGeometry) {
  brel::test::Standalone_Render render(1);
  const brel::Layer_Holder floats =
      brel::make_temporary_float_layer(render.context, 5, 3, 2, -7, 11, 0.5f, 0.25f, 0.75f);
  EXPECT_EQ(floats.memory->width(), 20);
  EXPECT_EQ(floats.origin_x, -7);

  const brel::Layer_Holder holder =
      brel::make_rgb32f_layer(render.context, 5, 2, 1, 3, 4, 2.0f, 0.5f, 0.5f);
  EXPECT_EQ(holder.memory->width(), 60);
  const auto colour = brel::layer_view<brel::RGB32f>(holder);
  EXPECT_EQ(colour.width, 5);
  EXPECT_EQ(brel::layer_view<float>(holder).width, 15);
  EXPECT_EQ(colour.row_bytes, 64);  // 60 bytes padded to a multiple of 64
  EXPECT_EQ(reinterpret_cast<void*>(colour.pixels), holder.memory->device_data());
  EXPECT_EQ(colour.pixel_aspect_ratio, 2.0f);
  EXPECT_EQ(colour.flag, 1);

  const auto coordinates = brel::make_blur_coordinates_array(render.context, 5, 4);
  EXPECT_EQ(coordinates->width(), 60);
  const auto array = brel::array_2d_view<brel::Blur_Coordinates>(*coordinates);
  EXPECT_EQ(array.width, 5);
  EXPECT_EQ(array.row_bytes, 64);

  EXPECT_THROW(brel::make_temporary_float_layer(render.context, -1, 4, 0, 0, 0, 1.0f, 1.0f, 1.0f),
               brel::Exception_Assert);
  brel::Render_Context without_memory = render.context;
  without_memory.allocate_memory_2d = nullptr;
  EXPECT_THROW(brel::make_rgb32f_layer(without_memory, 2, 2, 0, 0, 0, 1.0f, 1.0f, 1.0f),
               std::bad_function_call);
}

// A width whose bytes do not fit in 64 bits would wrap to a size that is negative or small:
// each allocator refuses it as out of memory before the render context is asked. The widest
// that fits is passed on whole.
TEST(Layer_Holder, AWidthWhoseBytesOverflowIsOutOfMemoryBeforeTheContextIsAsked) {
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  brel::test::Standalone_Render render(1);
  std::vector<std::pair<int64_t, int64_t>> asked;
  brel::Render_Context context = render.context;
  context.allocate_memory_2d = [&asked](int64_t width,
                                        int64_t height) -> std::shared_ptr<brel::Mapped_Memory_2d> {
    asked.emplace_back(width, height);
    throw std::bad_alloc();  // no memory of that size
  };
  const struct {
    int64_t pixel_size;
    std::function<void(int64_t)> allocate;
  } allocators[] = {
      {4,
       [&context](int64_t width) {
         brel::make_temporary_float_layer(context, width, 3, 0, 0, 0, 1.0f, 1.0f, 1.0f);
       }},
      {12,
       [&context](int64_t width) {
         brel::make_rgb32f_layer(context, width, 3, 0, 0, 0, 1.0f, 1.0f, 1.0f);
       }},
      {12, [&context](int64_t width) { brel::make_blur_coordinates_array(context, width, 3); }},
  };
  for (const auto& [pixel_size, allocate] : allocators) {
    const int64_t widest = most / pixel_size;
    asked.clear();
    EXPECT_THROW(allocate(widest), std::bad_alloc);
    ASSERT_EQ(asked.size(), 1u) << pixel_size;
    EXPECT_EQ(asked[0], std::make_pair(widest * pixel_size, int64_t{3}));
    asked.clear();
    EXPECT_THROW(allocate(widest + 1), std::bad_alloc);
    EXPECT_THROW(allocate(most), std::bad_alloc);
    EXPECT_TRUE(asked.empty()) << pixel_size;
  }
}

}  // namespace
