// The custom-control suites of the simulated host. Drawing references, suppliers, surfaces,
// images, AEGP effects, render options, receipts and worlds are tokens: small numbers that lead
// back to the records here and are never dereferenced.

#include "custom_ui.h"

#include <cstring>

#include "simulated_host.h"

namespace brel::sim {

namespace {

// Token kinds live in ranges of their own, so a token of one kind is never taken for another.
constexpr uintptr_t draw_ref_token = 0xD000;
constexpr uintptr_t supplier_token = 0xD001;
constexpr uintptr_t surface_token = 0xD002;
constexpr uintptr_t manager_token = 0xD003;
constexpr uintptr_t effect_token = 0xE000;
// Counted tokens are base + index + 1, so a base value itself never names a record; the first
// image is image_base + 1.
constexpr uintptr_t image_base = 0x100000;
constexpr uintptr_t options_base = 0x200000;
constexpr uintptr_t receipt_base = 0x300000;
constexpr uintptr_t world_base = 0x400000;

template <class Handle>
Handle token(uintptr_t value) {
  // The value made here is only ever compared or turned back into an index; nothing reads through
  // the pointer.
  return reinterpret_cast<Handle>(value);
}

// Index of a token in its range, -1 for anything else.
template <class Handle>
int64_t index_of(Handle handle, uintptr_t base, size_t count) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  // With count 3, base + 1 to base + 3 give indexes 0 to 2, while base itself, base + 4 and any
  // token from another range give -1. Records are never removed, so a given-back token stays in
  // range, and callers check a live mark of their own.
  if (value <= base || value > base + count) {
    return -1;
  }
  return static_cast<int64_t>(value - base - 1);
}

}  // namespace

Custom_Ui::Custom_Ui() {
  // Every event from event() points at this one context, and the callbacks accept a context only
  // when it is this address.
  context_.w_type = PF_Window_EFFECT;
}

PF_EventExtra Custom_Ui::event(A_long type, PF_ParamIndex index, void* refcon, PF_Point origin) {
  // contextH points at context_ inside this object, so the extra is usable only while this
  // Custom_Ui lives.
  PF_EventExtra extra{};
  extra.contextH = &context_;
  extra.e_type = type;
  extra.effect_win = {PF_EA_CONTROL, index, refcon};
  extra.draw_origin = origin;
  return extra;
}

void Custom_Ui::set_background_color(PF_App_Color color) {
  std::lock_guard lock(mutex_);
  background_ = color;
}

// The worlds are held by pointer, not copied, so they must outlive every fill_world that reaches
// them. ready_after is how many frame requests get a null receipt before frames are handed out.
void Custom_Ui::set_effect_frames(const World* input, const World* output, int32_t ready_after) {
  std::lock_guard lock(mutex_);
  input_frame_ = input;
  output_frame_ = output;
  ready_after_ = ready_after;
}

// Returns a copy taken under the lock, so the caller reads a fixed list while callbacks on other
// threads may keep appending.
std::vector<Custom_Ui::Drawn_Image> Custom_Ui::drawn() const {
  std::lock_guard lock(mutex_);
  return drawn_;
}

std::vector<std::pair<std::string, A_long>> Custom_Ui::policies() const {
  std::lock_guard lock(mutex_);
  return policies_;
}

std::vector<bool> Custom_Ui::frame_requests() const {
  std::lock_guard lock(mutex_);
  return frame_requests_;
}

// Returns an empty string when every image, effect, option set and receipt was given back.
// Otherwise there is one line per kind, such as "2 drawing image(s) not given back".
std::string Custom_Ui::imbalance() const {
  std::lock_guard lock(mutex_);
  std::string text;
  const auto count = [&text](int64_t live, const char* what) {
    if (live != 0) {
      text += std::to_string(live) + " " + what + " not given back\n";
    }
  };
  count(live_images_, "drawing image(s)");
  count(live_effects_, "AEGP effect(s)");
  count(live_options_, "layer render option(s)");
  // Receipts are never removed, only marked, so the live ones are counted from their marks.
  int64_t receipts = 0;
  for (const bool live : receipts_live_) {
    receipts += live ? 1 : 0;
  }
  count(receipts, "frame receipt(s)");
  return text;
}

