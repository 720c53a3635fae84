/* floor [BYTES] <CONTEXT
 *
 * The floor of a dump: only the system calls and the data movement that no dumper can avoid, on
 * the same stopped process and with the same crash context on standard input as the dumper:
 *
 *   read the context; open the tombstone it names; list /proc/PID/task; PTRACE_ATTACH and waitpid
 *   every thread; PTRACE_GETREGSET NT_PRSTATUS every thread; one read of every thread's comm;
 *   cmdline, maps, smaps, status, limits and /proc/meminfo in large reads; the fd directory
 *   (getdents64 and a readlink each); the ELF header, section headers and CFI sections
 *   (.eh_frame_hdr, .eh_frame) of each file on the crashed thread's backtrace, found by a crude
 *   frame-pointer walk over one process_vm_readv of its stack window; BYTES of output in 64 KiB
 *   writes (default: an estimate of the tombstone's size from what was read); PTRACE_DETACH every
 *   thread; exit.
 *
 * It writes no real tombstone. Built static (-static -O2) with the tree's C compiler, so it pays no
 * dynamic loading either; built again as a PIE with a dynamic libc (floor-dyn), it pays the
 * loading that a dumper built for Android cannot avoid. Exit status 0, or 1 with a message on
 * stderr when a step failed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

/* The crash context: a fixed block, then the strings whose lengths it lists. */
enum {
  CTX_CRASHED_TID = 0,
  CTX_UCONTEXT = 144,
  CTX_REGS = CTX_UCONTEXT + 184, /* x0..x30, then sp and pc */
  CTX_PID = 4716,
  CTX_STRING_LENGTHS = 4776,
  CTX_BLOCK = 4864,
  CTX_STRINGS = 11,
};

/* The static buffers stay under 2 MiB together, so that no transparent huge page backs them (its
 * zeroing would be a cost no dumper has); a larger maps text or list goes to a mapping of its own. */
#define CHUNK (64 * 1024)
#define MAX_THREADS 32768
#define MAX_FDS 16384
#define STATIC_MAPS_TEXT (512 * 1024)
#define STATIC_MAPS 16384
#define MAX_FILES 64
#define MAX_FRAMES 256
#define STACK_BELOW 256
#define STACK_WINDOW (64 * 1024)
#define MAX_SECTION (16 * 1024 * 1024)

static unsigned char g_ctx[CTX_BLOCK + CHUNK];
static size_t g_ctx_len;
static char g_chunk[CHUNK];
static char g_maps_static[STATIC_MAPS_TEXT];
static char* g_maps = g_maps_static;
static size_t g_maps_len;
static int g_tids[MAX_THREADS];
static unsigned char g_attached[MAX_THREADS];
static int g_ntids;
static uint64_t g_stack[(STACK_BELOW + STACK_WINDOW) / 8];
static size_t g_bytes_read;

static void detach_all(void) {
  for (int i = 0; i < g_ntids; i++)
    if (g_attached[i]) ptrace(PTRACE_DETACH, g_tids[i], NULL, NULL);
}

/* Lets the threads go (a stopped process would hold up the handler) and says what failed. */
static int fail(const char* what) {
  int e = errno;
  detach_all();
  fprintf(stderr, "floor: %s: %s\n", what, strerror(e));
  return 1;
}

static uint64_t ctx_u64(size_t off) {
  uint64_t v;
  memcpy(&v, g_ctx + off, sizeof(v));
  return v;
}

static int32_t ctx_i32(size_t off) {
  int32_t v;
  memcpy(&v, g_ctx + off, sizeof(v));
  return v;
}

