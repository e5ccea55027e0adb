/*
 * Caps the C allocator at two arenas through mallopt, unless MALLOC_ARENA_MAX is set and
 * non-empty.
 */
#include "base/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace base {

void limitAllocatorArenas() {
#ifdef M_ARENA_MAX
  const char* set = std::getenv("MALLOC_ARENA_MAX");
  if (set != nullptr && *set != '\0') return;
  (void)mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace base
