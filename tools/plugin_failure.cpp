/*
 * Turns a plug-in's error code and the command it answered into one sentence: an escaped
 * exception, running out of memory, or any other code by name and number.
 */
#include "plugin_failure.h"

#include "plugin_driver.h"

namespace lumbrix {

std::string plugin_failure(PF_Err err, const std::string& command) {
  const std::string code = PF_Err_name(err) + std::string(" (") + std::to_string(err) + ")";
  // Checked first, so this marker value is told as an exception rather than by its code.
  if (err == brel::sim::Plugin_Driver::escaped) {
    return "the plug-in answered " + command + " with an exception that escaped it";
  }
  if (err == PF_Err_OUT_OF_MEMORY) {
    return "the plug-in ran out of memory during " + command + ": it answered " + code;
  }
  return "the plug-in answered " + command + " with " + code;
}

}  // namespace lumbrix
