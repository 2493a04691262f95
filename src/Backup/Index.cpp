#include "Backup/Index.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

namespace Backup {

namespace {

// A hint to the processor that the memory at `p` will soon be read.
inline void prefetchAddress(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

}  // namespace

// ---- RecordArena -------------------------------------------------------------------------------

void RecordArena::grow(std::size_t atLeast) {
    std::size_t capacity = capacity_ < 256 ? 256 : capacity_ * 2;
    if (capacity < atLeast) capacity = atLeast;
    // A large block is moved by the system's page tables, not copied, when it grows or shrinks.
    auto* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
    if (grown == nullptr) throw std::bad_alloc();
    data_.release();
    data_.reset(grown);
    capacity_ = capacity;
}

void RecordArena::reserve(std::size_t bytes) {
    if (bytes > capacity_) grow(bytes);
}

void RecordArena::shrinkToFit() {
    if (size_ == capacity_) return;
    if (size_ == 0) {
        data_.reset();
        capacity_ = 0;
        return;
    }
    if (auto* shrunk = static_cast<char*>(std::realloc(data_.get(), size_))) {
        data_.release();
        data_.reset(shrunk);
        capacity_ = size_;
    }
}

void RecordArena::prefetch(std::size_t offset) const { prefetchAddress(data_.get() + offset); }

// ---- Hash --------------------------------------------------------------------------------------

namespace {

std::uint64_t processSeed() {
    static const std::uint64_t seed = [] {
        std::random_device source;
        return (std::uint64_t{source()} << 32) ^ source() ^ 0x9E3779B97F4A7C15ull;
    }();
    return seed;
}

std::uint64_t finalMix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    k ^= k >> 33;
    return k;
}

}  // namespace

std::uint64_t keyHash(std::string_view bytes) {
    static const std::uint64_t seed = processSeed();
    std::uint64_t h = seed ^ (bytes.size() * 0x9E3779B97F4A7C15ull);
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0x87C37B91114253D5ull;
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        h = (h ^ word) * 0x4CF5AD432745937Full;
        h ^= h >> 29;
    }
    return finalMix(h);
}

// ---- KeyIndex ----------------------------------------------------------------------------------

namespace {

constexpr unsigned offsetBits = 40;
constexpr std::uint64_t offsetMask = (std::uint64_t{1} << offsetBits) - 1;

std::uint64_t tagOf(std::uint64_t hash) { return hash >> offsetBits; }
std::size_t offsetOf(std::uint64_t slot) { return static_cast<std::size_t>((slot & offsetMask) - 1); }

// Slots for `count` keys, the index at most 5/8 full (a power of two, at least 16).
std::size_t slotsFor(std::size_t count) {
    std::size_t slots = 16;
    while (slots / 8 * 5 < count) slots *= 2;
    return slots;
}

}  // namespace

void KeyIndex::reserve(std::size_t count) {
    const std::size_t wanted = slotsFor(count);
    if (count_ != 0 || wanted <= slots_.size()) return;
    slots_.assign(wanted, 0);
}

void KeyIndex::rehash(const RecordArena& arena, std::size_t slotCount) {
    std::vector<std::uint64_t> old(slotCount, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t slot : old) {
        if (slot == 0) continue;
        std::size_t offset = offsetOf(slot);
        std::size_t pos = keyHash(arena.stringAt(offset)) & mask;
        while (slots_[pos] != 0) pos = (pos + 1) & mask;
        slots_[pos] = slot;
    }
}

void KeyIndex::prefetchSlot(std::uint64_t hash) const { prefetchAddress(&slots_[hash & (slots_.size() - 1)]); }

std::size_t KeyIndex::insert(const RecordArena& arena, std::size_t offset) {
    if (slots_.size() < slotsFor(count_ + 1)) rehash(arena, slotsFor(count_ + 1));
    std::size_t at = offset;
    const std::string_view key = arena.stringAt(at);
    return insertHashed(arena, offset, key, keyHash(key));
}

std::size_t KeyIndex::insertHashed(const RecordArena& arena, std::size_t offset, std::string_view key,
                                   std::uint64_t hash) {
    if (offset >= offsetMask) throw std::length_error("KeyIndex: record offset beyond 1 TiB");
    const std::uint64_t slot = (tagOf(hash) << offsetBits) | (offset + 1);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
        const std::uint64_t held = slots_[pos];
        if (held == 0) {
            slots_[pos] = slot;
            ++count_;
            return npos;
        }
        if ((held >> offsetBits) != tagOf(hash)) continue;
        std::size_t other = offsetOf(held);
        const std::size_t previous = other;
        if (arena.stringAt(other) == key) {
            slots_[pos] = slot;
            return previous;
        }
    }
}

