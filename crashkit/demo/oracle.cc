/*
 * Collects key=value lines in one process-wide string and writes them out, behind a header and a
 * list of threads, when oracle_commit is called. Output directory, thread filter and frame counter
 * are plain globals without a lock, so the setters and adders must run before the commit that
 * should reflect them. Committing does not clear the collected lines.
 */
#include "oracle.h"

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static std::string g_dir = ".";
static std::string g_lines;
static int g_frames = 0;
// Borrowed, not copied: the caller's array must stay alive until oracle_commit has walked the
// threads.
static const int* g_only_tids = nullptr;
// Negative means no filter, so every thread is listed; 0 lists none.
static int g_only_count = -1;

void oracle_only_threads(const int* tids, int count) {
  g_only_tids = tids;
  g_only_count = count;
}

static bool listed(const char* tid) {
  if (g_only_count < 0) return true;
  for (int i = 0; i < g_only_count; i++) {
    if (g_only_tids[i] == atoi(tid)) return true;
  }
  return false;
}

void oracle_set_out_dir(const char* dir) { g_dir = dir; }
const char* oracle_out_dir() { return g_dir.c_str(); }

void oracle_add(const char* key, const std::string& value) {
  g_lines += key;
  g_lines += '=';
  g_lines += value;
  g_lines += '\n';
}

void oracle_addf(const char* key, const char* fmt, ...) {
  // Formatted values are cut to 1023 characters; oracle_add takes longer ones whole.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  oracle_add(key, buf);
}

void oracle_add_hex(const char* key, uint64_t value) { oracle_addf(key, "0x%llx", (unsigned long long)value); }

void oracle_frame(const char* function, const char* object) {
  char key[32];
  // Both keys share one index, so the first call writes frame.0 and frame_lib.0, the second
  // frame.1 and frame_lib.1.
  snprintf(key, sizeof(key), "frame.%d", g_frames);
  oracle_add(key, function);
  snprintf(key, sizeof(key), "frame_lib.%d", g_frames);
  oracle_add(key, object);
  g_frames++;
}

void oracle_signal(int signo, int code) {
  oracle_addf("signal", "%d", signo);
  oracle_addf("si_code", "%d", code);
}

void oracle_signal_fault(int signo, int code, uint64_t fault_addr) {
  oracle_signal(signo, code);
  oracle_add_hex("fault_addr", fault_addr);
}

static std::string read_comm(const char* tid) {
  std::string path = std::string("/proc/self/task/") + tid + "/comm";
  FILE* f = fopen(path.c_str(), "re");
  // A failed open gives "?", which makes oracle_commit skip the thread; a failed read gives an
  // empty name, which is still listed.
  if (!f) return "?";
  char name[64] = "";
  if (!fgets(name, sizeof(name), f)) name[0] = '\0';
  fclose(f);
  name[strcspn(name, "\n")] = '\0';
  return name;
}

bool oracle_commit(const char* scenario, int crashed_tid) {
  std::string head;
  char line[128];
  snprintf(line, sizeof(line), "scenario=%s\npid=%d\ncrashed_tid=%d\nuid=%d\n", scenario, (int)getpid(),
           crashed_tid, (int)getuid());
  head += line;
  std::string threads;
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d)) {
      // The digit test drops "." and "..".
      if (e->d_name[0] < '0' || e->d_name[0] > '9' || !listed(e->d_name)) continue;
      std::string name = read_comm(e->d_name);
      if (name == "?") continue;  // gone since the directory was read
      threads += "thread.";
      threads += e->d_name;
      threads += '=';
      threads += name;
      threads += '\n';
      count++;
    }
    closedir(d);
  }
  snprintf(line, sizeof(line), "thread_count=%d\n", count);
  head += line;

  std::string path = g_dir + "/oracle.txt";
  // Same directory as the target, so the rename stays on one filesystem.
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "we");
  if (!f) {
    perror(tmp.c_str());
    return false;
  }
  bool ok = fputs(head.c_str(), f) >= 0 && fputs(threads.c_str(), f) >= 0 && fputs(g_lines.c_str(), f) >= 0;
  // fclose runs even after a failed write, and its result counts because buffered data may only
  // reach the file there.
  ok = (fclose(f) == 0) && ok;
  // A reader never sees half an oracle.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    perror(path.c_str());
    return false;
  }
  return true;
}
