// SPDX-License-Identifier: MIT
// The one way the tool's operations fail.
#ifndef KESTROM_TOOLS_ERROR_HPP
#define KESTROM_TOOLS_ERROR_HPP

#include <string>
#include <utility>

namespace kestrom {

// What every operation of the tool that can fail returns: nothing on
// success, else a short message that says why, without repeating what the
// caller was working on.  One convention everywhere, so that no failure can
// hide in a flag that a caller forgot to read.
class [[nodiscard]] Error {
public:
	Error() = default;
	Error(std::string why) : why_(std::move(why)) {}
	Error(const char *why) : why_(why) {}
	explicit operator bool() const { return !why_.empty(); }
	const std::string &why() const { return why_; }

private:
	std::string why_;
};

} // namespace kestrom

#endif
