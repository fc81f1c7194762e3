// SPDX-License-Identifier: MIT
// Bounded reader and writer over wire bytes. A failed read poisons the
// reader, so a chain of reads needs one check at the end; sub(n) hands out a
// child limited to one structure (an option, a label). Bounds are tested as
// n <= size - pos, which cannot wrap the way pos + n <= size can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace varnel {

class Reader {
public:
	Reader() = default;
	explicit Reader(std::span<const uint8_t> data) : data_(data) {}
	Reader(const void *data, size_t size)
		: data_(static_cast<const uint8_t *>(data), size) {}

	bool ok() const { return ok_; }
	size_t pos() const { return pos_; }
	size_t size() const { return data_.size(); }
	size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
	bool empty() const { return remaining() == 0; }
	std::span<const uint8_t> data() const { return data_; }

	bool can_read(size_t n) const { return ok_ && n <= data_.size() - pos_; }

	uint8_t read_u8()
	{
		if (!can_read(1))
			return fail<uint8_t>();
		return data_[pos_++];
	}
	// Big-endian, as on the wire.
	uint16_t read_u16()
	{
		if (!can_read(2))
			return fail<uint16_t>();
		uint16_t v = uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
		pos_ += 2;
		return v;
	}
	uint32_t read_u32()
	{
		if (!can_read(4))
			return fail<uint32_t>();
		uint32_t v = uint32_t(data_[pos_]) << 24 | uint32_t(data_[pos_ + 1]) << 16 |
			     uint32_t(data_[pos_ + 2]) << 8 | uint32_t(data_[pos_ + 3]);
		pos_ += 4;
		return v;
	}
	// Four bytes copied as they are: an IPv4 address stays in network order.
	uint32_t read_raw_u32()
	{
		if (!can_read(4))
			return fail<uint32_t>();
		uint32_t v;
		std::memcpy(&v, data_.data() + pos_, 4);
		pos_ += 4;
		return v;
	}
	std::span<const uint8_t> read_bytes(size_t n)
	{
		if (!can_read(n)) {
			ok_ = false;
			return {};
		}
		auto s = data_.subspan(pos_, n);
		pos_ += n;
		return s;
	}
	bool skip(size_t n) { return !read_bytes(n).empty() || (ok_ && n == 0); }
	// A child reader over the next n bytes; the parent moves past them.
	Reader sub(size_t n)
	{
		auto s = read_bytes(n);
		Reader r(s);
		r.ok_ = ok_;
		return r;
	}
	// Move to an absolute offset (compression pointers); poisons when out of range.
	bool seek(size_t offset)
	{
		if (!ok_ || offset > data_.size())
			return ok_ = false;
		pos_ = offset;
		return true;
	}

private:
	template <typename T> T fail()
	{
		ok_ = false;
		return T{};
	}

	std::span<const uint8_t> data_;
	size_t pos_ = 0;
	bool ok_ = true;
};

class Writer {
public:
	explicit Writer(std::span<uint8_t> out) : out_(out) {}
	Writer(void *out, size_t size) : out_(static_cast<uint8_t *>(out), size) {}

	bool ok() const { return ok_; }
	size_t pos() const { return pos_; }
	size_t room() const { return ok_ ? out_.size() - pos_ : 0; }

	bool put_u8(uint8_t v) { return put(&v, 1); }
	bool put_u16(uint16_t v)
	{
		uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
		return put(b, 2);
	}
	bool put_u32(uint32_t v)
	{
		uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
		return put(b, 4);
	}
	bool put_raw_u32(uint32_t v) { return put(&v, 4); }
	bool put(const void *data, size_t n)
	{
		if (!ok_ || n > out_.size() - pos_)
			return ok_ = false;
		if (n)
			std::memcpy(out_.data() + pos_, data, n);
		pos_ += n;
		return true;
	}

private:
	std::span<uint8_t> out_;
	size_t pos_ = 0;
	bool ok_ = true;
};

} // namespace varnel
