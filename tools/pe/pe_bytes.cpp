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
		if (!fromFile(i * pageSize, block.get(), length, true))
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
			if (!fromFile(off, out, static_cast<std::size_t>(gap), false))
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

// n bytes at off read from the file into out, counted and, with the whole
// file hashed, hashed; kept when they go into a page kept.
bool ImageBytes::fromFile(u64 off, unsigned char *out, std::size_t n, bool kept) const
{
	if (!file_->readAt(off, out, n))
		return false;
	bytesRead_ += n;
	if (hashing_)
		hash(off, out, n, kept);
	return true;
}

const ImageBytes::Page *ImageBytes::pageAt(u64 index) const
{
	auto at = std::lower_bound(pages_.begin(), pages_.end(), index,
				   [](const Page &p, u64 i) { return p.index < i; });
	return at != pages_.end() && at->index == index ? &*at : nullptr;
}

// The bytes from hashed_ on that are in memory, hashed, and the copies
// that are then behind it dropped.
void ImageBytes::catchUp() const
{
	while (hashed_ < size_) {
		if (const Page *p = pageAt(hashed_ / pageSize)) {
			std::size_t from = static_cast<std::size_t>(hashed_ - p->index * pageSize);
			std::size_t n = pageLength(p->index) - from;
			whole_.update(p->bytes + from, n);
			hashed_ += n;
			continue;
		}
		auto a = std::find_if(ahead_.begin(), ahead_.end(), [&](const Ahead &x) {
			return x.off <= hashed_ && hashed_ - x.off < x.bytes.size();
		});
		if (a == ahead_.end())
			break;
		std::size_t from = static_cast<std::size_t>(hashed_ - a->off);
		whole_.update(a->bytes.data() + from, a->bytes.size() - from);
		hashed_ = a->off + a->bytes.size();
	}
	for (std::size_t i = ahead_.size(); i-- > 0;)
		if (ahead_[i].off + ahead_[i].bytes.size() <= hashed_) {
			aheadSize_ -= ahead_[i].bytes.size();
			ahead_.erase(ahead_.begin() + static_cast<std::ptrdiff_t>(i));
		}
}

// Bytes just read at off: hashed when they reach hashed_; copied when they
// lie ahead of it and will not be kept, while the copies stay under
// maxAhead (past it, they are read again at the end).
void ImageBytes::hash(u64 off, const unsigned char *bytes, std::size_t n, bool kept) const
{
	catchUp();
	if (off <= hashed_ && hashed_ - off < n) {
		std::size_t from = static_cast<std::size_t>(hashed_ - off);
		whole_.update(bytes + from, n - from);
		hashed_ = off + n;
		catchUp();
	} else if (off > hashed_ && !kept && n <= maxAhead - aheadSize_) {
		ahead_.push_back({off, std::vector<unsigned char>(bytes, bytes + n)});
		aheadSize_ += n;
	}
}

bool ImageBytes::wholeSha256(Sha256::Digest &out) const
{
	if (!file_) {
		Sha256 h;
		h.update(data_, static_cast<std::size_t>(size_));
		out = h.finish();
		return true;
	}
	hashing_ = true; // at the latest now: the pages kept count from the first byte
	catchUp();
	constexpr std::size_t chunk = 64 << 10;
	std::vector<unsigned char> buf;
	while (hashed_ < size_) {
		// Up to the next bytes in memory, which are not read again.
		u64 next = size_;
		auto page = std::lower_bound(pages_.begin(), pages_.end(), hashed_ / pageSize + 1,
					     [](const Page &p, u64 i) { return p.index < i; });
		if (page != pages_.end())
			next = std::min(next, page->index * pageSize);
		for (const Ahead &a : ahead_)
			if (a.off > hashed_)
				next = std::min(next, a.off);
		std::size_t n = static_cast<std::size_t>(std::min<u64>(next - hashed_, chunk));
		buf.resize(n);
		if (!fromFile(hashed_, buf.data(), n, false))
			return false;
	}
	out = whole_.finish();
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
