// The ferrolt process: signal handling around one command line.
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/signals.h"
#include "flags/settings.h"

#ifdef FERROLT_JEMALLOC
// Linked against jemalloc: the workers, libmongoc's monitors and the
// checkpoint writer allocate and free many small command and reply buffers,
// and in glibc's arenas, shared between that many threads, the locking cost
// a quarter of the CPU of a copy of ten thousand small collections.
// Requests of 8 MiB and more would otherwise go to an arena that hands its
// pages back at once, so reply buffers of that size were faulted in and
// zeroed on every reply; cached like the others, they are reused. MALLOC_CONF
// still overrides this.
extern "C" {
// NOLINTNEXTLINE: jemalloc reads this exact global at start-up.
const char* malloc_conf = "oversize_threshold:0";
}
#endif

int main(int argc, char** argv) {
#ifndef FERROLT_JEMALLOC
  // Most of what a snapshot allocates is libmongoc's reply and command
  // buffers, up to a few MiB each, taken on one thread and freed on another.
  // With glibc's defaults such blocks are mapped afresh or come from arena
  // space that was handed back to the kernel when the last one was freed,
  // so every byte is faulted in and zeroed again: a third of a snapshot's
  // CPU. Kept in the arenas (up to 32 MiB spare each), they are reused.
  // Before any thread exists, so that every arena is made under these rules.
  constexpr int kKeptBytes = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kKeptBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptBytes);
#endif
  // First, before any other thread exists, so every thread inherits the
  // blocked signals and only the watcher receives them.
  ferrolt::cli::SignalWatcher signals;
  const std::vector<std::string> args(argv + 1, argv + argc);
  return ferrolt::cli::Main(args, ferrolt::flags::ProcessEnvironment(),
                            {&std::cin, &std::cout, &std::cerr}, signals.Context());
}
