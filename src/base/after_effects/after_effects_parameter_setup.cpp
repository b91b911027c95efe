/*
 * Registers the effect's parameter list with the host during setup. Each entry is matched by
 * dynamic_cast against the known kinds in a fixed order and filled into a zeroed host definition
 * from its description. It is then handed to the host's add_param, so registration order fixes the
 * host indexes. An Rgba and a custom control each take two host indexes, and a layer without a
 * host id registers nothing yet still counts one. The counts add up to num_params, and any refused
 * registration throws.
 */
#include "base/after_effects/after_effects_parameter_setup.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/after_effects/after_effects_fixed.h"
#include "base/after_effects/helper/ae_arb.h"
#include "base/after_effects/helper/ae_exception.h"
#include "base/exception.h"

namespace brel {

namespace {

// A cancel from the host becomes Exception_Abort, so setup stops as an abort rather than as an
// error; any other non-zero result throws with the host's code and the given position.
void check_registration(PF_Err result, Report_Position at) {
  if (result == PF_Interrupt_CANCEL) {
    throw Exception_Abort();
  }
  if (result != PF_Err_NONE) {
    throw Exception_After_Effects("After Effects api Error (PF_Err)", result, at);
  }
}

// A refused registration reports the position of the kind being registered.
void add_param(PF_InData* in_data, PF_ParamDef& def, Report_Position at) {
  // Index -1 lets the host place the definition after those already added, so the order of calls
  // gives each parameter its host index.
  check_registration(in_data->inter.add_param(in_data->effect_ref, -1, &def), at);
}

// At most 31 characters reach the host; the rest of the field stays zero.
void set_name(PF_ParamDef& def, const std::string& name) {
  // For a 40-character name and a 32-byte field, length is 31; the memset zeroes all 32 bytes
  // first, so the copy always leaves a terminating zero.
  const size_t length = std::min(name.size(), sizeof def.name - 1);
  std::memset(def.name, 0, sizeof def.name);
  std::memcpy(def.name, name.data(), length);
}

A_long low_32_bits(int64_t id) {
  // Going through uint32_t keeps the low 32 bits with a defined wrap: an id of 2^32 + 5 becomes 5.
  return static_cast<A_long>(static_cast<uint32_t>(id));
}

// Custom controls and their companions carry 16-bit ids.
A_short low_16_bits(int64_t id) {
  // An id of 65541 (2^16 + 5) becomes 5.
  return static_cast<A_short>(static_cast<uint16_t>(id));
}

// The fields every kind (but a button) takes from the common description.
void set_common(PF_ParamDef& def, const Parameter_Description& d, PF_ParamType type) {
  def.param_type = type;
  def.uu.id = low_32_bits(d.disc_id);
  set_name(def, d.name);
  if (!d.animatable) {
    def.flags |= PF_ParamFlag_CANNOT_TIME_VARY;
  }
  if (d.supervised) {
    def.flags |= PF_ParamFlag_SUPERVISE;
  }
  // An interface-only control is never keyframed, even when its description says it is animatable.
  if (d.ui_only) {
    def.flags |= PF_ParamFlag_CANNOT_TIME_VARY;
    def.ui_flags |= PF_PUI_STD_CONTROL_ONLY;
  }
  if (d.start_collapsed) {
    def.flags |= PF_ParamFlag_COLLAPSE_TWIRLY;
  }
  if (!d.enabled) {
    def.ui_flags |= PF_PUI_DISABLED;
  }
  if (!d.visible) {
    // A hidden control sets both flags, so it is missing from the interface entirely, not just
    // drawn empty.
    def.ui_flags |= PF_PUI_INVISIBLE | PF_PUI_NO_ECW_UI;
  }
}

void set_color(PF_ParamDef& def, double red, double green, double blue) {
  PF_Pixel& value = def.u.cd.value;
  // The host colour is opaque bytes: a channel of 1.0 gives 255.0 before to_color_byte turns it
  // into a byte. The default is the same pixel.
  value.alpha = 255;
  value.red = to_color_byte(red * 255.0);
  value.green = to_color_byte(green * 255.0);
  value.blue = to_color_byte(blue * 255.0);
  def.u.cd.dephault = value;
}

// Whole percent of the layer size as 16.16 fixed point.
PF_Fixed percent_fixed(double fraction) {
  constexpr int32_t largest = INT16_MAX;
  constexpr int32_t smallest = INT16_MIN;
  // Clamping to the 16-bit range keeps the shift within 32 bits: a fraction of 0.5 gives 50, then
  // 50 << 16 = 3276800; -0.01 gives -1, then 0xFFFF0000, which is -1.0 in 16.16.
  int32_t percent = to_int32_saturated(fraction * 100.0);
  percent = percent > largest ? largest : (percent < smallest ? smallest : percent);
  return static_cast<PF_Fixed>(static_cast<uint32_t>(percent) << 16);
}

// Returns the host parameters the entry takes, or 0 for an entry of no known kind.
int32_t register_parameter(PF_InData* in_data, const Parameter* p) {
  // Zero-initialised, so every flag and field a kind does not set reaches the host as 0.
  PF_ParamDef def{};
  if (auto* group = dynamic_cast<const Group_Parameter*>(p)) {
    set_common(def, group->kind_description(), PF_Param_GROUP_START);
    add_param(in_data, def, report::register_group);
    return 1;
  }
  if (auto* end = dynamic_cast<const Group_End_Parameter*>(p)) {
    set_common(def, end->kind_description(), PF_Param_GROUP_END);
    // The end marker is sent with an empty name, although set_common copied the description's.
    std::memset(def.name, 0, sizeof def.name);
    add_param(in_data, def, report::register_group_end);
    return 1;
  }
  if (auto* rgb = dynamic_cast<const Rgb_Parameter*>(p)) {
    const auto& d = rgb->kind_description();
    set_common(def, d, PF_Param_COLOR);
    set_color(def, d.red, d.green, d.blue);
    add_param(in_data, def, report::register_rgb);
    return 1;
  }
  if (auto* rgba = dynamic_cast<const Rgba_Parameter*>(p)) {
    const auto& description = rgba->kind_description();
    // Checked before anything is added, so a missing alpha id fails with no half-registered
    // colour.
    BREL_ASSERT_AT(description.disc_id_alpha > 0, report::register_rgba_alpha_id);
    set_common(def, description, PF_Param_COLOR);
    set_color(def, description.red, description.green, description.blue);
    add_param(in_data, def, report::register_rgba);
    // The alpha slider reuses the colour's definition, flags included.
    def.param_type = PF_Param_FLOAT_SLIDER;
    set_name(def, description.name + " (alpha)");
    PF_FloatSliderDef& slider = def.u.fs_d;
    slider.value = rgba_alpha_default;
    slider.valid_min = static_cast<float>(rgba_alpha_valid_min);
    slider.valid_max = static_cast<float>(rgba_alpha_valid_max);
    slider.slider_min = static_cast<float>(rgba_alpha_valid_min);
    slider.slider_max = static_cast<float>(rgba_alpha_valid_max);
    slider.dephault = static_cast<float>(rgba_alpha_default);
    slider.precision = 2;
    slider.display_flags = 0;
    slider.curve_tolerance = 0.05f;
    // The slider takes its own id in place of the colour's, which the definition still carried.
    def.uu.id = low_32_bits(description.disc_id_alpha);
    add_param(in_data, def, report::register_rgba);
    // Two host indexes are taken, the colour first and the alpha slider right after it.
    return 2;
  }
  if (auto* slider = dynamic_cast<const Int_Parameter*>(p)) {
    const auto& d = slider->kind_description();
    set_common(def, d, PF_Param_SLIDER);
    def.u.sd.value = d.default_value;
    def.u.sd.dephault = d.default_value;
    def.u.sd.valid_min = d.valid_min;
    def.u.sd.valid_max = d.valid_max;
    def.u.sd.slider_min = d.slider_min;
    def.u.sd.slider_max = d.slider_max;
    add_param(in_data, def, report::register_int);
    return 1;
  }
  if (auto* slider = dynamic_cast<const Float_Parameter*>(p)) {
    const auto& d = slider->kind_description();
    set_common(def, d, PF_Param_FLOAT_SLIDER);
    // The value is the narrowed default widened back, so both fields agree exactly.
    const float dephault = static_cast<float>(d.default_value);
    PF_FloatSliderDef& fs = def.u.fs_d;
    fs.value = static_cast<double>(dephault);
    fs.dephault = dephault;
    fs.valid_min = static_cast<float>(d.valid_min);
    fs.valid_max = static_cast<float>(d.valid_max);
    fs.slider_min = static_cast<float>(d.slider_min);
    fs.slider_max = static_cast<float>(d.slider_max);
    fs.precision = static_cast<A_short>(d.precision);
    // Both switches may be on, and then both display flags reach the host together.
    fs.display_flags = static_cast<A_short>((d.display_pixel ? PF_ValueDisplayFlag_PIXEL : 0) |
                                            (d.display_percent ? PF_ValueDisplayFlag_PERCENT : 0));
    fs.curve_tolerance = 0.05f;
    add_param(in_data, def, report::register_float);
    return 1;
  }
  if (auto* angle = dynamic_cast<const Angle_Parameter*>(p)) {
    const auto& d = angle->kind_description();
    set_common(def, d, PF_Param_ANGLE);
    // The default is scaled by 65536 into 16.16 fixed point and saturates instead of overflowing:
    // 90.0 gives 5898240.
    def.u.ad.value = to_int32_saturated(d.default_value * 65536.0);
    def.u.ad.dephault = def.u.ad.value;
    add_param(in_data, def, report::register_angle);
    return 1;
  }
  if (auto* checkbox = dynamic_cast<const Checkbox_Parameter*>(p)) {
    const auto& d = checkbox->kind_description();
    set_common(def, d, PF_Param_CHECKBOX);
    def.u.bd.value = d.default_value ? 1 : 0;
    def.u.bd.dephault = def.u.bd.value;
    // An empty string, so no text appears beside the box.
    def.u.bd.u.nameptr = "";
    add_param(in_data, def, report::register_checkbox);
    return 1;
  }
  if (auto* button = dynamic_cast<const Button_Parameter*>(p)) {
    // A button is always supervised and never animated, whatever its switches say.
    const auto& d = button->kind_description();
    def.param_type = PF_Param_BUTTON;
    def.uu.id = low_32_bits(d.disc_id);
    set_name(def, d.name);
    // The pointer refers into the description's label, which the host reads during add_param
    // below.
    def.u.button_d.u.namesptr = d.label.c_str();
    // Flags are assigned, not combined, and set_common is not called, so the description's
    // enabled, visible and animatable switches have no effect on a button.
    def.flags = PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;
    def.ui_flags = PF_PUI_STD_CONTROL_ONLY;
    add_param(in_data, def, report::register_button);
    return 1;
  }
  if (auto* choice = dynamic_cast<const Choice_Parameter*>(p)) {
    const auto& d = choice->kind_description();
    set_common(def, d, PF_Param_POPUP);
    // Every entry, the last included, is followed by "|".
    std::string names;
    for (const std::string& entry : d.entries) {
      names += entry;
      names += '|';
    }
    // Entries {"A", "B"} give names "A|B|" and num_choices 2.
    def.u.pd.num_choices = static_cast<A_short>(d.entries.size());
    // The host counts choices from 1: a default_index of 0 is sent as 1.
    def.u.pd.dephault = static_cast<A_short>(d.default_index + 1);
    def.u.pd.value = def.u.pd.dephault;
    // names lives until this branch returns, which covers the add_param call that reads it.
    def.u.pd.u.namesptr = names.c_str();
    add_param(in_data, def, report::register_choice);
    return 1;
  }
  if (auto* point = dynamic_cast<const Point_2d_Parameter*>(p)) {
    const auto& d = point->kind_description();
    set_common(def, d, PF_Param_POINT);
    def.u.td.x_value = percent_fixed(d.default_x);
    def.u.td.x_dephault = def.u.td.x_value;
    def.u.td.y_value = percent_fixed(d.default_y);
    def.u.td.y_dephault = def.u.td.y_value;
    def.u.td.restrict_bounds = d.restrict_bounds ? 1 : 0;
    add_param(in_data, def, report::register_point_2d);
    return 1;
  }
  if (auto* layer = dynamic_cast<const Layer_Parameter*>(p)) {
    const auto& d = layer->kind_description();
    // A layer without a host id is not shown, but it keeps its host index.
    if (d.disc_id != 0) {
      set_common(def, d, PF_Param_LAYER);
      def.u.ld.dephault = 0;
      add_param(in_data, def, report::register_layer);
    }
    // 1 is returned whether or not anything was added, so num_params still counts the layer.
    return 1;
  }
  if (auto* custom = dynamic_cast<const Custom_Parameter*>(p)) {
    const auto& d = custom->kind_description();
    def.param_type = PF_Param_ARBITRARY_DATA;
    set_name(def, d.name);
    def.ui_flags = PF_PUI_CONTROL | PF_PUI_DONT_ERASE_CONTROL;
    def.ui_width = 9999;
    def.ui_height = low_16_bits(d.height);
    def.u.arb_d.id = low_16_bits(d.disc_id);
    def.uu.id = def.u.arb_d.id;
    // The default data handle is made by arb_new from the description's data functions before the
    // definition is added.
    arb_new(d.data_functions.get(), in_data, &def.u.arb_d.dephault);
    // The integer refcon is carried in the pointer-sized field.
    def.u.arb_d.refconPV = reinterpret_cast<void*>(static_cast<intptr_t>(d.refcon));
    add_param(in_data, def, report::register_custom);

    // A custom control needs the host's interface registration, so a host without it fails here,
    // after the control itself was added.
    BREL_ASSERT_AT(in_data->inter.register_ui != nullptr, report::register_custom_ui);
    PF_CustomUIInfo info{};
    info.events = PF_CustomEFlag_EFFECT;
    check_registration(in_data->inter.register_ui(in_data->effect_ref, &info),
                       report::register_custom);

    // The companion holds further data, hidden and never animated.
    Parameter_Description companion(d.name + "_gui_data", d.identifier + "_gui_data",
                                    d.second_disc_id);
    // set_common then adds the never-animated and hidden flags for the companion.
    companion.animatable = false;
    companion.visible = false;
    PF_ParamDef second{};
    set_common(second, companion, PF_Param_ARBITRARY_DATA);
    second.u.arb_d.id = low_16_bits(companion.disc_id);
    // As for the control, the 16-bit data id also serves as the parameter id.
    second.uu.id = second.u.arb_d.id;
    arb_new(d.second_data_functions.get(), in_data, &second.u.arb_d.dephault);
    second.u.arb_d.refconPV = reinterpret_cast<void*>(static_cast<intptr_t>(d.second_refcon));
    add_param(in_data, second, report::register_custom);
    // The companion always follows the control directly, at the index + 1 that Custom_Parameter_AE
    // addresses.
    return 2;
  }
  // An entry of an unknown kind registers nothing and takes no host index.
  return 0;
}

}  // namespace

void params_setup(PF_InData* in_data, PF_OutData* out_data, std::list<Parameter*> parameters) {
  int32_t count = 0;
  for (const Parameter* parameter : parameters) {
    // Null entries are skipped and take no host index.
    if (parameter != nullptr) {
      count += register_parameter(in_data, parameter);
    }
  }
  // Host index 0 is the effect's input layer, which the host provides.
  out_data->num_params = count + 1;
}

}  // namespace brel
