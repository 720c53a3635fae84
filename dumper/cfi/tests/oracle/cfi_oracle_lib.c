/* Functions whose frames exercise the usual CFA programs of an AArch64 compiler: leaf code, saved
 * callee-saved registers (integer and vector), large frames, frames addressed through x29, several
 * epilogues (remember/restore state) and recursion. */
#include <alloca.h>
#include <string.h>

extern int cfi_external(int);
extern double cfi_external_d(double);

__attribute__((noinline)) int cfi_leaf(int x) { return x * 3 + 1; }

__attribute__((noinline)) int cfi_saves(int a, int b, int c) {
  int x = cfi_external(a);
  int y = cfi_external(b + x);
  int z = cfi_external(c + y);
  return x + y + z + a * b * c;
}

__attribute__((noinline)) double cfi_vector_saves(double a, double b) {
  double x = cfi_external_d(a);
  double y = cfi_external_d(b * x);
  return x * a + y * b;
}

__attribute__((noinline)) int cfi_big_frame(int n) {
  volatile char buffer[70000];
  memset((char*)buffer, n, sizeof buffer);
  return cfi_external(buffer[n & 0xff]);
}

__attribute__((noinline)) int cfi_dynamic(int n) {
  char* p = alloca((unsigned)n * 16 + 16);
  memset(p, 1, (unsigned)n * 16);
  return cfi_external(p[n]);
}

__attribute__((noinline)) int cfi_early_exits(int n, int m) {
  if (n < 0) return cfi_leaf(m);
  if (n == 1) return cfi_external(m) + 1;
  int r = 0;
  for (int i = 0; i < n; ++i) r += cfi_external(i * m);
  if (r > 100) return r - cfi_saves(r, n, m);
  return r;
}

__attribute__((noinline)) int cfi_recurse(int n) {
  if (n <= 0) return cfi_external(0);
  return cfi_recurse(n - 1) + n;
}
