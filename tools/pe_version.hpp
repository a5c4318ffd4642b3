// Placeholder until the reader lands.
#ifndef KESTROM_TOOLS_PE_VERSION_HPP
#define KESTROM_TOOLS_PE_VERSION_HPP
#include <cstddef>
#include <cstdint>
namespace kestrom {
enum class PeStatus { ok, noVersion, notPe, malformed, unreadable };
// part runs from the most to the least significant number, and is all zeros unless status is ok.
struct PeVersion { PeStatus status; std::uint16_t part[4]; };
PeVersion readPeVersion(const unsigned char *data, std::size_t size) noexcept;
PeVersion readPeFileVersion(const char *path) noexcept;
}
#endif
