#include "pe_version.hpp"
namespace kestrom {
PeVersion readPeVersion(const unsigned char *, std::size_t) noexcept { return {PeStatus::notPe, {}}; }
PeVersion readPeFileVersion(const char *) noexcept { return {PeStatus::unreadable, {}}; }
}
