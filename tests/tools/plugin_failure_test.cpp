/*
 * Checks how a plug-in's failing answer is worded: an out-of-memory answer, forced by making the
 * simulated host's new-handle call fail during a smart render, is told in words beside its code,
 * while other codes and an escaped exception are told plainly.
 */
#include "plugin_failure.h"

#include <gtest/gtest.h>

#include "plugin_driver.h"
#include "simulated_host.h"

namespace {

using brel::sim::Host_Identity;
using brel::sim::Plugin_Driver;
using brel::sim::Simulated_Host;

// The plug-in's own answer when the host's memory runs out, told in words; other answers by
// their code.
TEST(Plugin_Failure, ALackOfMemoryIsToldInWordsBesideTheCode) {
  Simulated_Host host(Host_Identity::after_effects());
  Plugin_Driver driver(host, LUMBRIX_PLUGIN_PATH);
  // Both set-up calls must succeed first, so any error seen later comes from the render alone.
  ASSERT_EQ(driver.global_setup(), PF_Err_NONE);
  ASSERT_EQ(driver.params_setup(), PF_Err_NONE);
  driver.set_frame(8, 8, PF_PixelFormat_ARGB128);
  host.inject(brel::sim::fn::suite_new_handle, 1, 1, -1);
  const PF_Err err = driver.smart_render();
  EXPECT_EQ(lumbrix::plugin_failure(err, "the smart render"),
            "the plug-in ran out of memory during the smart render: it answered "
            "PF_Err_OUT_OF_MEMORY (4)");

  // Codes other than out of memory get their name and number only.
  EXPECT_EQ(lumbrix::plugin_failure(PF_Interrupt_CANCEL, "the render"),
            "the plug-in answered the render with PF_Interrupt_CANCEL (517)");
  EXPECT_EQ(lumbrix::plugin_failure(Plugin_Driver::escaped, "global set-up"),
            "the plug-in answered global set-up with an exception that escaped it");
}

}  // namespace
