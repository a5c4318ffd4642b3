// SPDX-License-Identifier: MIT
// The bytes of a PE image, from a file or from memory: the one source that
// every reader of the image takes, so that its version, its certificate
// table, its digest and its signature all come from the same bytes.
#ifndef KESTROM_TOOLS_PE_BYTES_HPP
#define KESTROM_TOOLS_PE_BYTES_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os.hpp"
#include "sha256.hpp"

namespace kestrom {

// The bytes of an image, read at offsets.  From a file, they are the size
// bytes that it had when it was opened, and each is read from the file
// once: a read of at most pageSize bytes reads the pages of the file that
// it touches and keeps them (a few for a sound image; every page that the
// readers of its structures can touch, under 4 MiB, for the most hostile
// one; past maxKept pages, none more), and a longer read takes the pages
// kept and reads the rest without keeping it.  The readers read the
// structures in short pieces and the digest and the signature, which do not
// overlap, in long ones, so that they see one state of the file however it
// changes meanwhile.
//
// Asked for before the first read, the SHA-256 of the whole file comes from
// the same reads: each byte is hashed as it comes, in order, from the pages
// kept or, for a long read ahead of the bytes hashed so far (a certificate
// table read before the digest reaches it), from a copy of at most
// maxAhead bytes; at the end the bytes that no reader read are read.
//
// Neither the file nor the bytes in memory are owned: they must outlive
// the ImageBytes.  One ImageBytes is read by one thread at a time.
class ImageBytes {
public:
	static constexpr std::size_t pageSize = 4096;
	static constexpr std::size_t maxKept = 2048; // pages, 8 MiB
	static constexpr std::size_t maxAhead = 16 << 20; // bytes read ahead of the hash, kept

	explicit ImageBytes(const os::File &file) : size_(file.size()), file_(&file) {}
	// size bytes at data, which may be null when size is 0.
	ImageBytes(const unsigned char *data, std::size_t size) : size_(size), data_(data) {}
	ImageBytes(const ImageBytes &) = delete;
	ImageBytes &operator=(const ImageBytes &) = delete;

	std::uint64_t size() const { return size_; }
	// Exactly n bytes at off into buf: false when they are not all in the
	// image, or the file cannot give them (it has shrunk, or a read failed).
	bool readAt(std::uint64_t off, void *buf, std::size_t n) const
	{
		if (off > size_ || n > size_ - off)
			return false;
		if (file_)
			return readFile(off, static_cast<unsigned char *>(buf), n);
		if (n)
			std::memcpy(buf, data_ + off, n);
		return true;
	}
	// The file read, or nullptr for bytes in memory.
	const os::File *file() const { return file_; }

	// Hashes the whole file as it is read; before the first read.
	void hashWhole() { hashing_ = true; }
	// Once, after the readers: the SHA-256 of all size() bytes, reading
	// those that no reader did (without hashWhole, those read but not
	// kept too).  false when the file cannot give them.
	bool wholeSha256(Sha256::Digest &out) const;
	// The bytes read from the file so far.
	std::uint64_t bytesRead() const { return bytesRead_; }

private:
	struct Page {
		std::uint64_t index; // its offset in the file, over pageSize
		const unsigned char *bytes; // in one of blocks_
	};
	struct Ahead {
		std::uint64_t off;
		std::vector<unsigned char> bytes;
	};
	bool readFile(std::uint64_t off, unsigned char *buf, std::size_t n) const;
	bool fromFile(std::uint64_t off, unsigned char *buf, std::size_t n, bool kept) const;
	void hash(std::uint64_t off, const unsigned char *bytes, std::size_t n, bool kept) const;
	void catchUp() const;
	const Page *pageAt(std::uint64_t index) const;
	bool readThrough(std::uint64_t off, unsigned char *buf, std::size_t n) const;
	bool keep(std::uint64_t first, std::uint64_t last) const;
	std::size_t pageLength(std::uint64_t index) const;
	std::size_t firstAtOrAfter(std::uint64_t index) const;

	std::uint64_t size_;
	const os::File *file_ = nullptr;
	const unsigned char *data_ = nullptr;
	mutable std::vector<Page> pages_; // by index, ascending
	mutable std::vector<std::unique_ptr<unsigned char[]>> blocks_; // each a run of pages read at once
	mutable std::size_t recent_ = 0; // a hint: the page last looked for
	mutable std::uint64_t bytesRead_ = 0;
	mutable bool hashing_ = false;
	mutable Sha256 whole_;
	mutable std::uint64_t hashed_ = 0; // the bytes before it are in whole_
	mutable std::vector<Ahead> ahead_; // long reads past hashed_, by offset
	mutable std::size_t aheadSize_ = 0;
};

// What a reader of the PE format finds (see each reader for what each
// means to it).
enum class PeStatus { ok, noVersion, notPe, malformed, unreadable };

namespace pe {

// What a step of a reader returns, in the way of an Error: nothing (ok)
// when the reader goes on to its next step, else the fault it stops at,
// for that reader: the bytes are no PE image, hold no version, are
// malformed or cannot be read.  A fault has its reason, static text (or
// nullptr, for notPe), and the file offset that the reason names (0:
// none).  True when the reader stops, as an Error is true when an
// operation failed.
struct [[nodiscard]] Fault {
	PeStatus status = PeStatus::ok;
	const char *reason = nullptr;
	std::uint64_t at = 0;
	explicit operator bool() const { return status != PeStatus::ok; }
};

// A reader's reason with the file offset it names, when it names one, as
// the tool shows it: "why (at offset 0x1a40)".
std::string placedReason(const char *why, std::uint64_t at);

// n bytes at off into buf, n at most the buffer's size: ok; malformed,
// with outside as the reason, when they are not all in the image;
// unreadable when the file cannot give them.
inline Fault readRange(const ImageBytes &image, std::uint64_t off, void *buf, std::uint64_t n,
			 const char *outside)
{
	if (off > image.size() || n > image.size() - off)
		return {PeStatus::malformed, outside};
	if (!image.readAt(off, buf, static_cast<std::size_t>(n)))
		return {PeStatus::unreadable, "the file cannot be read"};
	return {};
}

} // namespace pe
} // namespace kestrom

#endif
