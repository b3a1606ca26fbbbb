#pragma once

// Pixel storage as the kernel hands it out: one block of bytes, zeroed when made,
// that a bitmap holds and that the C++ API's Image takes over without a copy. Large
// blocks come straight from the system, aligned so that it can back them with large
// pages: a picture of 48 MiB then costs a few dozen page faults, not twelve thousand.
// Every block is counted in the kernel's total of pixel storage (peakPixelBytes), so
// a test sees how many copies of a picture a call made, wherever they are held.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "orvkrnu/Export.h"

namespace orvkrnu {

// A zeroed block of at least `bytes` bytes, its real size in `capacity`; null when
// the system has no memory for it. Released with releasePixelBlock, by the same capacity.
ORVKRNU_API uint8_t* allocatePixelBlock(size_t bytes, size_t& capacity);
ORVKRNU_API void releasePixelBlock(uint8_t* block, size_t capacity);
// The same within the budget of pixel storage (setStorageLimit), which is one for the
// whole process: null, with `overBudget` set, when the block would take the pixel
// storage that this process holds (every thread's, every picture's) above it.
ORVKRNU_API uint8_t* allocateBudgetedPixelBlock(size_t bytes, size_t& capacity, bool& overBudget);

class PixelBuffer {
public:
    PixelBuffer() = default;
    // `bytes` zero bytes; throws std::bad_alloc when they cannot be had.
    explicit PixelBuffer(size_t bytes) { assign(bytes, 0); }
    PixelBuffer(const PixelBuffer& other) { copyFrom(other.data_, other.size_); }
    PixelBuffer(PixelBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_), owned_(other.owned_) {
        other.forget();
    }
    PixelBuffer& operator=(const PixelBuffer& other) {
        if (this != &other) {
            PixelBuffer copy(other);
            swap(copy);
        }
        return *this;
    }
    PixelBuffer& operator=(PixelBuffer&& other) noexcept {
        PixelBuffer moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~PixelBuffer() { clear(); }

    // A buffer over bytes someone else owns and keeps alive for as long as it is
    // used: reading them costs no copy, and the buffer never releases them. A copy
    // of it owns its own bytes.
    static PixelBuffer borrowed(const uint8_t* data, size_t size) {
        PixelBuffer b;
        b.data_ = const_cast<uint8_t*>(data);  // only read: the kernel refuses writes into a lent bitmap
        b.size_ = size;
        b.capacity_ = size;
        b.owned_ = false;
        return b;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t& operator[](size_t i) { return data_[i]; }
    const uint8_t& operator[](size_t i) const { return data_[i]; }
    uint8_t* begin() { return data_; }
    uint8_t* end() { return data_ + size_; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }

    // `bytes` bytes of `value`; throws std::bad_alloc.
    void assign(size_t bytes, uint8_t value) {
        if (!owned_ || bytes > capacity_ || (bytes == 0 && capacity_ > 0)) {
            clear();
            if (bytes > 0) allocate(bytes);  // zeroed by the system
            if (value != 0) std::memset(data_, value, bytes);
        } else if (bytes > 0) {
            std::memset(data_, value, bytes);
        }
        size_ = bytes;
    }
    // `bytes` zero bytes counted against the budget of pixel storage: false, with the
    // buffer left empty, when they cannot be had, `overBudget` set when the budget is why.
    bool assignWithinBudget(size_t bytes, bool& overBudget) {
        clear();
        overBudget = false;
        if (bytes == 0) return true;
        size_t capacity = 0;
        uint8_t* block = allocateBudgetedPixelBlock(bytes, capacity, overBudget);
        if (block == nullptr) return false;
        data_ = block;
        size_ = bytes;
        capacity_ = capacity;
        return true;
    }
    // Keeps the first bytes; new ones are 0. Throws std::bad_alloc.
    void resize(size_t bytes) {
        if (owned_ && bytes <= capacity_) {
            if (bytes > size_) std::memset(data_ + size_, 0, bytes - size_);
            size_ = bytes;
            return;
        }
        PixelBuffer bigger(bytes);
        std::memcpy(bigger.data_, data_, std::min(size_, bytes));
        swap(bigger);
    }
    // Gives the bytes back to the system.
    void clear() {
        if (owned_ && data_ != nullptr) releasePixelBlock(data_, capacity_);
        forget();
    }
    void swap(PixelBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(owned_, other.owned_);
    }

    friend bool operator==(const PixelBuffer& a, const PixelBuffer& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }

private:
    void allocate(size_t bytes) {
        size_t capacity = 0;
        uint8_t* block = allocatePixelBlock(bytes, capacity);
        if (block == nullptr) throw std::bad_alloc();
        data_ = block;
        capacity_ = capacity;
        owned_ = true;
    }
    void copyFrom(const uint8_t* data, size_t size) {
        if (size == 0) return;
        allocate(size);
        std::memcpy(data_, data, size);
        size_ = size;
    }
    void forget() {
        data_ = nullptr;
        size_ = capacity_ = 0;
        owned_ = true;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool owned_ = true;
};

}  // namespace orvkrnu
