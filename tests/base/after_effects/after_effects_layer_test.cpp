/*
 * Tests how host layers and depth channels are checked out through a simulated After Effects host.
 * `checkout_layer` turns the host's world into a shared layer description that is checked back in
 * when its last holder goes, and turns host error codes into exceptions. The `Host` fixture
 * registers one layer parameter and a downsample, and most tests end by asking the host's
 * `imbalance()` whether every checkout was matched by a check-in. The channel test only covers the
 * assertions that run before any suite is acquired.
 */
#include "base/after_effects/after_effects_layer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/after_effects/helper/ae_exception.h"
#include "base/after_effects/helper/ae_helper.h"
#include "base/exception.h"
#include "base/log.h"
#include "simulated_host.h"

namespace {

using brel::Channel;
using brel::Exception_Abort;
using brel::Exception_After_Effects;
using brel::Exception_Assert;
using brel::ae::checkout_channel;
using brel::ae::checkout_layer;
using brel::sim::Host_Identity;
using brel::sim::Simulated_Host;
using brel::sim::Slot;
using brel::sim::World;
namespace fn = brel::sim::fn;

// A host whose effect registered one layer parameter (host index 1).
struct Host : Simulated_Host {
  // The tests pair this parameter's `Slot{0}` in the store with host index 1 in `checkout_layer`.
  explicit Host(Host_Identity identity = Host_Identity::after_effects())
      : Simulated_Host(identity) {
    PF_ParamDef definition{};
    definition.param_type = PF_Param_LAYER;
    definition.uu.id = 7;
    std::strcpy(definition.name, "texture layer");
    parameters().add(definition, -1);
    // A downsample of 1/2 across and 1/4 down, which the layer reports as `scale_x` 0.5 and
    // `scale_y` 0.25.
    set_downsample(1, 2, 1, 4);
  }
};

TEST(Checkout_Layer, DescribesTheWorldAndChecksItBackInWhenReleased) {
  Host host;
  World world(30, 20, PF_PixelFormat_ARGB64, 8);
  world.get()->origin_x = -3;
  world.get()->origin_y = 5;
  world.get()->pix_aspect_ratio = {3, 2};
  host.parameters().set_layer(Slot{0}, world.get());
  {
    auto layer = checkout_layer(host.in_data(), 1);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->origin_x, -3);
    EXPECT_EQ(layer->origin_y, 5);
    EXPECT_EQ(layer->scale_x, 0.5f);
    EXPECT_EQ(layer->scale_y, 0.25f);
    // The world's aspect ratio of 3/2 gives 1.5.
    EXPECT_EQ(layer->pixel_aspect, 1.5f);
    EXPECT_EQ(layer->row_bytes, world.get()->rowbytes);
    // ARGB64 holds 16 bits per channel, so the description is the 16-bit one.
    EXPECT_EQ(layer->pixel_description, brel::pixel_description_argb(16));
    // The checkout is shared: dropping one holder while a copy lives must not check the layer in.
    auto second_holder = layer;
    layer.reset();
    EXPECT_NE(host.imbalance(), "") << "still checked out while a holder lives";
  }
  // The copy went out of scope with the block, which is when the check-in happens.
  EXPECT_EQ(host.imbalance(), "");
  // Two holders still mean a single host checkout.
  ASSERT_EQ(host.checkout_calls().size(), 1u);
  EXPECT_EQ(host.checkout_calls()[0].index, 1);
}

TEST(Checkout_Layer, HostsOlderThan12_5AreRefusedBeforeAnyCall) {
  Host host(Host_Identity::after_effects(12, 4));
  try {
    // Version 12.4 fails the version assertion before the host is asked for anything.
    checkout_layer(host.in_data(), 1);
    FAIL() << "no exception";
  } catch (const Exception_Assert& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "this version of the After Effects api is to old and not supported"),
              std::string::npos);
  }
  EXPECT_EQ(host.calls(fn::checkout_param), 0);
  Host newer(Host_Identity::after_effects(12, 5));
  // From 12.5 on, a slot with no world set yields a null layer, not a throw.
  EXPECT_EQ(checkout_layer(newer.in_data(), 1), nullptr);
}

