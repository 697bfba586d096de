// AllocationCeiling.h: a guard that refuses, while it lives, every operator new
// request above a ceiling (std::bad_alloc, as an exhausted heap would) and records
// the largest request made. The platform test program replaces the global
// operator new for this (AllocationCeiling.cpp); outside a guard every request is
// passed to malloc unchanged. Not thread-safe: the guard is for single-threaded tests.
#ifndef TESTS_PLATFORM_ALLOCATIONCEILING_H
#define TESTS_PLATFORM_ALLOCATIONCEILING_H

#include <cstddef>

class AllocationCeiling {
public:
    explicit AllocationCeiling(std::size_t ceiling);
    ~AllocationCeiling();
    AllocationCeiling(const AllocationCeiling&) = delete;
    AllocationCeiling& operator=(const AllocationCeiling&) = delete;

    // The largest request seen while the guard lived, refused or not.
    std::size_t LargestRequest() const;
    // How many requests were refused.
    std::size_t Refusals() const;
};

#endif
