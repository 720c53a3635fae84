// The stepping loop against a hostile "process": fuzzed CFA instructions for the whole library, a
// fuzzed stack (with words steered into the library and back into the stack, so that loops and
// signal frames are reachable), fuzzed registers, with and without the frame-record walk. The list must stay bounded and consistent.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "cfi/cfi.h"
#include "cfi/dwarf.h"
#include "cfi/tests/cfi_test_util.h"
#include "elf/tests/fake_binding.h"
#include "unwind/unwind.h"

namespace {

constexpr uint64_t LIB = 0x7000000000;
constexpr uint64_t LIB_SIZE = 0x4000;
constexpr uint64_t TRAMPOLINE = 0x1000;
constexpr size_t STACK_WORDS = 1024;

uint64_t word_at(const uint8_t* data, size_t size, size_t at) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8 && at + i < size; ++i) w |= static_cast<uint64_t>(data[at + i]) << (8 * i);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  static uint64_t stack[STACK_WORDS];
  const uint64_t stack_start = reinterpret_cast<uintptr_t>(stack);
  auto steer = [&](uint64_t w) -> uint64_t {
    switch (w & 0xff) {
      case 0xaa: return LIB + (w >> 8) % LIB_SIZE;
      case 0xbb: return stack_start + 8 * ((w >> 8) % STACK_WORDS);
      case 0xcc: return LIB + TRAMPOLINE;
      default: return w;
    }
  };
  RegisterSet regs{};
  regs.r[REG_PC] = LIB + word_at(data, size, 0) % LIB_SIZE;
  regs.r[REG_SP] = stack_start + 8 * (word_at(data, size, 2) % STACK_WORDS);
  regs.r[REG_LR] = steer(word_at(data, size, 4));
  // And the frame-record chain from a fuzzed x29, when the low bit of byte 7 asks for it.
  regs.r[29] = steer(word_at(data, size, 6));
  const uint32_t flags = (data[7] & 1) != 0 ? uint32_t{UNWIND_FRAME_RECORDS} : 0u;
  const size_t split = 8 + (size - 8) / 2;

  // One FDE over the whole library whose instructions are the first half of the input.
  // CIE id, version 1, no augmentation, code align 4, data align -8, return address x30
  const std::vector<uint8_t> cie = {0xff, 0xff, 0xff, 0xff, 1, 0, 4, 0x78, 30, DW_CFA_def_cfa, 31,
                                    0};
  std::vector<uint8_t> section = ByteWriter()
                                     .u32(cie.size())
                                     .bytes(cie)
                                     .u32(4 + 16 + (split - 8))
                                     .u32(0)
                                     .u64(0)
                                     .u64(LIB_SIZE)
                                     .bytes(std::vector<uint8_t>(data + 8, data + split))
                                     .b;

  memset(stack, 0, sizeof stack);
  for (size_t i = 0; i < STACK_WORDS && split + 8 * i < size; ++i) {
    stack[i] = steer(word_at(data, size, split + 8 * i));
  }

  static ElfBinding* binding = nullptr;
  static FakeMaps* maps = nullptr;
  if (binding == nullptr) {
    FakeImage layout;
    layout.symbols = {{"fuzz_function", 0, LIB_SIZE}};
    layout.code_offset = TRAMPOLINE;
    layout.code = ByteWriter().u64(0xd4000001d2801168ULL).b;
    binding = make_binding(layout, getpid());
    maps = new FakeMaps(getpid());
    maps->add_bound(LIB, LIB + LIB_SIZE, MAP_READ | MAP_EXEC, "/system/lib64/libfuzz.so", binding);
    maps->add(stack_start, stack_start + sizeof stack, MAP_READ | MAP_WRITE, "[stack]");
  }
  uint8_t* bytes = static_cast<uint8_t*>(malloc(section.size()));
  memcpy(bytes, section.data(), section.size());
  MemorySource* source = buffer_memory_create(bytes, section.size());
  CfiReader* reader = nullptr;
  cfi_reader_create(&reader, source, getpid(), 0, 0, 0, section.size(), CFI_DEBUG_FRAME);
  binding->image->debug_frame_reader = reader;

  const UnwindOptions options = {getpid(), &maps->list, 0, flags, 0};
  FrameList* list = unwind_thread(&options, &regs);
  if (list != nullptr) {
    uint64_t n = 0;
    const Frame* last = nullptr;
    for (const Frame* f = list->first; f != nullptr; f = f->next, ++n) {
      if (f->number != n || f->prev != last || n >= MAX_FRAMES) __builtin_trap();
      last = f;
    }
    if (n != list->count || list->last != last || n == 0) __builtin_trap();
  }
  frame_list_free(list);
  // The dumper keeps its readers for the whole run; here they are dropped per input.
  binding->image->debug_frame_reader = nullptr;
  memory_source_release(source);
  cfi_reader_free(reader);
  return 0;
}
