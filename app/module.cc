#include "app/module.h"

#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace notesum {
namespace {

char g_module_name[256] = "notesum";
std::uintptr_t g_load_address = 0;

// Whether `path` is the running executable itself.
bool IsTheRunningProgram(const char* path) {
  struct stat named;
  struct stat running;
  return stat(path, &named) == 0 && stat("/proc/self/exe", &running) == 0 &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

void InitModuleName() {
  // readlink does not end the name; the zeros after it do, whatever it reads.
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // Without /proc, the path the kernel executed, which every Linux since
  // 2.6.26 hands to every program, as a number: argv[0] is whatever the
  // caller chose.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::string_view full = n > 0 ? std::string_view(path, static_cast<std::size_t>(n)) : executed;
  // The kernel marks an executable whose name was removed after it started,
  // but a file may also really be named so. Counting links cannot tell: the
  // name run may be gone while another link keeps the file. Only a file of
  // that very name that is the running program keeps the suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (n > 0 && full.ends_with(kDeleted) && !IsTheRunningProgram(path)) {
    full.remove_suffix(kDeleted.size());
  }
  const std::size_t slash = full.rfind('/');
  if (slash != std::string_view::npos) full.remove_prefix(slash + 1);
  const std::size_t kept = std::min(full.size(), sizeof g_module_name - 1);
  std::memcpy(g_module_name, full.data(), kept);
  g_module_name[kept] = '\0';
}

int FindLoadAddress(dl_phdr_info* info, std::size_t, void*) {
  // The first object listed is the executable itself. Its image starts at
  // the lowest address of its loadable segments.
  std::uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      lowest = std::min<std::uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
    }
  }
  g_load_address = info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest);
  return 1;
}

}  // namespace

void LearnModule() {
  InitModuleName();
  dl_iterate_phdr(FindLoadAddress, nullptr);
}

std::string_view ModuleName() { return g_module_name; }

std::uintptr_t ModuleOffset(std::uintptr_t address) { return address - g_load_address; }

}  // namespace notesum
