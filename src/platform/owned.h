// Owners for the library's few heap objects: the scanner object on the
// process heap, the line assembler and the scan workspace on the global heap.
// Each frees what it holds when it is reset or destroyed, so no code of the
// layers pairs a placement new with an explicit destructor call by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace pmscan::platform {

// One object of type T in memory from Alloc (zero-filled) and back to Free.
template <typename T, void* (*Alloc)(std::size_t), void (*Free)(void*)> class Owned {
public:
    constexpr Owned() = default;
    // Takes over an object made by another owner of the same heap (release()).
    explicit Owned(T* adopted) : object_(adopted) {}
    ~Owned() { reset(); }

    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    // Destroys what is held, then builds a new object; false (and nothing
    // held) when the memory cannot be had.
    template <typename... Args> bool emplace(Args&&... args) {
        reset();
        void* memory = Alloc(sizeof(T));
        if (!memory)
            return false;
        object_ = new (memory) T(std::forward<Args>(args)...);
        return true;
    }
    // Destroys and frees the object; the owner is empty before the
    // destructor runs, so what it does sees no half-dead object here.
    void reset() {
        if (T* object = object_) {
            object_ = nullptr;
            object->~T();
            Free(object);
        }
    }
    // Hands the object over to a plain pointer (the module's state).
    T* release() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

template <typename T> using HeapOwned = Owned<T, HeapAllocZero, HeapFree>;
template <typename T> using GlobalOwned = Owned<T, GlobalAllocZero, GlobalFree>;

// A zero-filled block of bytes on the global heap that only grows: a request
// it already holds room for keeps the block (and its contents).
class GlobalBlock {
public:
    constexpr GlobalBlock() = default;
    ~GlobalBlock() { Release(); }

    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;

    // At least `bytes` bytes; false (and nothing held) when they cannot be
    // had. Nothing is taken for 0 bytes.
    bool Reserve(uint32_t bytes) {
        if (bytes <= bytes_)
            return true;
        Release();
        data_ = static_cast<uint8_t*>(GlobalAllocZero(bytes));
        if (!data_)
            return false;
        bytes_ = bytes;
        return true;
    }
    void Release() {
        if (data_) {
            GlobalFree(data_);
            data_ = nullptr;
            bytes_ = 0;
        }
    }

    uint8_t* data() const { return data_; }
    uint32_t size() const { return bytes_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t bytes_ = 0;
};

} // namespace pmscan::platform
