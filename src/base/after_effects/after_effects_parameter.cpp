/*
 * Binds each kind of effect parameter to the host's parameter interface. Reads go through
 * get_ae_param, which either borrows the entry of the host's parameter array or checks a record
 * out and checks it back in when the last shared_ptr lets go. take then applies the take_* check
 * to the value and logs the first replacement of an out-of-range value for each parameter. Writes
 * change the array entry in place, then mark it as changed or ask the host to redraw it. Custom
 * parameters lock one or two arbitrary-data handles on first access and keep them locked until
 * release_data.
 */
#include "base/after_effects/after_effects_parameter.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/after_effects/after_effects_fixed.h"
#include "base/after_effects/helper/ae_exception.h"
#include "base/after_effects/helper/ae_helper.h"
#include "base/after_effects/helper/ae_suite.h"
#include "base/exception.h"
#include "base/log.h"

namespace brel {

namespace {

// Failures report this source name and the line that tells the operation apart.

constexpr Report_Position custom_data_positions[2] = {report::parameter_custom_data,
                                                      report::parameter_custom_second_data};

// 517 is the user's cancel; any other non-zero code is a host failure.
void check_host_result(PF_Err result, Report_Position at) {
  // A cancel becomes Exception_Abort, so it unwinds as an abort rather than being reported as a
  // host failure.
  if (result == PF_Interrupt_CANCEL) {
    throw Exception_Abort();
  }
  if (result != PF_Err_NONE) {
    throw Exception_After_Effects("After Effects api Error (PF_Err)", result, at);
  }
}

// Runs in a deleter, so it must not throw: a refused check-in is only logged.
void check_in(PF_InData* in_data, PF_ParamDef* record) noexcept {
  // record must be one that checkout_param filled; the host's refusal is only logged, and freeing
  // the record is left to the caller.
  const PF_Err result = in_data->inter.checkin_param(in_data->effect_ref, record);
  if (result != PF_Err_NONE) {
    try {
      global_log().write(
          "-**### WARNING ###**-: PF_CHECKIN_PARAM() failed in AE_Param destructor. Error code: " +
              std::to_string(result) + "\n",
          Log::warning);
    } catch (...) {
      // Nothing is left to report with when even the log fails.
    }
  }
}

// Deleter for checked-out records: the check-in happens before delete, because the host reads the
// record while checking it in.
struct Check_In_And_Free {
  PF_InData* in_data;
  void operator()(PF_ParamDef* record) const noexcept {
    check_in(in_data, record);
    delete record;
  }
};

// The param-utils suite is held for this one call; Suite_Guard releases it on return and also when
// check_host_result throws.
void update_param_ui(PF_InData* in_data, int32_t host_index, const PF_ParamDef* entry,
                     Report_Position at) {
  Suite_Guard<PF_ParamUtilsSuite2> suite(in_data->pica_basicP, kPFParamUtilsSuite,
                                         kPFParamUtilsSuiteVersion2);
  check_host_result(suite->PF_UpdateParamUI(in_data->effect_ref, host_index, entry), at);
}

// Sets or clears the bits of flag. For example, flags 0b0101 with flag 0b0100 and on false gives
// 0b0001.
void set_flag(A_long& flags, A_long flag, bool on) {
  flags = on ? (flags | flag) : (flags & ~flag);
}

// Maps 0..255 onto 0..1, so 255 gives 1.0 and 128 gives about 0.502.
Rgb_Value byte_color(const PF_Pixel& pixel) {
  return {static_cast<float>(pixel.red) / 255.0f, static_cast<float>(pixel.green) / 255.0f,
          static_cast<float>(pixel.blue) / 255.0f};
}

// The colour of a checked-out record: After Effects gives it in float (not clamped to 0..1),
// other hosts in 8 bits.
Rgb_Value color_of(PF_InData* in_data, const PF_ParamDef& record, Report_Position at) {
  if (!host_is_after_effects(in_data)) {
    return byte_color(record.u.cd.value);
  }
  Suite_Guard<PF_ColorParamSuite1> suite(in_data->pica_basicP, kPFColorParamSuite,
                                         kPFColorParamSuiteVersion1);
  PF_PixelFloat color{};
  check_host_result(
      suite->PF_GetFloatingPointColorFromColorDef(in_data->effect_ref, &record, &color), at);
  return {color.red, color.green, color.blue};
}

void write_color_bytes(PF_Pixel& pixel, float red, float green, float blue) {
  // The scaling is done in double before to_color_byte, so 0.5 arrives there as 127.5.
  pixel.red = to_color_byte(static_cast<double>(red) * 255.0);
  pixel.green = to_color_byte(static_cast<double>(green) * 255.0);
  pixel.blue = to_color_byte(static_cast<double>(blue) * 255.0);
}

// PF_Fixed is 16.16 fixed point, with 65536 being 1.0, so 98304 gives 1.5.
double from_fixed(PF_Fixed value) {
  return static_cast<double>(value) / 65536.0;
}

// Values as the warning of a replaced value shows them: numbers in their shortest exact form.
template <class Number>
std::string value_text(Number value) {
  // 32 characters hold the shortest form of any int32_t, float or double.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Shown as (r, g, b), for example (1.5, 0, 0.25).
std::string value_text(const Rgb_Value& color) {
  std::string text = "(";
  text += value_text(color.red);
  text += ", ";
  text += value_text(color.green);
  text += ", ";
  text += value_text(color.blue);
  return text + ")";
}

}  // namespace

// Always returns taken.value. The warning is written only when a value was replaced and no warning
// was written before for this parameter, and the flag is set before the write.
template <class T>
T Parameter_AE::take(const T& received, const Taken<T>& taken) const {
  if (taken.replaced && !replacement_logged_) {
    replacement_logged_ = true;
    global_log().write("-**### WARNING ###**-: parameter \"" + description().name + "\" (id " +
                           std::to_string(description().disc_id) + "): the host sent " +
                           value_text(received) +
                           ", outside the parameter's valid range; the effect takes " +
                           value_text(taken.value) + "\n",
                       Log::warning);
  }
  return taken.value;
}

// ---- Parameter_AE ------------------------------------------------------------------------

Parameter_AE::Parameter_AE(PF_InData* in_data, PF_ParamDef** params, int32_t index,
                           int32_t second_index)
    : in_data(in_data), params(params), index(index), second_index(second_index) {}

// A negative time means the host's current time. Only ui_only parameters read at the current time,
// with the host array present, are borrowed; this uses the aliasing constructor with an empty
// owner, so dropping the pointer neither deletes nor checks in anything. Every other read is a
// checkout.
std::shared_ptr<PF_ParamDef> Parameter_AE::get_ae_param(int32_t host_index, int32_t time) const {
  if (params != nullptr && time < 0 && description().ui_only) {
    // Borrowed: nothing to give back.
    return std::shared_ptr<PF_ParamDef>(std::shared_ptr<PF_ParamDef>(), params[host_index]);
  }
  // The unique_ptr owns the record until the checkout succeeds, so a failed checkout frees it
  // without a check-in.
  auto record = std::make_unique<PF_ParamDef>();
  const A_long what_time = time < 0 ? in_data->current_time : time;
  const PF_Err result =
      in_data->inter.checkout_param(in_data->effect_ref, host_index, what_time, in_data->time_step,
                                    in_data->time_scale, record.get());
  if (result != PF_Err_NONE) {
    throw Exception_After_Effects("PF_CHECKOUT_PARAM() failed", result, report::parameter_checkout);
  }
  // Should the holder itself fail to allocate, the deleter still checks the record in.
  return std::shared_ptr<PF_ParamDef>(record.release(), Check_In_And_Free{in_data});
}

// A direct reference into the host's array, valid only when the host passed one, which the
// assertion requires.
PF_ParamDef& Parameter_AE::entry(int32_t host_index) const {
  BREL_ASSERT(params != nullptr && params[host_index] != nullptr);
  return *params[host_index];
}

void Parameter_AE::update_ui() const {
  update_param_ui(in_data, index, &entry(index), report::parameter_update_ui);
}

// ui_only parameters are redrawn at once. Any other parameter instead gets
// PF_ChangeFlag_CHANGED_VALUE in its array entry.
void Parameter_AE::refresh() {
  if (description().ui_only) {
    update_ui();
  } else {
    entry(index).uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  }
}

// The collapse flag is the inverse of expanded. The entry is both redrawn and refreshed, so a
// ui_only parameter gets update_ui twice.
void Parameter_AE::set_expanded(bool expanded) {
  set_flag(entry(index).flags, PF_ParamFlag_COLLAPSE_TWIRLY, !expanded);
  update_ui();
  refresh();
}

void Parameter_AE::set_entry_enabled(int32_t host_index, bool enabled) const {
  PF_ParamDef& def = entry(host_index);
  // The disabled flag is set when the entry is not enabled, hence !enabled.
  set_flag(def.ui_flags, PF_PUI_DISABLED, !enabled);
  // Hosts redraw layer controls by themselves.
  if (def.param_type != PF_Param_LAYER) {
    update_param_ui(in_data, host_index, &def, report::parameter_set_enabled);
  }
}

void Parameter_AE::set_enabled(bool enabled) {
  set_entry_enabled(index, enabled);
}

void Parameter_AE::set_visible(bool visible) {
  // Visibility needs only a redraw, not a changed-value mark.
  set_flag(entry(index).ui_flags, PF_PUI_INVISIBLE, !visible);
  update_ui();
}

// ---- Kinds -------------------------------------------------------------------------------

Group_Parameter_AE::Group_Parameter_AE(const Group_Parameter_Description& description,
                                       PF_InData* in_data, PF_ParamDef** params, int32_t index)
    : Group_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

Group_End_Parameter_AE::Group_End_Parameter_AE(const Group_End_Parameter_Description& description,
                                               PF_InData* in_data, PF_ParamDef** params,
                                               int32_t index)
    : Group_End_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

Rgb_Parameter_AE::Rgb_Parameter_AE(const Rgb_Parameter_Description& description, PF_InData* in_data,
                                   PF_ParamDef** params, int32_t index)
    : Rgb_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

void Rgb_Parameter_AE::set_value(float red, float green, float blue) {
  // Only the entry's 8-bit colour is written, so a component of 0.3 reaches to_color_byte as 76.5
  // and keeps only byte precision.
  write_color_bytes(entry(index).u.cd.value, red, green, blue);
  refresh();
}

Rgb_Value Rgb_Parameter_AE::value() const {
  const auto record = get_ae_param(index, -1);
  const Rgb_Value color = color_of(in_data, *record, report::parameter_rgb_color);
  // take_color may replace a rejected host colour with the description's default colour, and take
  // logs that replacement once.
  return take(color, take_color(color, default_color(kind_description())));
}

Rgba_Parameter_AE::Rgba_Parameter_AE(const Rgba_Parameter_Description& description,
                                     PF_InData* in_data, PF_ParamDef** params, int32_t index,
                                     int32_t alpha_index)
    : Rgba_Parameter(description), Parameter_AE(in_data, params, index, alpha_index) {}

void Rgba_Parameter_AE::set_value(float red, float green, float blue, float alpha) {
  write_color_bytes(entry(index).u.cd.value, red, green, blue);
  // Alpha goes into the float slider at second_index. The single refresh that follows acts on the
  // colour entry's index only.
  entry(second_index).u.fs_d.value = static_cast<double>(alpha);
  refresh();
}

Rgba_Value Rgba_Parameter_AE::value() const {
  Rgb_Value color{};
  {
    // Scoped so that the colour record is checked back in before the alpha record is checked out.
    const auto record = get_ae_param(index, -1);
    color = color_of(in_data, *record, report::parameter_rgba_color);
  }
  color = take(color, take_color(color, default_color(kind_description())));
  // The temporary record is checked in at the end of this full expression, after its value has
  // been copied.
  const double alpha = get_ae_param(second_index, -1)->u.fs_d.value;
  // An alpha outside rgba_alpha_valid_min..rgba_alpha_valid_max is replaced by rgba_alpha_default.
  const double opacity = take(
      alpha, take_within(alpha, rgba_alpha_valid_min, rgba_alpha_valid_max, rgba_alpha_default));
  return {color.red, color.green, color.blue, static_cast<float>(opacity)};
}

void Rgba_Parameter_AE::set_enabled(bool enabled) {
  // Both host entries are toggled, so the colour control and the alpha control stay in step.
  set_entry_enabled(index, enabled);
  set_entry_enabled(second_index, enabled);
}

Int_Parameter_AE::Int_Parameter_AE(const Int_Parameter_Description& description, PF_InData* in_data,
                                   PF_ParamDef** params, int32_t index)
    : Int_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

int32_t Int_Parameter_AE::value() const {
  // The same pattern serves each numeric kind: read at the current time, let take_value accept or
  // replace the value, and log through take.
  const int32_t received = get_ae_param(index, -1)->u.sd.value;
  return take(received, take_value(kind_description(), received));
}

void Int_Parameter_AE::set_value(int32_t) {
  BREL_ASSERT_INCOMPLETE_AT(report::int_parameter_set_value);
}

void Int_Parameter_AE::set_valid_range(int32_t, int32_t) {
  BREL_ASSERT_INCOMPLETE_AT(report::int_parameter_set_valid_range);
}

void Int_Parameter_AE::set_slider_range(int32_t, int32_t) {
  BREL_ASSERT_INCOMPLETE_AT(report::int_parameter_set_slider_range);
}

Float_Parameter_AE::Float_Parameter_AE(const Float_Parameter_Description& description,
                                       PF_InData* in_data, PF_ParamDef** params, int32_t index)
    : Float_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

double Float_Parameter_AE::value() const {
  const double received = get_ae_param(index, -1)->u.fs_d.value;
  return take(received, take_value(kind_description(), received));
}

double Float_Parameter_AE::slider_min() const {
  // The slider bounds are read from the array entry, not from a checkout, so they show what
  // set_slider_range wrote.
  return entry(index).u.fs_d.slider_min;
}

double Float_Parameter_AE::slider_max() const {
  return entry(index).u.fs_d.slider_max;
}

void Float_Parameter_AE::set_value(double value) {
  entry(index).u.fs_d.value = value;
  refresh();
}

void Float_Parameter_AE::set_valid_range(double min, double max) {
  PF_FloatSliderDef& slider = entry(index).u.fs_d;
  // Narrowed to float before being stored; only a redraw follows, so the current value is left as
  // it is.
  slider.valid_min = static_cast<float>(min);
  slider.valid_max = static_cast<float>(max);
  update_ui();
}

void Float_Parameter_AE::set_slider_range(double min, double max) {
  PF_FloatSliderDef& slider = entry(index).u.fs_d;
  slider.slider_min = static_cast<float>(min);
  slider.slider_max = static_cast<float>(max);
  update_ui();
}

void Float_Parameter_AE::set_precision(int precision) {
  // The host stores the precision as an A_short.
  entry(index).u.fs_d.precision = static_cast<A_short>(precision);
  update_ui();
}

Angle_Parameter_AE::Angle_Parameter_AE(const Angle_Parameter_Description& description,
                                       PF_InData* in_data, PF_ParamDef** params, int32_t index)
    : Angle_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

double Angle_Parameter_AE::value() const {
  // The angle arrives as PF_Fixed and is converted before the range check, so 5898240 reads as
  // 90.0.
  const double received = from_fixed(get_ae_param(index, -1)->u.ad.value);
  return take(received, take_value(kind_description(), received));
}

void Angle_Parameter_AE::set_value(double) {
  BREL_ASSERT_INCOMPLETE_AT(report::angle_parameter_set_value);
}

void Angle_Parameter_AE::set_valid_range(double, double) {
  BREL_ASSERT_INCOMPLETE_AT(report::angle_parameter_set_valid_range);
}

void Angle_Parameter_AE::set_slider_range(double, double) {
  BREL_ASSERT_INCOMPLETE_AT(report::angle_parameter_set_slider_range);
}

void Angle_Parameter_AE::set_precision(int) {
  BREL_ASSERT_INCOMPLETE_AT(report::angle_parameter_set_precision);
}

Checkbox_Parameter_AE::Checkbox_Parameter_AE(const Checkbox_Parameter_Description& description,
                                             PF_InData* in_data, PF_ParamDef** params,
                                             int32_t index)
    : Checkbox_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

// Any value but 0 is on, as C takes a truth value: no host value lies outside the range.
bool Checkbox_Parameter_AE::value() const {
  return get_ae_param(index, -1)->u.bd.value != 0;
}

void Checkbox_Parameter_AE::set_value(bool value) {
  // Stored as exactly 1 or 0.
  entry(index).u.bd.value = value ? 1 : 0;
  refresh();
}

Button_Parameter_AE::Button_Parameter_AE(const Button_Parameter_Description& description,
                                         PF_InData* in_data, PF_ParamDef** params, int32_t index)
    : Button_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

Choice_Parameter_AE::Choice_Parameter_AE(const Choice_Parameter_Description& description,
                                         PF_InData* in_data, PF_ParamDef** params, int32_t index)
    : Choice_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

// The host counts popup entries from 1, the system from 0.
int32_t Choice_Parameter_AE::value() const {
  const int32_t received = get_ae_param(index, -1)->u.pd.value;
  // take_item checks the host's 1-based number and the subtraction comes afterwards, so host entry
  // 3 becomes item 2.
  return take(received, take_item(kind_description(), received)) - 1;
}

void Choice_Parameter_AE::set_value(int item) {
  // Item 0 is written as host entry 1.
  entry(index).u.pd.value = item + 1;
  refresh();
}

Point_2d_Parameter_AE::Point_2d_Parameter_AE(const Point_2d_Parameter_Description& description,
                                             PF_InData* in_data, PF_ParamDef** params,
                                             int32_t index)
    : Point_2d_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

// Exactly as the host reports it: pixels of the layer as currently rendered, no scaling.
Point_2d_Value Point_2d_Parameter_AE::value() const {
  const auto record = get_ae_param(index, -1);
  // Both coordinates are 16.16 fixed point, so an x_value of 6553600 reads as 100.0.
  return {from_fixed(record->u.td.x_value), from_fixed(record->u.td.y_value)};
}

void Point_2d_Parameter_AE::set_value(double, double) {
  BREL_ASSERT_INCOMPLETE_AT(report::point_parameter_set_value);
}

Layer_Parameter_AE::Layer_Parameter_AE(const Layer_Parameter_Description& description,
                                       PF_InData* in_data, PF_ParamDef** params, int32_t index)
    : Layer_Parameter(description), Parameter_AE(in_data, params, index, 0) {}

bool Layer_Parameter_AE::has_layer() const {
  // Newer After Effects hosts mark an assigned layer in the array entry itself.
  if (host_is_after_effects(in_data) && api_version_at_least(in_data, 13, 9)) {
    return entry(index).u.ld.reserved0 != nullptr;
  }
  if (api_version_at_least(in_data, 12, 11)) {
    return get_ae_param(index, -1)->u.ld.data != nullptr;
  }
  return false;
}

// ---- Custom ------------------------------------------------------------------------------

Custom_Parameter_AE::Custom_Parameter_AE(const Custom_Parameter_Description& description,
                                         PF_InData* in_data, PF_ParamDef** params, int32_t index,
                                         std::shared_ptr<Custom_Handler> handler,
                                         void* event_context)
    : Custom_Parameter(description),
      Parameter_AE(in_data, params, index, 0),
      custom_handler(std::move(handler)),
      event_context_(event_context) {}

// Releases both slots; release_data is noexcept, so a refused check-in cannot escape the
// destructor.
Custom_Parameter_AE::~Custom_Parameter_AE() {
  release_data(0);
  release_data(1);
}

// Slot which (0 or 1) is host parameter index + which, so index 4 with which 1 reads parameter 5.
// The handle comes from the host array when there is one; otherwise it comes from a record checked
// out once and kept in records_ until release_data. The locked pointer is cached, so later calls
// return it without locking again.
void* Custom_Parameter_AE::lock_data(int32_t which) {
  if (cached_[which] != nullptr) {
    return cached_[which];
  }
  const int32_t host_index = index + which;
  PF_Handle handle = nullptr;
  if (params != nullptr) {
    handle = entry(host_index).u.arb_d.value;
  } else if (checked_out_[which]) {
    handle = records_[which].u.arb_d.value;
  } else {
    records_[which] = PF_ParamDef{};
    check_host_result(
        in_data->inter.checkout_param(in_data->effect_ref, host_index, in_data->current_time,
                                      in_data->time_step, in_data->time_scale, &records_[which]),
        custom_data_positions[which]);
    // Set only after a successful checkout, so release_data checks in exactly what was checked
    // out, even if a later assertion throws.
    checked_out_[which] = true;
    handle = records_[which].u.arb_d.value;
  }
  BREL_ASSERT(handle != nullptr && in_data->utils != nullptr);
  void* contents = in_data->utils->host_lock_handle(handle);
  BREL_ASSERT(contents != nullptr);
  // handles_ keeps the exact handle that was locked, for the unlock in release_data.
  handles_[which] = handle;
  cached_[which] = contents;
  return contents;
}

void Custom_Parameter_AE::release_data(int32_t which) noexcept {
  // Unlocks before checking in and clears each flag, so a second call for the same slot does
  // nothing.
  if (cached_[which] != nullptr) {
    in_data->utils->host_unlock_handle(handles_[which]);
    cached_[which] = nullptr;
    handles_[which] = nullptr;
  }
  // Checked in even when the lock failed: every successful checkout goes back.
  if (checked_out_[which]) {
    check_in(in_data, &records_[which]);
    checked_out_[which] = false;
  }
}

void* Custom_Parameter_AE::data() {
  return lock_data(0);
}

void* Custom_Parameter_AE::second_data() {
  return lock_data(1);
}

void* Custom_Parameter_AE::event_context() const {
  return event_context_;
}

void Custom_Parameter_AE::data_changed() {
  // The data belongs to the entry at index, which refresh marks or redraws before the explicit
  // redraw.
  refresh();
  update_ui();
}

void Custom_Parameter_AE::second_data_changed() {
  // The second data's entry at index + 1 is marked changed directly, because refresh acts only on
  // index. The redraw that follows is still issued for the main entry.
  entry(index + 1).uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  update_ui();
}

void Custom_Parameter_AE::redraw() {
  // Redraws only; no changed value is flagged.
  update_ui();
}

}  // namespace brel