struct Custom_Ui_Callbacks {
  // Counts the call; the host and its custom-control side, or null with `*err` set.
  static Custom_Ui* enter(const char* function, A_long* err) {
    int32_t code = 0;
    // The code goes to the caller either way; the custom-control side is returned only for a host
    // found with a zero code.
    Simulated_Host* host = Simulated_Host::entered(Simulated_Host::active(), function,
                                                   PF_Err_BAD_CALLBACK_PARAM, &code);
    *err = code;
    return host != nullptr && code == 0 ? &host->custom_ui() : nullptr;
  }
  static void violation(const std::string& text) {
    // With no active host the violation is dropped.
    if (Simulated_Host* host = Simulated_Host::active()) {
      host->violation(text);
    }
  }

  // "PF AE App Suite"

  static PF_Err background_color(PF_App_Color* color) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::background_color, &err);
    // A null color with no error from enter still reports a bad parameter rather than success.
    if (ui == nullptr || color == nullptr) {
      return err != 0 ? err : PF_Err_BAD_CALLBACK_PARAM;
    }
    std::lock_guard lock(ui->mutex_);
    *color = ui->background_;
    return PF_Err_NONE;
  }

  static PF_Err invalidate_rect(PF_ContextH context, const PF_LRect*) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::invalidate_rect, &err);
    if (ui == nullptr) {
      return err;
    }
    // The rectangle is not inspected; only the context must be the one that event() hands out.
    return context == &ui->context_ ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
  }

  // "PF Effect Custom UI Suite"

  static PF_Err drawing_reference(PF_ContextH context, DRAWBOT_DrawRef* draw_ref) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::drawing_reference, &err);
    if (ui == nullptr) {
      return err;
    }
    if (context != &ui->context_ || draw_ref == nullptr) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    *draw_ref = token<DRAWBOT_DrawRef>(draw_ref_token);
    return PF_Err_NONE;
  }

  static PF_Err async_manager(PF_InData*, PF_EventExtra* extra, PF_AsyncManagerP* manager) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::async_manager, &err);
    if (ui == nullptr) {
      return err;
    }
    // The manager is tied to the event's context, so an extra whose contextH did not come from
    // event() is refused.
    if (extra == nullptr || extra->contextH != &ui->context_ || manager == nullptr) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    *manager = token<PF_AsyncManagerP>(manager_token);
    return PF_Err_NONE;
  }

  // DRAWBOT

  static SPErr get_supplier(DRAWBOT_DrawRef draw_ref, DRAWBOT_SupplierRef* supplier) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::get_supplier, &err);
    if (ui == nullptr) {
      return err;
    }
    if (draw_ref != token<DRAWBOT_DrawRef>(draw_ref_token) || supplier == nullptr) {
      return kSPBadParameterError;
    }
    *supplier = token<DRAWBOT_SupplierRef>(supplier_token);
    return kSPNoError;
  }

  static SPErr get_surface(DRAWBOT_DrawRef draw_ref, DRAWBOT_SurfaceRef* surface) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::get_surface, &err);
    if (ui == nullptr) {
      return err;
    }
    if (draw_ref != token<DRAWBOT_DrawRef>(draw_ref_token) || surface == nullptr) {
      return kSPBadParameterError;
    }
    *surface = token<DRAWBOT_SurfaceRef>(surface_token);
    return kSPNoError;
  }

  // The four layout questions: this surface takes BGRA with straight alpha.
  static SPErr answer(const char* function, DRAWBOT_SupplierRef supplier, PF_Boolean* out,
                      PF_Boolean value) {
    A_Err err = 0;
    Custom_Ui* ui = enter(function, &err);
    if (ui == nullptr) {
      return err;
    }
    if (supplier != token<DRAWBOT_SupplierRef>(supplier_token) || out == nullptr) {
      return kSPBadParameterError;
    }
    *out = value;
    return kSPNoError;
  }
  static SPErr supports_bgra(DRAWBOT_SupplierRef s, PF_Boolean* out) {
    return answer(fn::supports_bgra, s, out, 1);
  }
  static SPErr prefers_bgra(DRAWBOT_SupplierRef s, PF_Boolean* out) {
    return answer("DRAWBOT Supplier Suite.PrefersPixelLayoutBGRA", s, out, 1);
  }
  static SPErr supports_premultiplied(DRAWBOT_SupplierRef s, PF_Boolean* out) {
    return answer("DRAWBOT Supplier Suite.SupportsPremultipliedAlpha", s, out, 0);
  }
  static SPErr prefers_premultiplied(DRAWBOT_SupplierRef s, PF_Boolean* out) {
    return answer("DRAWBOT Supplier Suite.PrefersPremultipliedAlpha", s, out, 0);
  }

  static SPErr new_image(DRAWBOT_SupplierRef supplier, A_long width, A_long height,
                         A_long row_bytes, A_long pixel_layout, const void* data,
                         DRAWBOT_ImageRef* image) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::new_image, &err);
    if (ui == nullptr) {
      return err;
    }
    // Four bytes per pixel, so a 10-pixel-wide image needs row_bytes of at least 40; padding
    // beyond that is allowed.
    if (supplier != token<DRAWBOT_SupplierRef>(supplier_token) || image == nullptr ||
        data == nullptr || width <= 0 || height <= 0 || row_bytes < width * 4) {
      return kSPBadParameterError;
    }
    std::lock_guard lock(ui->mutex_);
    // Only the caller's data pointer is kept, and its bytes are read when draw_image runs, so the
    // buffer must stay valid until then.
    ui->images_.push_back({width, height, row_bytes, pixel_layout, data});
    ++ui->live_images_;
    *image = token<DRAWBOT_ImageRef>(image_base + ui->images_.size());
    return kSPNoError;
  }

  static SPErr release_object(DRAWBOT_ObjectRef object) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::release_object, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    const int64_t i = index_of(object, image_base, ui->images_.size());
    // A width of -1 marks a released image. The record stays, so later tokens keep their meaning
    // and a second release is caught here.
    if (i < 0 || ui->images_[static_cast<size_t>(i)].width < 0) {
      violation("release of a drawing object the host never made or already released");
      return kSPBadParameterError;
    }
    ui->images_[static_cast<size_t>(i)].width = -1;
    --ui->live_images_;
    return kSPNoError;
  }

  static SPErr set_policy(const char* function, DRAWBOT_SurfaceRef surface, A_long policy,
                          A_long Custom_Ui::*field) {
    A_Err err = 0;
    Custom_Ui* ui = enter(function, &err);
    if (ui == nullptr) {
      return err;
    }
    if (surface != token<DRAWBOT_SurfaceRef>(surface_token)) {
      return kSPBadParameterError;
    }
    std::lock_guard lock(ui->mutex_);
    // Stores the policy in the member that field names and logs the call in order under its
    // function name, so policies() shows every call even when the value repeats.
    ui->*field = policy;
    ui->policies_.emplace_back(function, policy);
    return kSPNoError;
  }
  static SPErr interpolation_policy(DRAWBOT_SurfaceRef surface, A_long policy) {
    return set_policy(fn::interpolation_policy, surface, policy, &Custom_Ui::interpolation_policy_);
  }
  static SPErr anti_alias_policy(DRAWBOT_SurfaceRef surface, A_long policy) {
    return set_policy(fn::anti_alias_policy, surface, policy, &Custom_Ui::anti_alias_policy_);
  }

  static SPErr draw_image(DRAWBOT_SurfaceRef surface, DRAWBOT_ImageRef image,
                          const DRAWBOT_PointF32* origin, float opacity) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::draw_image, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    const int64_t i = index_of(image, image_base, ui->images_.size());
    // A released image fails this check as well, because its width is -1.
    if (surface != token<DRAWBOT_SurfaceRef>(surface_token) || origin == nullptr || i < 0 ||
        ui->images_[static_cast<size_t>(i)].width < 0) {
      return kSPBadParameterError;
    }
    const Custom_Ui::Image& made = ui->images_[static_cast<size_t>(i)];
    const auto* bytes = static_cast<const uint8_t*>(made.data);
    Custom_Ui::Drawn_Image drawn{.width = made.width,
                                 .height = made.height,
                                 .row_bytes = made.row_bytes,
                                 .pixel_layout = made.pixel_layout,
                                 .pixels = {},
                                 .origin = *origin,
                                 .opacity = opacity,
                                 .interpolation_policy = ui->interpolation_policy_,
                                 .anti_alias_policy = ui->anti_alias_policy_};
    // Copies row_bytes × height bytes, padding included: 10 × 4 pixels at row_bytes 48 takes 192
    // bytes. The policies in force at draw time go with the copy.
    drawn.pixels.assign(bytes, bytes + static_cast<size_t>(made.row_bytes) * made.height);
    ui->drawn_.push_back(std::move(drawn));
    return kSPNoError;
  }

  // AEGP: the effect's frames

  static A_Err new_effect(AEGP_PluginID, PF_ProgPtr effect_ref, AEGP_EffectRefH* effect) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::new_effect, &err);
    if (ui == nullptr) {
      return err;
    }
    // The effect reference must lead to a simulated host.
    if (Simulated_Host::from(effect_ref) == nullptr || effect == nullptr) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    std::lock_guard lock(ui->mutex_);
    ++ui->live_effects_;
    *effect = token<AEGP_EffectRefH>(effect_token);
    return 0;
  }

  static A_Err dispose_effect(AEGP_EffectRefH effect) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::dispose_effect, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    // With one shared token, a dispose is refused only when no effect is still live.
    if (effect != token<AEGP_EffectRefH>(effect_token) || ui->live_effects_ == 0) {
      violation("dispose of an AEGP effect the host never made");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    --ui->live_effects_;
    return 0;
  }

  static A_Err new_options(const char* function, bool upstream, AEGP_EffectRefH effect,
                           AEGP_LayerRenderOptionsH* options) {
    A_Err err = 0;
    Custom_Ui* ui = enter(function, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    // Option sets can be made only while an effect is live.
    if (effect != token<AEGP_EffectRefH>(effect_token) || ui->live_effects_ == 0 ||
        options == nullptr) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    // This flag later decides which frame render_frame hands back: the input for upstream, the
    // output for downstream.
    ui->options_upstream_.push_back(upstream);
    ++ui->live_options_;
    *options = token<AEGP_LayerRenderOptionsH>(options_base + ui->options_upstream_.size());
    return 0;
  }
  static A_Err upstream_options(AEGP_PluginID, AEGP_EffectRefH effect,
                                AEGP_LayerRenderOptionsH* options) {
    return new_options(fn::upstream_options, true, effect, options);
  }
  static A_Err downstream_options(AEGP_PluginID, AEGP_EffectRefH effect,
                                  AEGP_LayerRenderOptionsH* options) {
    return new_options(fn::downstream_options, false, effect, options);
  }

  static A_Err dispose_options(AEGP_LayerRenderOptionsH options) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::dispose_options, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    // Disposal only lowers the live count; the record and its upstream flag stay, and the token
    // stays in range.
    if (index_of(options, options_base, ui->options_upstream_.size()) < 0 ||
        ui->live_options_ == 0) {
      violation("dispose of layer render options the host never made");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    --ui->live_options_;
    return 0;
  }

  // A frame is ready once enough requests were made; its receipt leads to the frame's world.
  static A_Err render_frame(PF_AsyncManagerP manager, AEGP_AsyncFrameRequestID,
                            AEGP_LayerRenderOptionsH options, AEGP_FrameReceiptH* receipt) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::render_frame, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    const int64_t i = index_of(options, options_base, ui->options_upstream_.size());
    if (manager != token<PF_AsyncManagerP>(manager_token) || i < 0 || receipt == nullptr) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    const bool upstream = ui->options_upstream_[static_cast<size_t>(i)];
    // Every request is logged, ready or not, and this log's length is what ready_after is compared
    // with.
    ui->frame_requests_.push_back(upstream);
    const World* frame = upstream ? ui->input_frame_ : ui->output_frame_;
    // With ready_after 2, the first two requests get a null receipt and no error, and the third
    // gets a receipt. A missing frame for the chosen side also gives a null receipt.
    if (frame == nullptr || static_cast<int32_t>(ui->frame_requests_.size()) <= ui->ready_after_) {
      *receipt = nullptr;
      return 0;
    }
    // receipts_live_ and receipt_frames_ grow together, so one index serves both.
    ui->receipts_live_.push_back(true);
    ui->receipt_frames_.push_back(frame);
    *receipt = token<AEGP_FrameReceiptH>(receipt_base + ui->receipts_live_.size());
    return 0;
  }

  static int64_t live_receipt(Custom_Ui* ui, AEGP_FrameReceiptH receipt) {
    const int64_t i = index_of(receipt, receipt_base, ui->receipts_live_.size());
    // A checked-in receipt gives -1, just like one that was never given.
    return i >= 0 && ui->receipts_live_[static_cast<size_t>(i)] ? i : -1;
  }

  static A_Err receipt_world(AEGP_FrameReceiptH receipt, AEGP_WorldH* world) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::receipt_world, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    const int64_t i = live_receipt(ui, receipt);
    if (i < 0 || world == nullptr) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    *world = token<AEGP_WorldH>(world_base + static_cast<uintptr_t>(i) + 1);
    return 0;
  }

  static A_Err checkin_frame(AEGP_FrameReceiptH receipt) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::checkin_frame, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    const int64_t i = live_receipt(ui, receipt);
    if (i < 0) {
      violation("check-in of a frame receipt the host never gave or already took back");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    // The receipt is only marked, never erased, so a second check-in is caught by its cleared
    // mark.
    ui->receipts_live_[static_cast<size_t>(i)] = false;
    return 0;
  }

  static A_Err fill_world(AEGP_WorldH world, PF_EffectWorld* effect_world) {
    A_Err err = 0;
    Custom_Ui* ui = enter(fn::fill_world, &err);
    if (ui == nullptr) {
      return err;
    }
    std::lock_guard lock(ui->mutex_);
    const int64_t i = index_of(world, world_base, ui->receipts_live_.size());
    // A world stops working once its receipt has been checked in.
    if (i < 0 || !ui->receipts_live_[static_cast<size_t>(i)] || effect_world == nullptr) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    *effect_world = *ui->receipt_frames_[static_cast<size_t>(i)]->get();
    return 0;
  }
};

