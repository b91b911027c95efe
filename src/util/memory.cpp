#include "util/memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/exception.h"
#include "util/checked_arithmetic.h"

namespace brel {

void Memory_Cpu::copy_from_cpu(const void* cpu, int64_t size) {
  BREL_ASSERT_AT(size >= 0, report::memory_copy_from_cpu_size);
  if (cpu == data()) {
    return;
  }
  // A copy larger than the block would write past it.
  BREL_ASSERT(size <= this->size());
  std::memcpy(data(), cpu, static_cast<size_t>(size));
}

void Memory_Cpu::copy_to_cpu(void* cpu, int64_t size) {
  BREL_ASSERT_AT(size >= 0, report::memory_copy_to_cpu_size);
  if (cpu == data()) {
    return;
  }
  BREL_ASSERT(size <= this->size());
  std::memcpy(cpu, data(), static_cast<size_t>(size));
}

int64_t size_in_bytes(int64_t count, int64_t unit) {
  int64_t bytes = 0;
  if (!checked_multiply(count, unit, bytes)) {
    throw std::bad_alloc();
  }
  return bytes;
}

uint8_t* system_allocate(int64_t size) {
  BREL_ASSERT(size >= 0);
  // aligned_alloc wants a multiple of the alignment, and a block of 0 bytes still needs an
  // address of its own.
  constexpr int64_t largest = std::numeric_limits<int64_t>::max() - memory_alignment();
  if (size > largest) {
    throw std::bad_alloc();
  }
  const int64_t padded =
      std::max<int64_t>(memory_alignment(),
                        (size + memory_alignment() - 1) / memory_alignment() * memory_alignment());
  void* block =
      std::aligned_alloc(static_cast<size_t>(memory_alignment()), static_cast<size_t>(padded));
  if (block == nullptr) {
    throw std::bad_alloc();
  }
#if defined(__linux__)
  // Frame-sized working layers are fresh pages on every render, and their first touch dominated
  // the stages that make them: asking for transparent huge pages took the normal generation of
  // a 3840 x 2160 depth layer from 12.8 ms to 4.7 ms on 8 threads (59 ms to 27 ms on one). Only
  // a hint; a system without them keeps small pages.
  constexpr int64_t huge_page_threshold = int64_t{8} << 20;
  if (padded >= huge_page_threshold) {
    const uintptr_t page = 4096;
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t last = (start + static_cast<uintptr_t>(padded)) & ~(page - 1);
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return static_cast<uint8_t*>(block);
}

void system_release(uint8_t* block) {
  std::free(block);
}

Memory_Cpu_System_Lazy::Memory_Cpu_System_Lazy(int64_t size) : size_(size) {
  BREL_ASSERT(size >= 0);
}

Memory_Cpu_System_Lazy::~Memory_Cpu_System_Lazy() {
  system_release(pointer_);
}

uint8_t* Memory_Cpu_System_Lazy::data() {
  if (pointer_ == nullptr) {
    pointer_ = system_allocate(size_);
  }
  return pointer_;
}

Mapped_Memory::Mapped_Memory(std::shared_ptr<Memory_Cpu> cpu, std::shared_ptr<Memory_Cpu> device)
    : _mem_cpu(std::move(cpu)), _mem_device(std::move(device)) {
  BREL_ASSERT(_mem_cpu != nullptr && _mem_device != nullptr);
}

Mapped_Memory::~Mapped_Memory() {
  _mem_device.reset();
  _mem_cpu.reset();
}

uint8_t* Mapped_Memory::cpu_data() {
  return _mem_cpu->data();
}

uint8_t* Mapped_Memory::device_data() {
  return _mem_device->data();
}

int64_t Mapped_Memory::size() {
  return _mem_cpu->size();
}

void Mapped_Memory::cpu_to_device() {
  BREL_ASSERT_MSG_AT(_mem_cpu->size() == _mem_device->size(),
                     "mapped memory only supports same sized memory chunks",
                     report::mapped_memory_to_device_size);
  _mem_device->copy_from_cpu(_mem_cpu->data(), _mem_cpu->size());
}

void Mapped_Memory::device_to_cpu() {
  BREL_ASSERT_MSG_AT(_mem_cpu->size() == _mem_device->size(),
                     "mapped memory only supports same sized memory chunks",
                     report::mapped_memory_to_cpu_size);
  _mem_device->copy_to_cpu(_mem_cpu->data(), _mem_cpu->size());
}

}  // namespace brel