/* A buffer of at least want bytes holding the first len bytes of old (cap bytes long). */
static void* grow(void* old, size_t len, size_t cap, size_t want) {
  while (cap < want) cap *= 2;
  void* p = mmap(NULL, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return NULL;
  memcpy(p, old, len);
  return p;
}

/* Reads a whole file in CHUNK reads; with keep, into g_maps (grown as needed), else discarded. */
static ssize_t read_file(const char* path, int keep) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t total = 0, cap = STATIC_MAPS_TEXT;
  for (;;) {
    if (keep && total + CHUNK > cap) {
      char* bigger = grow(g_maps, total, cap, total + CHUNK);
      if (!bigger) break;
      g_maps = bigger;
      while (cap < total + CHUNK) cap *= 2;
    }
    ssize_t n = read(fd, keep ? g_maps + total : g_chunk, CHUNK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += (size_t)n;
  }
  close(fd);
  g_bytes_read += total;
  if (keep) g_maps_len = total;
  return (ssize_t)total;
}

/* The decimal names in a /proc directory, through getdents64 in CHUNK buffers. */
static int list_numbers(const char* path, int* out, int cap) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int count = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, g_chunk, sizeof(g_chunk));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct dirent64* d = (struct dirent64*)(g_chunk + off);
      off += d->d_reclen;
      if (d->d_name[0] >= '0' && d->d_name[0] <= '9' && count < cap) out[count++] = atoi(d->d_name);
    }
  }
  close(fd);
  return count;
}

struct map {
  uint64_t start, end;
  const char* path; /* into g_maps, up to the end of its line; NULL for anonymous maps */
  size_t path_len;
};

static struct map g_maps_list_static[STATIC_MAPS];
static struct map* g_map_list = g_maps_list_static;
static size_t g_nmaps;

/* One pass over the maps text, which the kernel lists in address order. */
static void parse_maps(void) {
  const char* p = g_maps;
  const char* end = g_maps + g_maps_len;
  size_t lines = 0;
  for (const char* q = p; (q = memchr(q, '\n', (size_t)(end - q))) != NULL; q++) lines++;
  size_t cap = STATIC_MAPS;
  if (lines + 1 > cap) {
    struct map* bigger = grow(g_map_list, 0, cap * sizeof(struct map), (lines + 1) * sizeof(struct map));
    if (bigger) {
      g_map_list = bigger;
      cap = lines + 1;
    }
  }
  while (p < end && g_nmaps < cap) {
    const char* nl = memchr(p, '\n', (size_t)(end - p));
    if (!nl) nl = end;
    char* q;
    struct map* m = &g_map_list[g_nmaps];
    m->start = strtoull(p, &q, 16);
    m->end = (*q == '-') ? strtoull(q + 1, &q, 16) : 0;
    m->path = memchr(q, '/', (size_t)(nl - q));
    m->path_len = m->path ? (size_t)(nl - m->path) : 0;
    if (m->end > m->start) g_nmaps++;
    p = nl + 1;
  }
}

/* The map that holds addr (binary search), or NULL. */
static const struct map* find_map(uint64_t addr) {
  size_t lo = 0, hi = g_nmaps;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (addr < g_map_list[mid].start) {
      hi = mid;
    } else if (addr >= g_map_list[mid].end) {
      lo = mid + 1;
    } else {
      return &g_map_list[mid];
    }
  }
  return NULL;
}

/* Reads [off, off + size) of fd in CHUNK preads. */
static void pread_span(int fd, uint64_t off, uint64_t size) {
  if (size > MAX_SECTION) size = MAX_SECTION;
  while (size > 0) {
    size_t n = size < CHUNK ? (size_t)size : CHUNK;
    ssize_t got = pread(fd, g_chunk, n, (off_t)off);
    if (got <= 0) return;
    g_bytes_read += (size_t)got;
    off += (uint64_t)got;
    size -= (uint64_t)got;
  }
}

