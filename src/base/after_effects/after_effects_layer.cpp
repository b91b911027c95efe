/*
 * Checks a layer parameter or a depth channel out of the host at the current time and hands it
 * over as a shared Layer_Typeless record whose deleter gives the host resource back.
 * checkout_layer fills the record from the checked-out parameter's world, while checkout_channel
 * goes through the channel suite. Channel checkout and every channel check-in take one
 * process-wide mutex, so they never overlap. Both deleters are noexcept and turn a refused
 * check-in into a logged warning. Callers get nullptr when the layer is empty, or when the channel
 * is absent or has another type.
 */
#include "base/after_effects/after_effects_layer.h"

#include <mutex>
#include <string>

#include "ae_suites.h"
#include "base/after_effects/helper/ae_exception.h"
#include "base/after_effects/helper/ae_helper.h"
#include "base/after_effects/helper/ae_result.h"
#include "base/after_effects/helper/ae_suite.h"
#include "base/exception.h"
#include "base/log.h"

namespace brel::ae {
namespace {

// A deleter runs where nothing may be thrown: a refused check-in becomes a warning.
void warn_quietly(const std::string& what, PF_Err result) noexcept {
  // Anything thrown while building the text or writing the log is dropped, because an exception
  // leaving a noexcept function ends the process through std::terminate.
  try {
    global_log().write(
        "-**### WARNING ###**-: " + what + " Error code: " + std::to_string(result) + "\n",
        Log::warning);
  } catch (...) {
  }
}

// Checks the layer parameter back in when the last holder releases the record.
struct Layer_Checkin {
  PF_InData* in_data;
  // The checked-out definition is kept by value, so the check-in hands back exactly what
  // checkout_param filled in, whatever later happens to the record.
  PF_ParamDef param;

  // The record is deleted first; the check-in reads only the stored parameter, so the record is no
  // longer needed by then.
  void operator()(Layer_Typeless* record) const noexcept {
    delete record;
    // checkin_param takes a non-const pointer while this operator is const, hence the local copy.
    PF_ParamDef copy = param;
    const PF_Err result = in_data->inter.checkin_param(in_data->effect_ref, &copy);
    if (result != PF_Err_NONE) {
      warn_quietly("PF_CHECKIN_PARAM() failed while giving a layer back.", result);
    }
  }
};

// A function-local static, built on first use and shared by checkout_channel and every
// Channel_Checkin, so that checkouts and check-ins of channels are serialised.
std::mutex& channel_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Checks the channel back in when the last holder releases the record.
struct Channel_Checkin {
  PF_InData* in_data;
  PF_ChannelRef reference;
  // chunk.dataPV is the checked-out pixel pointer; when it is null there is nothing to check in.
  PF_ChannelChunk chunk;

