#pragma once

// The first include of every header of the effect. The base and the kernels below the effect
// are libraries of their own, compiled with their layer's macro: a header of theirs that
// reaches into the effect stops their build here. A record a kernel reads belongs on the kernel
// side (kernel/render_records.h); the effect keeps what builds it from the parameters.

#if defined(LUMBRIX_BASE_LIBRARY) || defined(LUMBRIX_KERNEL_LIBRARY)
#error "the base and the kernels never include the effect: move what they need below it"
#endif
