// The build-id note reader on arbitrary note bytes and claimed section sizes, against a model of
// the note: a 12-byte header, then the name padded to four bytes and the descriptor (1 to
// ELF_MAX_BUILD_ID bytes), all inside the section the image claims; where the claim is true, the
// image's bytes must still hold them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/bytes.h"
#include "elf/elf.h"
#include "memory/memory.h"

namespace {

struct Expected {
  StatusCode status;
  uint64_t at;  // the descriptor's offset in the note
  uint32_t size;
};

Expected model(const uint8_t* note, uint64_t size, uint64_t claimed) {
  if (claimed < 12) return {STATUS_NOT_FOUND, 0, 0};
  if (size < 12) return {STATUS_NO_DATA, 0, 0};
  const uint64_t name_size = load_le32(note), descriptor_size = load_le32(note + 4);
  if (descriptor_size < 1 || descriptor_size > ELF_MAX_BUILD_ID) return {STATUS_RANGE, 0, 0};
  const uint64_t at = 12 + ((name_size + 3) / 4) * 4;
  if (at > claimed || descriptor_size > claimed - at) return {STATUS_BAD_FORMAT, 0, 0};
  if (at + descriptor_size > size) return {STATUS_NO_DATA, 0, 0};
  return {STATUS_OK, at, static_cast<uint32_t>(descriptor_size)};
}

}  // namespace

// [0..1] the section size the image claims (0xffff: the rest of the input), [2] how many bytes of
// the image come before the note (at least one: offset 0 means no note), then the note.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t note_size = size - 3;
  const uint64_t claimed = load_le16(data) == 0xffff ? note_size : load_le16(data);
  const uint64_t lead = 1 + data[2] % 16;
  uint8_t* bytes = static_cast<uint8_t*>(malloc(lead + note_size));
  if (bytes == nullptr) return 0;
  memset(bytes, 0xa5, lead);
  memcpy(bytes + lead, data + 3, note_size);
  MemorySource* source = buffer_memory_create(bytes, lead + note_size);
  if (source == nullptr) {
    free(bytes);
    return 0;
  }
  ElfImage image = {};
  image.source = source;
  image.build_id_offset = lead;
  image.build_id_size = claimed;

  uint8_t id[ELF_MAX_BUILD_ID + 1];
  memset(id, 0x5a, sizeof id);
  uint32_t id_size = 12345;
  const StatusCode status = elf_image_build_id(&image, id, &id_size);
  const Expected expected = model(data + 3, note_size, claimed);
  if (status != expected.status) abort();
  if (status == STATUS_OK) {
    if (id_size != expected.size || memcmp(id, data + 3 + expected.at, id_size) != 0) abort();
  } else if (id_size != 0) {
    abort();
  }
  if (id[ELF_MAX_BUILD_ID] != 0x5a) abort();
  memory_source_release(source);
  return 0;
}
