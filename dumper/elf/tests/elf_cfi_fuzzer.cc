// The call-frame readers as the dumper builds them from a real image's sections (.eh_frame_hdr,
// .eh_frame, .debug_frame), the readers of its decoded .gnu_debugdata image included, stepping a
// frame through each over a stack of this process. Every found FDE must cover the pc, and a step
// must come out the same from a fresh reader as from one whose CIE cache earlier lookups filled.
#include <lzma.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "cfi/cfi.h"
#include "common/bytes.h"
#include "elf/elf.h"
#include "memory/memory.h"

namespace {

constexpr size_t HEAD = 10;
// The instruction mask a 48-bit user address space gives pointer authentication.
constexpr uint64_t KERNEL_PAC_MASK = 0xff7f000000000000ull;
constexpr size_t STACK_WORDS = 256;

uint64_t g_stack[STACK_WORDS];

RegisterSet stack_registers() {
  RegisterSet regs;
  for (int r = 0; r < REG_COUNT; ++r) {
    regs.r[r] = reinterpret_cast<uintptr_t>(&g_stack[STACK_WORDS / 2 + (r * 3) % 64]);
  }
  return regs;
}

struct Step {
  StatusCode status;
  int32_t finished;
  RegisterSet regs;
};

Step step(CfiReader* reader, uint64_t pc, uint64_t pac_mask) {
  Step s = {0, 0, stack_registers()};
  s.status = cfi_step(reader, &s.regs, pc, pac_mask, &s.finished);
  return s;
}

void exercise(CfiReader* reader, uint64_t pc, uint64_t pac_mask) {
  if (reader == nullptr) return;
  for (uint64_t p : {pc, pc + 4, pc - 4}) {
    FdeInfo fde;
    if (cfi_find_fde(reader, p, &fde) == STATUS_OK) {
      if (p < fde.pc_begin || p >= fde.pc_end) abort();
      CfiRow row;
      (void)cfi_run_program(reader, &fde, p, &row);
    }
    const Step cached = step(reader, p, pac_mask);
    CfiReader* fresh = nullptr;
    cfi_reader_create(&fresh, reader->source, reader->pid, reader->pc_bias, reader->hdr_bias,
                      reader->section_start, reader->section_end - reader->section_start,
                      reader->kind);
    if (fresh == nullptr) abort();  // the same arguments made the first one
    const Step again = step(fresh, p, pac_mask);
    cfi_reader_free(fresh);
    if (cached.status != again.status || cached.finished != again.finished ||
        memcmp(&cached.regs, &again.regs, sizeof cached.regs) != 0) {
      abort();
    }
  }
}

void exercise_image(ElfImage* image, uint64_t pc, uint64_t pac_mask) {
  exercise(image->debug_frame_reader, pc, pac_mask);
  exercise(image->eh_frame_reader, pc, pac_mask);
}

MemorySource* buffer_source(const uint8_t* bytes, size_t size, size_t lead) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(lead + size + 1));
  if (copy == nullptr) return nullptr;
  memset(copy, 0, lead);
  memcpy(copy + lead, bytes, size);
  MemorySource* source = buffer_memory_create(copy, lead + size);
  if (source == nullptr) free(copy);
  return source;
}

}  // namespace

// [0] bit 0: the image is handed over as the compressed .gnu_debugdata of an outer image, else it
// is loaded itself (and its own .gnu_debugdata decoded); [1..8] the pc (an ELF virtual address);
// [9] bit 0: the process has a pointer-authentication mask; then the image.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size <= HEAD) return 0;
  if (g_stack[0] == 0) {
    for (size_t i = 0; i < STACK_WORDS; ++i) {
      g_stack[i] = reinterpret_cast<uintptr_t>(&g_stack[(i * 11 + 5) % STACK_WORDS]);
    }
  }
  const uint64_t pc = load_le64(data + 1);
  const uint64_t pac_mask = (data[9] & 1) != 0 ? KERNEL_PAC_MASK : 0;
  const uint8_t* bytes = data + HEAD;
  const size_t length = size - HEAD;

  if ((data[0] & 1) != 0) {
    static uint8_t packed[(1 << 20) + (64 << 10)];
    size_t packed_size = 0;
    if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, bytes, length, packed, &packed_size,
                                sizeof packed) != LZMA_OK) {
      return 0;
    }
    // One byte in front: a section offset of 0 means there is none.
    MemorySource* source = buffer_source(packed, packed_size, 1);
    if (source == nullptr) return 0;
    ElfImage outer = {};
    outer.pid = getpid();
    outer.source = source;
    outer.gnu_debugdata_offset = 1;
    outer.gnu_debugdata_size = packed_size;
    ElfImage* image = elf_image_load_debugdata(&outer);
    if (image != nullptr) {
      exercise_image(image, pc, pac_mask);
      elf_image_free(image, true);
    }
    memory_source_release(source);
    return 0;
  }

  MemorySource* source = buffer_source(bytes, length, 0);
  if (source == nullptr) return 0;
  ElfImage* image = nullptr;
  if (elf_image_load(&image, getpid(), source, nullptr) == STATUS_OK) {
    exercise_image(image, pc, pac_mask);
    ElfImage* debugdata = elf_image_load_debugdata(image);
    if (debugdata != nullptr) {
      exercise_image(debugdata, pc, pac_mask);
      elf_image_free(debugdata, true);
    }
    elf_image_free(image, false);
  }
  memory_source_release(source);
  return 0;
}
