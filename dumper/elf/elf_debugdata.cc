// The second ELF image that a .gnu_debugdata section carries XZ-compressed (mini-debuginfo), and
// the images a run decodes: their bytes are charged to the run's budget, and at most
// ELF_DEBUGDATA_KEEP bytes of them are kept at once.
#include <stdlib.h>

#include "common/budget.h"
#include "common/dlog.h"
#include "common/list.h"
#include "elf/elf.h"
#include "elf/xz_decode.h"

namespace {

// The bindings whose decoded images are kept, least recently used first.
ElfBinding* g_kept_first = nullptr;
ElfBinding* g_kept_last = nullptr;
uint64_t g_kept_bytes = 0;

ElfImage* debugdata_failed(uint8_t* compressed) {
  DLOG_WARN("ELF: create GNU interface FAILED");
  free(compressed);
  return nullptr;
}

ElfImage* budget_refused(uint8_t* compressed) {
  if (budget_first_refusal(&g_debugdata_budget)) {
    DLOG_WARN("ELF: .gnu_debugdata budget of the dump spent (%llu MiB decoded), no more images "
              "are decoded",
              (unsigned long long)(g_debugdata_budget.limit >> 20));
  }
  free(compressed);
  return nullptr;
}

// Frees kept images, least recently used first, until at most ELF_DEBUGDATA_KEEP bytes are kept;
// spare (null: none) stays.
void make_room(const ElfBinding* spare) {
  for (ElfBinding* b = g_kept_first; b != nullptr && g_kept_bytes > ELF_DEBUGDATA_KEEP;) {
    ElfBinding* next = b->next;
    if (b != spare) elf_binding_drop_debugdata(b);
    b = next;
  }
}

// The decode of elf_image_load_debugdata. room_first: once the decode is sure to be made, kept
// images are freed first (make_room), its own buffers coming on top of what is kept; an image
// without the section, or one the budget refuses, frees nothing.
ElfImage* load_debugdata(ElfImage* outer, bool room_first) {
  if (outer->gnu_debugdata_offset == 0 || outer->gnu_debugdata_size == 0) return nullptr;
  const uint64_t n = outer->gnu_debugdata_size;
  // A section larger than the decoded ceiling is no mini-debuginfo; refusing it up front also keeps a
  // lying sh_size from asking for an absurd copy.
  if (n > XZ_DECODE_LIMIT) return debugdata_failed(nullptr);
  const uint64_t limit = budget_allowed(&g_debugdata_budget, XZ_DECODE_LIMIT);
  if (limit == 0) return budget_refused(nullptr);
  if (room_first) make_room(nullptr);
  uint8_t* compressed = static_cast<uint8_t*>(malloc(n));
  if (compressed == nullptr) return debugdata_failed(nullptr);
  if (!memory_read_exact(outer->source, outer->gnu_debugdata_offset, compressed, n)) {
    return debugdata_failed(compressed);
  }

  uint8_t* decoded;
  uint64_t decoded_size, work = 0;
  const StatusCode status = xz_decode(compressed, n, limit, &decoded, &decoded_size, &work);
  // The decoder's byte of room past the limit is not the run's to pay.
  budget_spend(&g_debugdata_budget, work < limit ? work : limit);
  if (status == STATUS_RANGE && limit < XZ_DECODE_LIMIT) return budget_refused(compressed);
  if (status != STATUS_OK) return debugdata_failed(compressed);
  MemorySource* source = buffer_memory_create(decoded, decoded_size);
  if (source == nullptr) {
    free(decoded);
    return debugdata_failed(compressed);
  }
  ElfImage* image;
  if (elf_image_load(&image, outer->pid, source, nullptr) != STATUS_OK) {
    memory_source_release(source);
    return debugdata_failed(compressed);
  }
  image->load_bias = outer->load_bias;
  free(compressed);
  return image;
}

}  // namespace

ElfImage* elf_image_load_debugdata(ElfImage* outer) { return load_debugdata(outer, false); }

ElfImage* elf_binding_debugdata(ElfBinding* binding) {
  if (binding->debugdata != nullptr) {
    if (binding->debugdata_kept) {
      list_remove(&g_kept_first, &g_kept_last, binding);
      list_append(&g_kept_first, &g_kept_last, binding);
    }
    return binding->debugdata;
  }
  if (binding->image == nullptr || (binding->debugdata_tried != 0 && binding->debugdata_dropped == 0)) {
    return nullptr;
  }
  binding->debugdata_tried = 1;
  binding->debugdata_dropped = 0;
  ElfImage* image = load_debugdata(binding->image, true);
  if (image == nullptr) return nullptr;
  image->symbol_entries_read = binding->debugdata_entries_read;
  image->symbols_exhausted = binding->debugdata_exhausted;
  binding->debugdata = image;
  binding->debugdata_bytes = static_cast<const BufferMemory*>(image->source->state)->size;
  binding->debugdata_kept = 1;
  list_append(&g_kept_first, &g_kept_last, binding);
  g_kept_bytes += binding->debugdata_bytes;
  make_room(binding);
  return image;
}

void elf_binding_drop_debugdata(ElfBinding* binding) {
  ElfImage* image = binding->debugdata;
  if (image == nullptr) return;
  binding->debugdata_entries_read = image->symbol_entries_read;
  binding->debugdata_exhausted = image->symbols_exhausted;
  if (binding->debugdata_kept) {
    list_remove(&g_kept_first, &g_kept_last, binding);
    g_kept_bytes -= binding->debugdata_bytes;
    binding->debugdata_kept = 0;
  }
  elf_image_free(image, true);
  binding->debugdata = nullptr;
  binding->debugdata_bytes = 0;
  binding->debugdata_dropped = 1;
}

uint64_t elf_debugdata_kept_bytes(void) { return g_kept_bytes; }
