// SPDX-License-Identifier: MIT
// The image's bytes: from memory as they are, from a file through the
// pages kept.
#include "pe_bytes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pe_format.hpp"

namespace kestrom {

namespace {

using pe::u64;

// The readers of the structures touch at most 65,535 section headers (16-bit
// counts), two directories of 65,535 ID entries and a few pages more, so
// that for them every page is kept.
constexpr u64 most16 = 0xffff;
static_assert((most16 * pe::sectionHeaderSize + 2 * most16 * pe::resourceEntrySize) /
			      ImageBytes::pageSize + 16 < ImageBytes::maxKept);

} // namespace

// n bytes at off, which lie in the image, into out.
bool ImageBytes::readFile(u64 off, unsigned char *out, std::size_t n) const
{
	if (!n)
		return true;
	if (recent_ < pages_.size()) { // most reads lie in the page the last one was in
		const Page &p = pages_[recent_];
		u64 start = p.index * pageSize;
		if (off >= start && off - start + n <= pageLength(p.index)) {
			std::memcpy(out, p.bytes + (off - start), n);
			return true;
		}
	}
	if (n <= pageSize && !keep(off / pageSize, (off + n - 1) / pageSize))
		return false;
	return readThrough(off, out, n);
}

std::size_t ImageBytes::pageLength(u64 index) const
{
	u64 rest = size_ - index * pageSize;
	return rest < pageSize ? static_cast<std::size_t>(rest) : pageSize;
}

// Reads go mostly forward, in the page last read from or the next one,
// which are looked at before the search.
std::size_t ImageBytes::firstAtOrAfter(u64 index) const
{
	for (std::size_t at = recent_; at < pages_.size() && at <= recent_ + 1; at++)
		if (pages_[at].index == index)
			return recent_ = at;
	auto at = std::lower_bound(pages_.begin(), pages_.end(), index,
				   [](const Page &p, u64 i) { return p.index < i; });
	return recent_ = static_cast<std::size_t>(at - pages_.begin());
}

// Pages first to last (at most two) kept, and the one after them too, read
// ahead, since the next read of a structure is most often just past the
// last; a page already kept is never read again.  false only when the file
// cannot give the pages.
bool ImageBytes::keep(u64 first, u64 last) const
{
	u64 count = (size_ + pageSize - 1) / pageSize;
	if (last + 1 < count)
		last++;
	std::size_t at = firstAtOrAfter(first);
	for (u64 i = first; i <= last;) {
		if (at < pages_.size() && pages_[at].index == i) {
			i++, at++;
			continue;
		}
		// The run of pages missing from i, read at once.
		u64 end = at < pages_.size() && pages_[at].index <= last ? pages_[at].index : last + 1;
		if (pages_.size() + (end - i) > maxKept)
			return true;
		std::size_t length = static_cast<std::size_t>((end - i - 1) * pageSize) + pageLength(end - 1);
		std::unique_ptr<unsigned char[]> block(new unsigned char[length]);
		if (!file_->readAt(i * pageSize, block.get(), length))
			return false;
		Page run[3]; // at most last - first + 1
		for (u64 k = i; k < end; k++)
			run[k - i] = {k, block.get() + (k - i) * pageSize};
		blocks_.push_back(std::move(block));
		pages_.insert(pages_.begin() + static_cast<std::ptrdiff_t>(at), run, run + (end - i));
		at += static_cast<std::size_t>(end - i);
		i = end;
	}
	return true;
}

// [off, off + n): what lies in pages kept copied from them, the rest read
// from the file.
bool ImageBytes::readThrough(u64 off, unsigned char *out, std::size_t n) const
{
	u64 end = off + n;
	for (std::size_t at = firstAtOrAfter(off / pageSize); off < end; at++) {
		u64 pageStart = at < pages_.size() ? pages_[at].index * pageSize : end;
		if (pageStart > off) { // a gap before the next page kept
			u64 gap = std::min(pageStart, end) - off;
			if (!file_->readAt(off, out, static_cast<std::size_t>(gap)))
				return false;
			out += gap, off += gap;
			if (off == end)
				break;
		}
		const Page &p = pages_[at];
		u64 from = off - p.index * pageSize;
		u64 take = std::min<u64>(pageLength(p.index) - from, end - off);
		std::memcpy(out, p.bytes + from, static_cast<std::size_t>(take));
		out += take, off += take;
	}
	return true;
}

std::string pe::placedReason(const char *why, u64 at)
{
	char place[40] = "";
	if (at)
		std::snprintf(place, sizeof place, " (at offset 0x%llx)", static_cast<unsigned long long>(at));
	return why + std::string(place);
}

} // namespace kestrom
