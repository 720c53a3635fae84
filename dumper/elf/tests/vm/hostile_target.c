/* hostile_target [memfd:]IMAGE...: maps each image whole (read + execute, as a library's code is
 * mapped; with "memfd:" a copy of it in a memfd, whose map name "/memfd:hostile (deleted)" names no
 * file, so that the dumper reads the image from the process) and
 * gives it a stack page full of words that point into its code, so that a dump whose pc lies in the
 * image looks up names in it for the backtrace and for every stack word. Writes, into target.txt in
 * the working directory, its pid and per image N: imageN_pc and imageN_sp. Then waits to be dumped. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define CODE 0x100
#define STACK_BYTES 4096

int main(int argc, char** argv) {
  FILE* f = fopen("target.txt.tmp", "w");
  if (f == NULL) return 2;
  fprintf(f, "pid=%d\n", (int)getpid());
  for (int i = 1; i < argc; ++i) {
    const int in_memory = strncmp(argv[i], "memfd:", 6) == 0;
    const char* path = in_memory ? argv[i] + 6 : argv[i];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 2;
    const size_t size = (size_t)st.st_size;
    if (in_memory) {
      int copy = memfd_create("hostile", MFD_CLOEXEC);
      if (copy < 0) return 2;
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        if (write(copy, buffer, (size_t)n) != n) return 2;
      }
      close(fd);
      fd = copy;
    }
    uint8_t* image = mmap(NULL, size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    uint64_t* stack = mmap(NULL, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (image == MAP_FAILED || stack == MAP_FAILED) return 2;
    close(fd);
    for (size_t w = 0; w < STACK_BYTES / 8; ++w) stack[w] = (uint64_t)(uintptr_t)(image + CODE + 8 * (w % 64));
    fprintf(f, "image%d_pc=0x%llx\nimage%d_sp=0x%llx\n", i, (unsigned long long)(uintptr_t)(image + CODE + 0x80),
            i, (unsigned long long)(uintptr_t)stack + STACK_BYTES / 2);
  }
  fclose(f);
  rename("target.txt.tmp", "target.txt");
  for (;;) pause();
}
