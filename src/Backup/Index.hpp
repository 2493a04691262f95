// Compact tables of byte strings for the large sets of names that a snapshot brings (a million
// etags, a million paths): the strings lie one after the other in one buffer, and an open-
// addressing hash index finds them. Per string this costs its bytes, a length of one to a few
// bytes and one 8-byte slot (or two), against some 60 to 100 bytes for a std::string in a node
// or a flat set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace Backup {

// A growing buffer of records, each addressed by the offset at which it begins. A record is
// written as any sequence of strings (a length, then the bytes), lengths and single bytes; it
// is read back in the same order from its offset.
class RecordArena {
public:
    RecordArena() = default;
    // A moved-from arena is empty.
    RecordArena(RecordArena&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
    RecordArena& operator=(RecordArena&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    std::size_t size() const { return size_; }
    // Asks the memory of the record at `offset` to be brought near (a hint; no effect on results).
    void prefetch(std::size_t offset) const;
    // The bytes that the buffer holds from the system, used or not.
    std::size_t capacityBytes() const { return capacity_; }
    void reserve(std::size_t bytes);
    // Gives back what is beyond the size (for a large buffer, without copying it).
    void shrinkToFit();
    void clear() { size_ = 0; }

    void appendByte(unsigned char byte) {
        if (size_ == capacity_) grow(size_ + 1);
        data_.get()[size_++] = static_cast<char>(byte);
    }
    // Seven bits a byte, lowest first; the high bit says that another byte follows.
    void appendLength(std::size_t length) {
        while (length >= 0x80) {
            appendByte(static_cast<unsigned char>(length | 0x80));
            length >>= 7;
        }
        appendByte(static_cast<unsigned char>(length));
    }
    void appendString(std::string_view bytes) {
        appendLength(bytes.size());
        if (bytes.empty()) return;
        if (capacity_ - size_ < bytes.size()) grow(size_ + bytes.size());
        std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }

    // Readers: each reads at `offset` and moves it past what it read.
    unsigned char byteAt(std::size_t& offset) const { return static_cast<unsigned char>(data_.get()[offset++]); }
    std::size_t lengthAt(std::size_t& offset) const {
        std::size_t length = 0;
        for (unsigned shift = 0;; shift += 7) {
            const unsigned char b = byteAt(offset);
            length |= static_cast<std::size_t>(b & 0x7F) << shift;
            if (b < 0x80) return length;
        }
    }
    std::string_view stringAt(std::size_t& offset) const {
        const std::size_t length = lengthAt(offset);
        const std::string_view bytes(data_.get() + offset, length);
        offset += length;
        return bytes;
    }
    // Changes the byte at `offset` (a mark kept in a record).
    void setByte(std::size_t offset, unsigned char byte) { data_.get()[offset] = static_cast<char>(byte); }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    void grow(std::size_t atLeast);

    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The hash of a byte string used by the indexes, seeded once per process so that a crafted set
// of keys cannot be made to collide in advance.
std::uint64_t keyHash(std::string_view bytes);

// A hash index over the records of an arena whose records each begin with a string, their key.
// Keys compare as exact bytes. The index stores offsets only: it is read with its arena.
class KeyIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    KeyIndex() = default;
    // A moved-from index is empty.
    KeyIndex(KeyIndex&& other) noexcept : slots_(std::move(other.slots_)), count_(std::exchange(other.count_, 0)) {
        other.slots_.clear();
    }
    KeyIndex& operator=(KeyIndex&& other) noexcept {
        slots_ = std::move(other.slots_);
        other.slots_.clear();
        count_ = std::exchange(other.count_, 0);
        return *this;
    }

    // Room for `count` keys without growing; before the first key only (later it does nothing).
    void reserve(std::size_t count);
    // Indexes the record at `offset`. When a record with an equal key is indexed already, the new
    // one takes its place and its offset is given back; else npos.
    std::size_t insert(const RecordArena& arena, std::size_t offset);
    // The offset of the record whose key equals `key`, or npos.
    std::size_t find(const RecordArena& arena, std::string_view key) const;
    // find for each key at once: out[i] = find(arena, keys[i]). For a large index this is much
    // faster than one at a time: the memory of every lookup is asked for before any is needed.
    void findEach(const RecordArena& arena, std::span<const std::string_view> keys, std::size_t* out) const;
    // insert for each record at once, in order; the offsets that they replace are not given.
    void insertEach(const RecordArena& arena, std::span<const std::size_t> offsets);
    std::size_t size() const { return count_; }
    std::size_t memoryBytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

    // The most keys that findEach and insertEach take in one call with profit.
    static constexpr std::size_t batch = 32;

private:
    void rehash(const RecordArena& arena, std::size_t slotCount);
    std::size_t insertHashed(const RecordArena& arena, std::size_t offset, std::string_view key, std::uint64_t hash);
    std::size_t findHashed(const RecordArena& arena, std::string_view key, std::uint64_t hash) const;
    void prefetchSlot(std::uint64_t hash) const;

    // 0: empty; else the top 24 bits of the key's hash, then the record's offset + 1 (40 bits).
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

// A set of names, each with a mark: built once (add, then seal), then asked and marked. Holds
// each name once however often it was added.
class NameSet {
public:
    void add(std::string_view name);
    // Indexes what was added; add no more after it.
    void seal();

    std::size_t size() const { return index_.size(); }
    bool contains(std::string_view name) const;
    // contains for each name at once (see KeyIndex::findEach): found[i] = contains(names[i]).
    void containsEach(std::span<const std::string_view> names, bool* found) const;
    // Marks the name when it is in the set; false when it is not.
    bool mark(std::string_view name);
    // mark for each name at once.
    void markEach(std::span<const std::string_view> names);
    // Each name of the set that no call of `mark` has marked, in the order of addition.
    template <class OnName>
    void forEachUnmarked(OnName&& onName) const {
        for (std::size_t offset = 0; offset < arena_.size();) {
            const std::string_view name = arena_.stringAt(offset);
            if (arena_.byteAt(offset) == unmarked) onName(name);
        }
    }
    std::size_t memoryBytes() const { return arena_.capacityBytes() + index_.memoryBytes(); }

private:
    static constexpr unsigned char unmarked = 0;
    static constexpr unsigned char marked = 1;
    static constexpr unsigned char repeated = 2;  // a later record holds the same name

    // Records: the name, then its flag byte.
    RecordArena arena_;
    KeyIndex index_;
    std::size_t added_ = 0;
};

}  // namespace Backup
