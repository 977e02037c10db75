#include "server/allocator.hpp"

#ifdef GATEWAY_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace allocator {

void configure() {
#ifdef GATEWAY_WITH_MIMALLOC
    // Pages and segments emptied by a burst are decommitted when collected, not after a delay
    // that only a later allocation on the same thread would act on.
    mi_option_set(mi_option_decommit_delay, 0);
    mi_option_set(mi_option_segment_decommit_delay, 0);
#endif
}

void giveBackFreeMemory() {
#ifdef GATEWAY_WITH_MIMALLOC
    mi_collect(true);
#endif
}

}  // namespace allocator