// Host errors become exceptions; a refused check-in happens in a deleter, so it is a warning,
// never a throw.
TEST(Checkout_Layer, HostErrorsBecomeExceptionsAndARefusedCheckInIsOnlyAWarning) {
  Host host;
  // The third argument picks which call answers the code: the first checkout answers a cancel,
  // which becomes an abort.
  host.inject(fn::checkout_param, PF_Interrupt_CANCEL, 1);
  EXPECT_THROW(checkout_layer(host.in_data(), 1), Exception_Abort);
  // The second checkout answers an index error, which keeps the host's code in the exception.
  host.inject(fn::checkout_param, PF_Err_INVALID_INDEX, 2);
  try {
    checkout_layer(host.in_data(), 1);
    FAIL() << "no exception";
  } catch (const Exception_After_Effects& e) {
    EXPECT_EQ(e.code(), PF_Err_INVALID_INDEX);
  }
  // A refused checkout leaves nothing to check in.
  EXPECT_EQ(host.imbalance(), "");
  World world(4, 4, PF_PixelFormat_ARGB32, 4);
  host.parameters().set_layer(Slot{0}, world.get());
  auto layer = checkout_layer(host.in_data(), 1);
  // Only the next check-in fails.
  host.inject(fn::checkin_param, PF_Err_BAD_CALLBACK_PARAM, host.calls(fn::checkin_param) + 1);
  const int64_t checkins = host.calls(fn::checkin_param);
  // The check-in is still attempted once, and its failure does not leave the deleter.
  EXPECT_NO_THROW(layer.reset());
  EXPECT_EQ(host.calls(fn::checkin_param), checkins + 1);
}

// The layer is checked in even when its pixel format turns out unsupported.
TEST(Checkout_Layer, AnUnsupportedFormatFailsAfterTheLayerIsOwned) {
  Host host;
  World world(4, 4, PrPixelFormat_BGRA_4444_8u, 4);  // not an After Effects format
  host.parameters().set_layer(Slot{0}, world.get());
  // The format check throws only after the layer is owned, so the check-in below still balances.
  EXPECT_THROW(checkout_layer(host.in_data(), 1), Exception_Assert);
  EXPECT_EQ(host.imbalance(), "");
}

// Only depth channels of float or double data are served; anything else fails before a suite
// is asked for, with the report that names the check.
TEST(Checkout_Channel, OnlyDepthChannelsOfFloatOrDoubleAreServed) {
  Host host;
  // Returns the first line of the newest log message when the action fails an assertion, or "no
  // assertion" when it does not throw.
  const auto report = [](auto action) {
    try {
      action();
    } catch (const Exception_Assert&) {
      const auto messages = brel::global_log().recent_messages();
      return messages.empty() ? std::string()
                              : messages.back().substr(0, messages.back().find('\n'));
    }
    return std::string("no assertion");
  };
  const std::string head = "-**###  ERROR  ###**-: -**### ASSERTION FAILED ###** (";
  EXPECT_EQ(report([&] {
              // A category cast from an integer, which is not Depth.
              checkout_channel(host.in_data(), 1, static_cast<Channel::Category>(1),
                               Channel::Type::Float);
            }),
            head + "c == Channel::Category::Depth) in base/after_effects/after_effects_channel " +
                "line 16. not implemented");
  EXPECT_EQ(report([&] {
              checkout_channel(host.in_data(), 1, Channel::Category::Depth,
                               static_cast<Channel::Type>(2));
            }),
            head + "t == Channel::Type::Double || t == Channel::Type::Float) in " +
                "base/after_effects/after_effects_channel line 32.  not implemented");
  // Both checks fail before the channel suite is acquired.
  EXPECT_EQ(host.acquires("PF AE Channel Suite", 1), 0);
}

}  // namespace
