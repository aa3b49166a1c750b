#pragma once
// unique_ptr aliases for C library handles: the deleter runs only for non-null pointers.

#include <memory>

namespace platform {

template <auto FreeFn>
struct CallFree {
  template <class T>
  void operator()(T* p) const noexcept { FreeFn(p); }
};

template <class T, auto FreeFn>
using CHandle = std::unique_ptr<T, CallFree<FreeFn>>;

}  // namespace platform
