// Test-only controls of the platform layer (not exported from the shared
// library): make the next allocations fail.
#pragma once

namespace pmscan::platform::testing {

// The `skip`+1-th heap allocation from now on fails, then allocation works
// again. A negative value turns the failure off.
void FailHeapAllocation(int skip);
// The same for the global heap.
void FailGlobalAllocation(int skip);

} // namespace pmscan::platform::testing
