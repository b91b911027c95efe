#pragma once

// The plug-in's failures as the renderer reports them.

#include <string>

#include "host_api.h"

namespace lumbrix {

// A sentence saying how the plug-in answered `command` ("the smart render") with `err`: a lack
// of memory in plain words beside the host's code, any other code by its name and number.
std::string plugin_failure(PF_Err err, const std::string& command);

}  // namespace lumbrix
