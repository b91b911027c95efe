#include "effect/layer_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/memory_pool_2d.h"
#include "demo_scene.h"
#include "param_setting.h"
#include "render_memory.h"
#include "support/effect_render.h"
#include "util/memory_2d.h"

namespace {

using brel::ARGB32f;
using brel::Mapped_Memory_2d;
using brel::test::Host_Layer;

// The blocks a render context takes from below its pool, while they live: what the host holds.
struct Held_Blocks {
  std::mutex mutex;
  int64_t held = 0;
  int64_t peak = 0;
};

class Counted_Block final : public brel::Memory_2d_Cpu {
 public:
  Counted_Block(std::shared_ptr<Mapped_Memory_2d> block, std::shared_ptr<Held_Blocks> books)
      : block_(std::move(block)), books_(std::move(books)) {
    const std::lock_guard lock(books_->mutex);
    books_->held += bytes();
    books_->peak = std::max(books_->peak, books_->held);
  }
  ~Counted_Block() override {
    const std::lock_guard lock(books_->mutex);
    books_->held -= bytes();
  }
  Counted_Block(const Counted_Block&) = delete;
  Counted_Block& operator=(const Counted_Block&) = delete;

  uint8_t* data() override { return block_->cpu_data(); }
  int64_t width() const override { return block_->width(); }
  int64_t height() const override { return block_->height(); }
  int64_t pitch() const override { return block_->cpu_pitch(); }

 private:
  int64_t bytes() const { return block_->cpu_pitch() * block_->height(); }

  std::shared_ptr<Mapped_Memory_2d> block_;
  std::shared_ptr<Held_Blocks> books_;
};

// A float frame of the demo scene with its surface, environment and background textures,
// rendered as the plug-in renders inside a host: through a pool over counted blocks.
struct Demo_Frame {
  Demo_Frame(int64_t width, int64_t height, int64_t threads)
      : render(threads),
        depth(render.context, width, height),
        output(render.context, width, height),
        surface(render.context, width, height),
        environment(render.context, width, height),
        background(render.context, width, height) {
    fill(depth, lumbrix::Demo_Layer::depth_pass);
    fill(surface, lumbrix::Demo_Layer::surface);
    fill(environment, lumbrix::Demo_Layer::environment);
    fill(background, lumbrix::Demo_Layer::background);
  }

  static void fill(const Host_Layer<ARGB32f>& layer, lumbrix::Demo_Layer which) {
    std::vector<float> row(static_cast<size_t>(layer.view.width) * 4);
    for (int64_t y = 0; y < layer.view.height; ++y) {
      lumbrix::demo_row(which, layer.view.width, layer.view.height, y, row.data());
      for (int64_t x = 0; x < layer.view.width; ++x) {
        const float* p = row.data() + x * 4;
        layer.set(x, y, p[0], p[1], p[2], p[3]);
      }
    }
  }

  // The most the render's blocks held at once.
  int64_t render_peak() {
    brel::Render_Context context = render.context;
    auto books = std::make_shared<Held_Blocks>();
    context.allocate_memory_2d = [below = context.allocate_memory_2d, books](int64_t w, int64_t h) {
      auto block = std::make_shared<Counted_Block>(below(w, h), books);
      return std::make_shared<Mapped_Memory_2d>(block, block);
    };
    brel::pool_memory_2d(context);
    brel::Layer_Map layers;
    layers["surface_color_texture"] = brel::test::typeless_of(surface);
    layers["environmental_layer"] = brel::test::typeless_of(environment);
    layers["background"] = brel::test::typeless_of(background);
    const brel::Layer_Typeless in = brel::test::typeless_of(depth);
    effect.command(false).render({}, context, in, brel::test::typeless_of(output), layers,
                                 in.pixel_description);
    return books->peak;
  }

