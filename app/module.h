// The module the report names: the running executable's file name and the
// address at which it was loaded, learnt once at start-up.
#ifndef NOTESUM_APP_MODULE_H_
#define NOTESUM_APP_MODULE_H_

#include <cstdint>
#include <string_view>

namespace notesum {

// Learns what the report names: the executable's file name, from
// /proc/self/exe where /proc is mounted and otherwise from the path the
// kernel executed, never from the name the program was started by; and
// where it was loaded. Called once at start-up.
void LearnModule();

// The file name of the running executable, without its folder.
std::string_view ModuleName();
// Offset of a code address from the executable's load address.
std::uintptr_t ModuleOffset(std::uintptr_t address);

}  // namespace notesum

#endif  // NOTESUM_APP_MODULE_H_