void KeyIndex::insertEach(const RecordArena& arena, std::span<const std::size_t> offsets) {
    if (slots_.size() < slotsFor(count_ + offsets.size())) rehash(arena, slotsFor(count_ + offsets.size()));
    std::string_view keys[batch];
    std::uint64_t hashes[batch];
    while (!offsets.empty()) {
        const std::size_t n = std::min(offsets.size(), batch);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = offsets[i];
            keys[i] = arena.stringAt(at);
            hashes[i] = keyHash(keys[i]);
            prefetchSlot(hashes[i]);
        }
        for (std::size_t i = 0; i < n; ++i) insertHashed(arena, offsets[i], keys[i], hashes[i]);
        offsets = offsets.subspan(n);
    }
}

std::size_t KeyIndex::find(const RecordArena& arena, std::string_view key) const {
    if (count_ == 0) return npos;
    return findHashed(arena, key, keyHash(key));
}

std::size_t KeyIndex::findHashed(const RecordArena& arena, std::string_view key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
        const std::uint64_t held = slots_[pos];
        if (held == 0) return npos;
        if ((held >> offsetBits) != tagOf(hash)) continue;
        std::size_t offset = offsetOf(held);
        const std::size_t record = offset;
        if (arena.stringAt(offset) == key) return record;
    }
}

void KeyIndex::findEach(const RecordArena& arena, std::span<const std::string_view> keys, std::size_t* out) const {
    if (count_ == 0) {
        std::fill(out, out + keys.size(), npos);
        return;
    }
    const std::size_t mask = slots_.size() - 1;
    std::uint64_t hashes[batch];
    while (!keys.empty()) {
        const std::size_t n = std::min(keys.size(), batch);
        // First the slots of every key, then the records that their first slots name (a key
        // that is in is most often at its first slot), then the comparisons.
        for (std::size_t i = 0; i < n; ++i) {
            hashes[i] = keyHash(keys[i]);
            prefetchSlot(hashes[i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t held = slots_[hashes[i] & mask];
            if (held != 0 && (held >> offsetBits) == tagOf(hashes[i])) arena.prefetch(offsetOf(held));
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = findHashed(arena, keys[i], hashes[i]);
        keys = keys.subspan(n);
        out += n;
    }
}

// ---- NameSet -----------------------------------------------------------------------------------

void NameSet::add(std::string_view name) {
    arena_.appendString(name);
    arena_.appendByte(unmarked);
    ++added_;
}

void NameSet::seal() {
    arena_.shrinkToFit();
    index_.reserve(added_);
    std::size_t records[KeyIndex::batch];
    std::size_t n = 0;
    const auto flush = [&] {
        index_.insertEach(arena_, std::span<const std::size_t>(records, n));
        n = 0;
    };
    for (std::size_t offset = 0; offset < arena_.size();) {
        records[n++] = offset;
        arena_.stringAt(offset);
        ++offset;  // the flag
        if (n == KeyIndex::batch) flush();
    }
    flush();
    if (index_.size() == added_) return;
    // A name added more than once: only the record that the index holds counts.
    for (std::size_t offset = 0; offset < arena_.size();) {
        const std::size_t record = offset;
        const std::string_view name = arena_.stringAt(offset);
        if (index_.find(arena_, name) != record) arena_.setByte(offset, repeated);
        ++offset;
    }
}

bool NameSet::contains(std::string_view name) const { return index_.find(arena_, name) != KeyIndex::npos; }

void NameSet::containsEach(std::span<const std::string_view> names, bool* found) const {
    std::size_t offsets[KeyIndex::batch];
    while (!names.empty()) {
        const std::size_t n = std::min(names.size(), KeyIndex::batch);
        index_.findEach(arena_, names.first(n), offsets);
        for (std::size_t i = 0; i < n; ++i) found[i] = offsets[i] != KeyIndex::npos;
        names = names.subspan(n);
        found += n;
    }
}

void NameSet::markEach(std::span<const std::string_view> names) {
    std::size_t offsets[KeyIndex::batch];
    while (!names.empty()) {
        const std::size_t n = std::min(names.size(), KeyIndex::batch);
        index_.findEach(arena_, names.first(n), offsets);
        for (std::size_t i = 0; i < n; ++i) {
            if (offsets[i] == KeyIndex::npos) continue;
            arena_.stringAt(offsets[i]);
            arena_.setByte(offsets[i], marked);
        }
        names = names.subspan(n);
    }
}

bool NameSet::mark(std::string_view name) {
    std::size_t offset = index_.find(arena_, name);
    if (offset == KeyIndex::npos) return false;
    arena_.stringAt(offset);
    arena_.setByte(offset, marked);
    return true;
}

}  // namespace Backup
