// Loading the optional platform unwinder: only on API levels 21 to 23, and only with all three
// entry points.
#include <gtest/gtest.h>

#include "driver/driver.h"

namespace {

TEST(UnwinderLoad, ApiLevelsAndEntryPoints) {
  struct Case {
    int32_t api;
    const char* library;
    bool loaded;
  } cases[] = {
      {22, FAKE_UNWIND_FULL, true},     {21, FAKE_UNWIND_FULL, true},  {23, FAKE_UNWIND_FULL, true},
      {20, FAKE_UNWIND_FULL, false},    {24, FAKE_UNWIND_FULL, false}, {30, FAKE_UNWIND_FULL, false},
      {22, FAKE_UNWIND_PARTIAL, false},  // no _Uaarch64_step: closed again
      {22, "/nonexistent/libunwind.so", false},
  };
  for (const Case& c : cases) {
    UnwinderLibrary library = {(void*)1, nullptr, nullptr, nullptr};
    unwinder_library_load(c.api, c.library, &library);
    EXPECT_EQ(c.loaded, library.handle != nullptr) << c.api << " " << c.library;
    EXPECT_EQ(c.loaded, library.init_local != nullptr && library.get_reg != nullptr && library.step != nullptr)
        << c.api << " " << c.library;
  }
}

}  // namespace
