#pragma once
// The statuses with which a metered process ends itself by design, so that
// the host can tell them from a crash.
namespace vorn {

// The fuel budget ran out (after the "Runtime signature: N" line).
inline constexpr int kOutOfFuelStatus = 87;
// A device allocation would have passed the context's memory budget.
inline constexpr int kDeviceMemoryBudgetStatus = 82;

}  // namespace vorn
