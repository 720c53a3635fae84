// Stand-in for the abort-message convention of Android's libc before API level 29: the
// exported __abort_message_ptr points to a pointer to {u64 size; char text[]}, where size is
// the text length plus 9 (the 8-byte size and the terminator). The test bed installs this
// file as /system/lib64/libc.so so the dumper finds it by that path.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

struct AbortMessage {
  uint64_t size;
  char text[];
};

static AbortMessage* g_abort_message = nullptr;
extern "C" {
__attribute__((visibility("default"))) AbortMessage** __abort_message_ptr = &g_abort_message;
}

extern "C" __attribute__((visibility("default"))) int fakec_set_abort_message(const char* text) {
  size_t len = strlen(text);
  size_t size = sizeof(AbortMessage) + len + 1;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return -1;
  AbortMessage* m = static_cast<AbortMessage*>(block);
  m->size = size;
  memcpy(m->text, text, len + 1);
  *__abort_message_ptr = m;
  return 0;
}
