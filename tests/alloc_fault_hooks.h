// The test builds' allocator (alloc_fault_hooks.cpp): while one of these
// lives, allocations are a test hook's own bookkeeping, not the program's,
// and are neither counted nor failed.
#pragma once

struct quiet_allocations {
  quiet_allocations();
  ~quiet_allocations();
  quiet_allocations(const quiet_allocations&) = delete;
  quiet_allocations& operator=(const quiet_allocations&) = delete;
};
