#pragma once
// The C library's allocator in a program that runs for days.

namespace base {

// Keeps the allocator to two arenas. Left alone it gives each thread that allocates while
// others do an arena of its own, up to eight per core, and each arena keeps the free blocks
// its threads left behind: a chat or a tunnel that starts a thread for every exchange or
// request collects them one by one over hours. With two, those threads share an arena and
// reuse its free blocks. MALLOC_ARENA_MAX in the environment, when set, is left to rule.
// Call it before any thread starts.
void limitAllocatorArenas();

}  // namespace base
