// Giving freed memory back to the system after a burst. glibc keeps the heap that one large
// message or a crowd of queued lines grew to (freed, but still the process's), so without this
// the daemon would stay at the size of the largest flood it ever saw.
#pragma once

#include <cstddef>

// A bus message or a burst of event lines of this size asks for memory to be given back.
inline constexpr size_t LARGE_BURST_BYTES = 1u << 20;

// Start-up, before any thread: large blocks are mapped apart from the heap whatever came before.
void memory_return_setup();

// Trims the heap now; the calling thread pays for the walk over it.
void give_back_freed_memory();

// Trims within about a second, once for any number of requests meanwhile: callable from any
// thread, cheap, and run by the main loop.
void give_back_freed_memory_soon();
