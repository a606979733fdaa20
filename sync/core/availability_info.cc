/*
 * Keeps the process-wide builder in an atomic, so swapping it and getting the old one is one step.
 */
#include "sync/core/availability_info.h"

#include <atomic>

namespace {
std::atomic<AvailabilityBuilder> g_builder{nullptr};
}  // namespace

AvailabilityBuilder SetAvailabilityBuilder(AvailabilityBuilder builder) {
    return g_builder.exchange(builder);
}

AvailabilityBuilder GetAvailabilityBuilder() {
    return g_builder.load();
}
