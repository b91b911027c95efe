#include "param_setting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "options.h"
#include "plugin_driver.h"
#include "simulated_host.h"

namespace {

using brel::sim::Host_Identity;
using brel::sim::Plugin_Driver;
using brel::sim::Simulated_Host;

// The effect's own parameters, as the renderer sees them.
class Param_Setting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(driver_.global_setup(), PF_Err_NONE);
    ASSERT_EQ(driver_.params_setup(), PF_Err_NONE);
  }
  brel::sim::Parameter_Store& store() { return host_.parameters(); }

  Simulated_Host host_{Host_Identity::after_effects()};
  Plugin_Driver driver_{host_, LUMBRIX_PLUGIN_PATH};
};

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const lumbrix::Usage_Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(Param_Setting, EveryListedLabelNamesItsParameter) {
  // Each quoted label --list-params prints, typed back as it stands, in capitals, or with
  // blanks around it, finds the parameter it was printed for.
  std::istringstream listing(lumbrix::describe_parameters(store()));
  int32_t checked = 0;
  for (std::string line; std::getline(listing, line);) {
    const size_t open = line.find('"');
    const std::string label = line.substr(open + 1, line.find('"', open + 1) - open - 1);
    const int32_t slot = std::stoi(line.substr(5));
    if (label.empty() || label.back() == '/') {
      continue;  // group ends have no name
    }
    for (const std::string& typed :
         {label, "\"" + label + "\"", "  " + lumbrix::lower_case(label) + " "}) {
      int32_t found = -1;
      const std::string error = message_of([&] { found = lumbrix::find_slot(store(), typed); });
      EXPECT_EQ(found, slot) << typed << ": " << error;
    }
    ++checked;
  }
  EXPECT_GT(checked, 80);
}

TEST_F(Param_Setting, ValuesAreReadLikeTheNames) {
  const int32_t mode = lumbrix::find_slot(store(), "render mode");
  lumbrix::apply_setting(store(), "RENDER MODE", "  Surface Color ", 96, 54);
  EXPECT_EQ(store().at(mode).value.pd.value, 8);  // the host counts items from 1

  const int32_t shadows = lumbrix::find_slot(store(), "direct light/shadows");
  lumbrix::apply_setting(store(), "direct light/shadows", "Off", 96, 54);
  EXPECT_EQ(store().at(shadows).value.bd.value, 0);

  // A point in percent of the frame, or in pixels; the two may mix.
  const int32_t position = lumbrix::find_slot(store(), "point light/position");
  lumbrix::apply_setting(store(), "point light/position", "25%, 50%", 96, 54);
  EXPECT_DOUBLE_EQ(store().at(position).point_x, 24.0);
  EXPECT_DOUBLE_EQ(store().at(position).point_y, 27.0);
  lumbrix::apply_setting(store(), "point light/position", "10,12.5%", 96, 54);
  EXPECT_DOUBLE_EQ(store().at(position).point_x, 10.0);
  EXPECT_DOUBLE_EQ(store().at(position).point_y, 6.75);

  EXPECT_EQ(
      message_of([&] { lumbrix::apply_setting(store(), "point light/position", "50%", 96, 54); }),
      "\"_POINT LIGHT_/position\" takes X,Y in pixels or percent, not '50%'");
}

TEST_F(Param_Setting, AmbiguityAndMisspellingsNameTheCandidates) {
  EXPECT_EQ(message_of([&] { lumbrix::find_slot(store(), "light intensit"); }),
            "no parameter is named \"light intensit\"; did you mean \"light intensity\"?");
  // Several close names are offered nearest first.
  EXPECT_EQ(message_of([&] { lumbrix::find_slot(store(), "direct light/shadow"); }),
            "no parameter is named \"direct light/shadow\"; did you mean "
            "\"_DIRECT LIGHT_/shadows\"?");
  const std::string ambiguous = message_of([&] { lumbrix::find_slot(store(), "Shadows"); });
  EXPECT_NE(ambiguous.find("is ambiguous; choose one of: \"_DIRECT LIGHT_/shadows\" (slot 11) "
                           "\"_POINT LIGHT_/shadows\" (slot 22)"),
            std::string::npos)
      << ambiguous;
  EXPECT_EQ(message_of([&] { lumbrix::find_slot(store(), "slot: x"); }),
            "'slot: x' needs a whole number after slot:");
}

