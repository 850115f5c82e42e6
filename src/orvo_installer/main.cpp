#include "orvo_installer/orvo_installer.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/threads.hpp"

int main(int argc, char** argv) {
  // Before any thread: they share the allocator's one arena instead of
  // reserving address space of their own.
  orvo_installer::utils::core::configure_memory_allocator();
  // Before anything is opened: a standard descriptor closed by the caller
  // must not be handed to the lock file or a log.
  orvo_installer::utils::core::open_closed_standard_descriptors();
  return orvo_installer::entrypoint(argc, argv);
}
