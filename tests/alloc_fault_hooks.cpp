// A test build's allocator (ensure-pair-alloc-faults, never installed or
// packaged): it counts the run's allocations and fails the one that
// ENSURE_PAIR_FAIL_ALLOCATION names, as a machine out of memory would,
// calling the new-handler the tool set. ENSURE_PAIR_COUNT_ALLOCATIONS
// names a file that gets how many a run made that ends normally.
#include "alloc_fault_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

long g_count = 0;
int g_quiet = 0;  // how many quiet_allocations live

long number_from(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::atol(text) : 0;
}

void* allocate(std::size_t size) {
  static const long fail_at = number_from("ENSURE_PAIR_FAIL_ALLOCATION");
  for (;;) {
    bool failing = g_quiet == 0 && ++g_count == fail_at;
    void* memory = failing ? nullptr : std::malloc(size ? size : 1);
    if (memory) return memory;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Written when the run returns from main, as a run that ends normally does.
struct count_at_exit {
  ~count_at_exit() {
    const char* path = std::getenv("ENSURE_PAIR_COUNT_ALLOCATIONS");
    if (path == nullptr) return;
    if (FILE* out = std::fopen(path, "w")) {
      std::fprintf(out, "%ld\n", g_count);
      std::fclose(out);
    }
  }
} g_report;

}  // namespace

quiet_allocations::quiet_allocations() { ++g_quiet; }
quiet_allocations::~quiet_allocations() { --g_quiet; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
