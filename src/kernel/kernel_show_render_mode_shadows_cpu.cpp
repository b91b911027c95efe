/*
 * Instantiates the CPU shadows kernel once for every host pixel type.
 */
#include "kernel/kernel_show_render_mode_shadows_cpu.h"

namespace brel {

// The header's extern declarations of these instances stop other files from instantiating them.
#define BREL_INSTANCES(P) \
  template class Kernel_Show_Render_Mode_Shadows<Layer<P>, Implementation_Cpu>;
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
