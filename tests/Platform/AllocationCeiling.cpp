// AllocationCeiling.cpp: the replaced global operator new and delete behind
// AllocationCeiling.h. Every form goes through malloc and free, so the sanitizers
// still see each block; only the ceiling and the bookkeeping are added.
#include "AllocationCeiling.h"

#include <cstdlib>
#include <new>

namespace {

bool g_active = false;
std::size_t g_ceiling = 0;
std::size_t g_largest = 0;
std::size_t g_refusals = 0;

void* Allocate(std::size_t size) {
    if (g_active) {
        if (size > g_largest) {
            g_largest = size;
        }
        if (size > g_ceiling) {
            ++g_refusals;
            throw std::bad_alloc();
        }
    }
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

AllocationCeiling::AllocationCeiling(std::size_t ceiling) {
    g_ceiling = ceiling;
    g_largest = 0;
    g_refusals = 0;
    g_active = true;
}

AllocationCeiling::~AllocationCeiling() {
    g_active = false;
}

std::size_t AllocationCeiling::LargestRequest() const {
    return g_largest;
}

std::size_t AllocationCeiling::Refusals() const {
    return g_refusals;
}

void* operator new(std::size_t size) {
    return Allocate(size);
}

void* operator new[](std::size_t size) {
    return Allocate(size);
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete[](void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