TEST_F(Param_Setting, EveryPrintedLimitIsAcceptedAsPrinted) {
  // Each range --list-params prints, typed back, is inside it: float sliders keep their limits
  // as floats, and 1e11 is not the float nearest to it.
  std::istringstream listing(lumbrix::describe_parameters(store()));
  int32_t checked = 0;
  for (std::string line; std::getline(listing, line);) {
    const size_t range = line.find("  range ");
    if (range == std::string::npos) {
      continue;
    }
    const std::string slot = "slot:" + std::to_string(std::stoi(line.substr(5)));
    std::istringstream limits(line.substr(range + 8));
    std::string min, dots, max;
    limits >> min >> dots >> max;
    for (const std::string& limit : {min, max}) {
      EXPECT_EQ(message_of([&] { lumbrix::apply_setting(store(), slot, limit, 96, 54); }), "")
          << line;
    }
    ++checked;
  }
  EXPECT_GE(checked, 40);

  // A value that rounds to the limit in the host's precision is the limit.
  const int32_t threshold = lumbrix::find_slot(store(), "pre blur threshold");
  lumbrix::apply_setting(store(), "pre blur threshold", "1e11", 96, 54);
  EXPECT_EQ(store().at(threshold).value.fs_d.value, double{1e11f});
  lumbrix::apply_setting(store(), "color mix", "1.00000005", 96, 54);
  EXPECT_EQ(store().at(lumbrix::find_slot(store(), "color mix")).value.fs_d.value, 1.0);
}

TEST_F(Param_Setting, ValuesBeyondALimitAreToldApartFromIt) {
  struct Case {
    std::string key;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      // The next float above 1.
      {"color mix", "1.0000001", "takes values from 0 to 1, not 1.0000001"},
      {"depth gain", "-1.0000001", "takes values from -1 to 1, not -1.0000001"},
      {"pre blur threshold", "1.0000001e11", "takes values from 0 to 1e+11, not 100000010000"},
      {"color mix", "1e39", "takes values from 0 to 1, not 1e+39"},  // beyond any float
      {"direct light/shadow softness", "100000001",
       "takes values from 0 to 100000000, not 100000001"},
  };
  for (const Case& c : cases) {
    const std::string message =
        message_of([&] { lumbrix::apply_setting(store(), c.key, c.value, 96, 54); });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.value << ": " << message;
  }
}

// Angles are kept in steps of 1/65536 degree: a limit between steps is printed as the host
// holds it, and values are compared after rounding to the host's step.
TEST(Param_Setting_Angle, LimitsAreComparedInTheHostsSteps) {
  brel::sim::Parameter_Store store;
  PF_ParamDef angle{};
  angle.param_type = PF_Param_ANGLE;
  std::strcpy(angle.name, "tilt");
  angle.u.ad.valid_min = 6554;  // 0.1 degree, rounded to a step
  angle.u.ad.valid_max = 90 << 16;
  const int32_t slot = store.add(angle, 1);

  for (const char* accepted : {"0.100006103515625", "0.1", "90"}) {
    EXPECT_EQ(message_of([&] { lumbrix::apply_setting(store, "tilt", accepted, 96, 54); }), "")
        << accepted;
  }
  EXPECT_EQ(store.at(slot).value.ad.value, 90 << 16);
  EXPECT_EQ(message_of([&] { lumbrix::apply_setting(store, "tilt", "0.09999", 96, 54); }),
            "\"tilt\" takes values from 0.100006103515625 to 90, not 0.09999");
  EXPECT_EQ(message_of([&] { lumbrix::apply_setting(store, "tilt", "90.00001", 96, 54); }),
            "\"tilt\" takes values from 0.100006103515625 to 90, not 90.00001");
  EXPECT_EQ(message_of([&] { lumbrix::apply_setting(store, "tilt", "1e300", 96, 54); }),
            "\"tilt\" takes values from -32767 to 32767, not 1e+300");
}

}  // namespace