  // The plan for the store's settings, as the renderer reads them.
  brel::plan::Render_Inputs plan_inputs(int64_t threads) {
    lumbrix::Render_Shape shape;
    shape.width = depth.view.width;
    shape.height = depth.view.height;
    shape.threads = threads;
    const auto& store = effect.store();
    std::vector<int32_t> slots;
    lumbrix::Render_Shape::Image texture;
    texture.width = shape.width;
    texture.height = shape.height;
    for (const char* name : {"surface color texture", "environmental layer", "background"}) {
      shape.textures.push_back(texture);
      slots.push_back(lumbrix::find_slot(store, name));
    }
    return lumbrix::plan_inputs(store, shape, slots);
  }

  brel::test::Effect_Plugin_Host effect;
  brel::test::Standalone_Render render;
  Host_Layer<ARGB32f> depth;
  Host_Layer<ARGB32f> output;
  Host_Layer<ARGB32f> surface;
  Host_Layer<ARGB32f> environment;
  Host_Layer<ARGB32f> background;
};

// The plan's peak is the render's on one thread, where the stages' sizes do not hang on a
// light's geometry. Where they do, the plan takes the most they can be: the direct light's
// sheared layers show in the modes that end with the shadows; on more threads the point
// light's tiles of sums (a frame's worth on each of three threads here, where a real tile
// reaches 160 pixels from the light at most), also through the later blocks they serve.
TEST(Layer_Plan, HoldsTheRendersPeakOfWorkingMemoryForEverySetting) {
  struct Case {
    std::vector<std::string> settings;  // beside the demo's
    double most_over[2];                // the plan's peak over the render's, at most, on 1 and 3
  };
  const Case cases[] = {
      {{}, {1.0, 1.15}},
      {{"render mode=depthmap"}, {1.0, 1.0}},
      {{"render mode=surface color"}, {1.0, 1.0}},
      {{"render mode=normalmap"}, {1.0, 1.0}},
      {{"render mode=shadow only", "translucency=0.5"}, {1.25, 1.75}},
      {{"render mode=caustix only"}, {1.0, 1.15}},
      {{"render mode=refraction only"}, {1.0, 1.0}},
      {{"render mode=highlights only"}, {1.0, 1.0}},
      {{"gamma correction=1.5"}, {1.0, 1.1}},
      {{"bias reflection brightness=0.3", "environent antialias=smooth"}, {1.0, 1.1}},
      {{"override all=smooth (3x)", "occlusion amount=0.5", "quick mode=off"}, {1.0, 1.15}},
      {{"gamma correction=1.5", "bias reflection brightness=0.3", "occlusion amount=0.5",
        "translucency=0.5", "override all=smooth (3x)", "point light/shadow softness=4",
        "direct light/shadow softness=3", "shading/shadow softness=2"},
       {1.0, 1.15}},
      {{"transparency=0", "caustix=0"}, {1.0, 1.0}},
      {{"refraction=1", "override all=low (1x)"}, {1.0, 1.15}},
  };
  const int64_t width = 320;
  const int64_t height = 180;
  for (const int64_t threads : {int64_t{1}, int64_t{3}}) {
    for (const Case& c : cases) {
      Demo_Frame frame(width, height, threads);
      for (const auto& [key, value] : lumbrix::demo_settings()) {
        lumbrix::apply_setting(frame.effect.store(), key, value, width, height);
      }
      std::string name;
      for (const std::string& setting : c.settings) {
        const size_t equals = setting.find('=');
        lumbrix::apply_setting(frame.effect.store(), setting.substr(0, equals),
                               setting.substr(equals + 1), width, height);
        name += setting + "; ";
      }
      const int64_t real = frame.render_peak();
      const int64_t planned = brel::plan::working_peak(frame.plan_inputs(threads)).pool;
      SCOPED_TRACE(name + std::to_string(threads) + " threads");
      EXPECT_GE(planned, real);
      EXPECT_LE(static_cast<double>(planned),
                c.most_over[threads == 1 ? 0 : 1] * static_cast<double>(real));
    }
  }
}

}  // namespace