  void operator()(Layer_Typeless* record) const noexcept {
    delete record;
    // Taking the lock and acquiring the suite can both throw, which the noexcept deleter must not
    // let escape.
    try {
      std::lock_guard lock(channel_mutex());
      Suite_Guard<PF_ChannelSuite1> suite(in_data->pica_basicP, "PF AE Channel Suite", 1);
      if (chunk.dataPV != nullptr) {
        PF_ChannelRef ref = reference;
        PF_ChannelChunk copy = chunk;
        const PF_Err result = suite->PF_CheckinLayerChannel(in_data->effect_ref, &ref, &copy);
        if (result != PF_Err_NONE) {
          warn_quietly("PF_CheckinLayerChannel() failed while giving a channel back.", result);
        }
      }
    } catch (const std::exception& e) {
      // No host code exists for this failure, so the warning shows 0.
      warn_quietly(std::string("a channel could not be given back: ") + e.what(), 0);
    } catch (...) {
    }
  }
};

}  // namespace

std::shared_ptr<Layer_Typeless> checkout_layer(PF_InData* in_data, int index) {
  // Hosts below API 12.5 are refused before any checkout, so this failure leaves nothing to give
  // back.
  if (!api_version_at_least(in_data, 12, 5)) {
    BREL_ASSERT_FAIL_AT("this version of the After Effects api is to old and not supported",
                        report::layer_api_too_old);
  }
  // Value-initialised, so fields the host does not fill are still defined in the copy the deleter
  // keeps.
  PF_ParamDef param{};
  throw_on_host_error(
      in_data->inter.checkout_param(in_data->effect_ref, index, in_data->current_time,
                                    in_data->time_step, in_data->time_scale, &param),
      report::layer_checkout);
  // From here on the parameter is the effect's to give back, whatever happens next.
  std::shared_ptr<Layer_Typeless> layer(new Layer_Typeless(), Layer_Checkin{in_data, param});
  // An unassigned layer comes back without pixel data.
  if (param.u.ld.data == nullptr) {
    return nullptr;  // the release above checks the empty layer back in
  }
  // Assigning to *layer keeps the same allocation, so the deleter attached above stays with it.
  const auto factors = downsample_factors(in_data);
  *layer = make_layer_description(&param.u.ld, factors.x, factors.y,
                                  world_pixel_description(&param.u.ld, in_data));
  return layer;
}

// The parameters are named `c` and `t` because the failure reports quote the checks' text.
std::shared_ptr<Layer_Typeless> checkout_channel(PF_InData* in_data, int index, Channel::Category c,
                                                 Channel::Type t) {
  // Both are filled by the host while the lock is held and are copied into the deleter only
  // afterwards.
  PF_ChannelRef reference{};
  PF_ChannelChunk chunk{};
  {
    std::lock_guard lock(channel_mutex());
    // Only depth channels holding float or double data are supported; any other request fails
    // these assertions.
    BREL_ASSERT_MSG_AT(c == Channel::Category::Depth, "not implemented", report::channel_category);
    const PF_ChannelType channel_type = PF_ChannelType_DEPTH;
    BREL_ASSERT_MSG_AT(t == Channel::Type::Double || t == Channel::Type::Float, " not implemented",
                       report::channel_type);
    const PF_DataType data_type =
        t == Channel::Type::Float ? PF_DataType_FLOAT : PF_DataType_DOUBLE;

    Suite_Guard<PF_ChannelSuite1> suite(in_data->pica_basicP, "PF AE Channel Suite", 1);
    PF_Boolean found = 0;
    PF_ChannelDesc description{};
    throw_on_host_error(
        suite->PF_GetLayerChannelTypedRefAndDesc(in_data->effect_ref, index, channel_type, &found,
                                                 &reference, &description),
        report::channel_reference);
    // If the channel is missing, or its channel or data type differs from the request, nullptr is
    // returned before anything is checked out, so nothing needs checking in.
    if (found == 0 || description.channel_type != channel_type ||
        description.data_type != data_type) {
      return nullptr;
    }
    throw_on_host_error(
        suite->PF_CheckoutLayerChannel(in_data->effect_ref, &reference, in_data->current_time,
                                       in_data->time_step, in_data->time_scale, data_type, &chunk),
        report::channel_checkout);
  }
  // Outside the lock: the check-in deleter takes it again, also when building the owner fails.
  std::shared_ptr<Layer_Typeless> record(new Layer_Typeless(),
                                         Channel_Checkin{in_data, reference, chunk});
  const auto factors = downsample_factors(in_data);
  // The geometry comes straight from the chunk, and row_bytes is the host's stride as given rather
  // than derived from the width.
  record->width = chunk.widthL;
  record->height = chunk.heightL;
  record->scale_x = factors.x;
  record->scale_y = factors.y;
  record->pixels = chunk.dataPV;
  record->row_bytes = chunk.row_bytesL;
  // A single-channel layout of 32 bits for Float or 64 for Double, with the three other channel
  // slots set to -1.
  record->pixel_description = Pixel_Description{.kind = Pixel_Description::single_channel,
                                                .bits = t == Channel::Type::Float ? 32 : 64,
                                                .red = 2,
                                                .green = -1,
                                                .blue = -1,
                                                .alpha = -1};
  return record;
}

}  // namespace brel::ae