/* The ELF header, the section headers and names, .eh_frame_hdr and .eh_frame of one file. */
static void touch_elf(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof(eh), 0) != (ssize_t)sizeof(eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum) {
    close(fd);
    return;
  }
  static Elf64_Shdr sh[1024];
  size_t nsh = eh.e_shnum < 1024 ? eh.e_shnum : 1024;
  ssize_t got = pread(fd, sh, nsh * sizeof(Elf64_Shdr), (off_t)eh.e_shoff);
  if (got != (ssize_t)(nsh * sizeof(Elf64_Shdr)) || eh.e_shstrndx >= nsh) {
    close(fd);
    return;
  }
  static char names[CHUNK];
  size_t names_len = sh[eh.e_shstrndx].sh_size < sizeof(names) ? sh[eh.e_shstrndx].sh_size : sizeof(names);
  got = pread(fd, names, names_len, (off_t)sh[eh.e_shstrndx].sh_offset);
  if (got <= 0) {
    close(fd);
    return;
  }
  names[got - 1] = '\0';
  g_bytes_read += sizeof(eh) + nsh * sizeof(Elf64_Shdr) + (size_t)got;
  for (size_t i = 0; i < nsh; i++) {
    if (sh[i].sh_name >= (size_t)got || sh[i].sh_type == SHT_NOBITS) continue;
    const char* name = names + sh[i].sh_name;
    if (strcmp(name, ".eh_frame_hdr") == 0 || strcmp(name, ".eh_frame") == 0)
      pread_span(fd, sh[i].sh_offset, sh[i].sh_size);
  }
  close(fd);
}