void Simulated_Host::offer_custom_ui_suites() {
  // Replaces any earlier custom-control side, together with its counts and logs.
  custom_ui_ = std::make_unique<Custom_Ui>();
  using C = Custom_Ui_Callbacks;
  app_suite_.PF_AppGetBgColor = &C::background_color;
  app_suite_.PF_InvalidateRect = &C::invalidate_rect;
  // Version 1 of the custom UI suite has only the drawing reference; version 2 adds the async
  // manager.
  custom_ui_suite1_ = {&C::drawing_reference};
  custom_ui_suite2_ = {&C::drawing_reference, &C::async_manager};
  supplier_suite_ = {&C::supports_bgra,         &C::prefers_bgra, &C::supports_premultiplied,
                     &C::prefers_premultiplied, &C::new_image,    &C::release_object};
  drawbot_suite_ = {&C::get_supplier, &C::get_surface};
  surface_suite_ = {&C::interpolation_policy, &C::anti_alias_policy, &C::draw_image};
  // Each suite is registered under the name and version pair whose table it fills.
  offered_[{kPFAppSuite, kPFAppSuiteVersion6}] = &app_suite_;
  offered_[{kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1}] = &custom_ui_suite1_;
  offered_[{kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuiteVersion1}] = &supplier_suite_;
  offered_[{kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuiteVersion1}] = &drawbot_suite_;
  offered_[{kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuiteVersion1}] = &surface_suite_;
  // For Premiere, neither custom UI suite version 2 nor any AEGP suite is offered, so
  // async_manager and the frame callbacks cannot be reached.
  if (identity_.is_premiere()) {
    return;  // the background renders are After Effects' own
  }
  pf_interface_suite_ = {&C::new_effect};
  effect_suite_ = {&C::dispose_effect};
  render_options_suite_ = {&C::upstream_options, &C::downstream_options, &C::dispose_options};
  async_suite_ = {&C::render_frame};
  render_suite_ = {&C::checkin_frame, &C::receipt_world};
  aegp_world_suite_ = {&C::fill_world};
  offered_[{kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion2}] = &custom_ui_suite2_;
  offered_[{kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1}] = &pf_interface_suite_;
  offered_[{kAEGPEffectSuite, kAEGPEffectSuiteVersion3}] = &effect_suite_;
  offered_[{kAEGPLayerRenderOptionsSuite, kAEGPLayerRenderOptionsSuiteVersion2}] =
      &render_options_suite_;
  offered_[{kAEGPRenderAsyncManagerSuite, kAEGPRenderAsyncManagerSuiteVersion1}] = &async_suite_;
  offered_[{kAEGPRenderSuite, kAEGPRenderSuiteVersion5}] = &render_suite_;
  offered_[{kAEGPWorldSuite, kAEGPWorldSuiteVersion3}] = &aegp_world_suite_;
}

}  // namespace brel::sim