int main(int argc, char** argv) {
  long want_bytes = argc > 1 ? atol(argv[1]) : -1;
  for (;;) {
    ssize_t n = read(0, g_ctx + g_ctx_len, sizeof(g_ctx) - g_ctx_len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_ctx_len += (size_t)n;
  }
  if (g_ctx_len < CTX_BLOCK) {
    fprintf(stderr, "floor: context of %zu bytes, want at least %d\n", g_ctx_len, CTX_BLOCK);
    return 1;
  }
  int pid = ctx_i32(CTX_PID);
  int crashed = ctx_i32(CTX_CRASHED_TID);
  uint64_t path_len = ctx_u64(CTX_STRING_LENGTHS);
  if (path_len == 0 || path_len >= 4096 || CTX_BLOCK + path_len > g_ctx_len) {
    fprintf(stderr, "floor: no tombstone path in the context\n");
    return 1;
  }
  char tombstone[4096];
  memcpy(tombstone, g_ctx + CTX_BLOCK, path_len);
  tombstone[path_len] = '\0';
  int out = open(tombstone, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return fail(tombstone);

  char path[128];
  snprintf(path, sizeof(path), "/proc/%d/task", pid);
  g_ntids = list_numbers(path, g_tids, MAX_THREADS);
  if (g_ntids <= 0) return fail(path);
  /* Every thread is asked to stop before the first stop is awaited: they stop side by side. */
  for (int i = 0; i < g_ntids; i++) g_attached[i] = ptrace(PTRACE_ATTACH, g_tids[i], NULL, NULL) == 0;
  for (int i = 0; i < g_ntids; i++) {
    int status;
    while (g_attached[i] && waitpid(g_tids[i], &status, __WALL) < 0 && errno == EINTR) {
    }
  }
  for (int i = 0; i < g_ntids; i++) {
    uint64_t regs[34]; /* x0..x30, sp, pc, pstate: NT_PRSTATUS on arm64 */
    struct iovec io = {regs, sizeof(regs)};
    if (g_attached[i]) ptrace(PTRACE_GETREGSET, g_tids[i], (void*)NT_PRSTATUS, &io);
    snprintf(path, sizeof(path), "/proc/%d/task/%d/comm", pid, g_tids[i]);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char comm[64];
      if (read(fd, comm, sizeof(comm)) > 0) g_bytes_read += sizeof(comm);
      close(fd);
    }
  }

  static const char* const kProcFiles[] = {"cmdline", "smaps", "status", "limits"};
  snprintf(path, sizeof(path), "/proc/%d/maps", pid);
  if (read_file(path, 1) <= 0) return fail(path);
  parse_maps();
  for (size_t i = 0; i < sizeof(kProcFiles) / sizeof(kProcFiles[0]); i++) {
    snprintf(path, sizeof(path), "/proc/%d/%s", pid, kProcFiles[i]);
    if (read_file(path, 0) < 0) return fail(path);
  }
  if (read_file("/proc/meminfo", 0) < 0) return fail("/proc/meminfo");
  static int fds[MAX_FDS];
  snprintf(path, sizeof(path), "/proc/%d/fd", pid);
  int nfds = list_numbers(path, fds, MAX_FDS);
  for (int i = 0; i < nfds; i++) {
    char link[128], target[4096];
    snprintf(link, sizeof(link), "/proc/%d/fd/%d", pid, fds[i]);
    ssize_t n = readlink(link, target, sizeof(target));
    if (n > 0) g_bytes_read += (size_t)n;
  }

  /* One read of the crashed thread's stack from just below sp up to the end of its mapping. */
  uint64_t sp = ctx_u64(CTX_REGS + 31 * 8), pc = ctx_u64(CTX_REGS + 32 * 8);
  uint64_t lr = ctx_u64(CTX_REGS + 30 * 8), fp = ctx_u64(CTX_REGS + 29 * 8);
  const struct map* m = find_map(sp);
  uint64_t lo = sp - STACK_BELOW, hi = sp + STACK_WINDOW, got = 0;
  if (m) {
    if (lo < m->start) lo = m->start;
    if (hi > m->end) hi = m->end;
    struct iovec local = {g_stack, (size_t)(hi - lo)};
    struct iovec remote = {(void*)(uintptr_t)lo, (size_t)(hi - lo)};
    ssize_t n = process_vm_readv(crashed, &local, 1, &remote, 1, 0);
    got = n > 0 ? (uint64_t)n : 0;
    g_bytes_read += (size_t)got;
  }
  /* The frames: pc, lr, then the return addresses of the frame-pointer chain. */
  uint64_t frames[MAX_FRAMES];
  int nframes = 0;
  frames[nframes++] = pc;
  frames[nframes++] = lr;
  while (nframes < MAX_FRAMES && fp >= lo && fp + 16 <= lo + got && fp % 8 == 0) {
    uint64_t next = g_stack[(fp - lo) / 8];
    frames[nframes++] = g_stack[(fp - lo) / 8 + 1];
    if (next <= fp) break;
    fp = next;
  }
  const char* files[MAX_FILES];
  size_t file_lens[MAX_FILES];
  int nfiles = 0;
  for (int i = 0; i < nframes; i++) {
    m = find_map(frames[i]);
    if (!m || !m->path) continue;
    int seen = 0;
    for (int j = 0; j < nfiles && !seen; j++)
      seen = file_lens[j] == m->path_len && memcmp(files[j], m->path, m->path_len) == 0;
    if (seen || nfiles == MAX_FILES || m->path_len >= 4096) continue;
    files[nfiles] = m->path;
    file_lens[nfiles++] = m->path_len;
    char name[4096];
    memcpy(name, m->path, m->path_len);
    name[m->path_len] = '\0';
    touch_elf(name);
  }

  /* About as much as a tombstone of this process holds: header and registers, eight lines per
   * frame, a line per thread and per map, and the /proc texts. */
  if (want_bytes < 0) want_bytes = 4096 + 8L * 80 * nframes + 64L * g_ntids + (long)g_maps_len + 8192;
  memset(g_chunk, ' ', sizeof(g_chunk));
  for (long left = want_bytes; left > 0;) {
    size_t n = left < CHUNK ? (size_t)left : CHUNK;
    ssize_t w = write(out, g_chunk, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write");
    left -= w;
  }
  close(out);
  detach_all();
  fprintf(stderr, "floor: %d threads, %zu bytes of maps, %d frames in %d files, %llu stack bytes, %ld bytes out, "
          "%zu bytes read\n", g_ntids, g_maps_len, nframes, nfiles, (unsigned long long)got, want_bytes, g_bytes_read);
  return 0;
}
