// The .gnu_debugdata image: decoding on first need and only once, the failure paths with their one
// warning, and the decoder's ceiling and stream-end rules.
#include <gtest/gtest.h>
#include <lzma.h>
#include <stdlib.h>

#include "common/budget.h"
#include "elf/xz_decode.h"
#include "elf/elf_format.h"
#include "elf_test_util.h"

static const char WARNING[] = "ELF: create GNU interface FAILED";

static std::vector<uint8_t> xz(const std::vector<uint8_t>& plain, uint32_t preset = 6) {
  std::vector<uint8_t> out(lzma_stream_buffer_bound(plain.size()));
  size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, plain.data(), plain.size(), out.data(),
                                    &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

// An image whose only function symbol lives in its .symtab.
static std::vector<uint8_t> inner_image() {
  TinyElf e;
  e.add_section({".text", 1, 0x300, std::vector<uint8_t>(0x40, 0)});
  e.add_symtab(".symtab", 2, {{"debug_only_func", 2, 1, 0x300, 0x40}});
  e.phdrs = {{1, 5, 0, 0, 0x1000}};
  return e.build();
}

// An outer image with bias 0x1000, a .dynsym that covers only 0x100..0x120, and the given bytes as its
// .gnu_debugdata (none when empty).
static std::vector<uint8_t> outer_image(const std::vector<uint8_t>& debugdata, size_t* section_header = nullptr) {
  TinyElf e;
  e.add_section({".text", 1, 0x1100, std::vector<uint8_t>(0x40, 0)});
  e.add_symtab(".dynsym", 11, {{"main_func", 2, 1, 0x100, 0x20}});
  size_t index = 0;
  if (!debugdata.empty()) index = e.add_section({".gnu_debugdata", 1, 0, debugdata});
  e.phdrs = {{1, 5, 0, 0x1000, 0x2000}};
  e.build();
  if (section_header != nullptr) *section_header = e.shdr(index);
  return e.bytes;
}

static ElfBinding* bind_bytes(const std::vector<uint8_t>& bytes) {
  ElfBinding* b = static_cast<ElfBinding*>(calloc(1, sizeof(ElfBinding)));
  b->source = bytes_source(bytes);
  EXPECT_EQ(elf_image_load(&b->image, 9, b->source, &b->load_bias), STATUS_OK);
  return b;
}

static std::string find(ElfBinding* b, uint64_t address, uint64_t* offset = nullptr) {
  char* name;
  uint64_t off;
  elf_binding_find_function(b, address, &name, &off);
  if (offset) *offset = off;
  std::string s = name ? name : "";
  free(name);
  return s;
}

static int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(ElfDebugdata, DecodedOnFirstMissOnly) {
  ElfBinding* b = bind_bytes(outer_image(xz(inner_image())));
  ASSERT_NE(b->image, nullptr);
  EXPECT_NE(b->image->gnu_debugdata_offset, 0u);
  EXPECT_EQ(find(b, 0x104), "main_func");
  EXPECT_EQ(b->debugdata_tried, 0);  // a hit in the main image decodes nothing
  uint64_t offset;
  EXPECT_EQ(find(b, 0x310, &offset), "debug_only_func");
  EXPECT_EQ(offset, 0x10u);
  EXPECT_EQ(b->debugdata_tried, 1);
  ASSERT_NE(b->debugdata, nullptr);
  ElfImage* decoded = b->debugdata;
  EXPECT_EQ(decoded->load_bias, 0x1000u);  // the outer image's, not its own 0
  EXPECT_EQ(decoded->pid, 9);
  EXPECT_EQ(decoded->source->ops, &BUFFER_MEMORY_OPS);
  EXPECT_EQ(static_cast<BufferMemory*>(decoded->source->state)->size, inner_image().size());
  EXPECT_EQ(find(b, 0x320), "debug_only_func");
  EXPECT_EQ(b->debugdata, decoded);  // reused
  EXPECT_EQ(find(b, 0x900, &offset), "");
  EXPECT_EQ(offset, 0u);
}

// Remembered answers (bindings with a lookup key) are those of a binding that remembers nothing,
// for hits in either image and for misses, with more addresses than are remembered, asked again in
// another order, and for two bindings that share addresses but not images.
TEST(ElfDebugdata, RememberedAnswersAreThoseOfAScan) {
  const std::vector<uint8_t> with = outer_image(xz(inner_image()));
  const std::vector<uint8_t> without = outer_image({});
  // Keys far from the ones elf_bind_map hands out in this test binary.
  ElfBinding* keyed[] = {bind_bytes(with), bind_bytes(without)};
  keyed[0]->lookup_key = UINT64_MAX - 1;
  keyed[1]->lookup_key = UINT64_MAX - 2;
  ElfBinding* plain[] = {bind_bytes(with), bind_bytes(without)};
  std::vector<uint64_t> addresses;
  for (uint64_t a = 0xf8; a < 0x128; a += 2) addresses.push_back(a);
  for (uint64_t a = 0x2f8; a < 0x348; a += 8) addresses.push_back(a);
  addresses.push_back(0x900);
  ASSERT_GT(addresses.size(), 32u);
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < addresses.size(); ++k) {
      // Forwards, backwards, and every third address again and again.
      const uint64_t address = round == 0   ? addresses[k]
                               : round == 1 ? addresses[addresses.size() - 1 - k]
                                            : addresses[(k % 3) * 7 % addresses.size()];
      for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(testing::Message() << "round " << round << " binding " << b << " at 0x"
                                        << std::hex << address);
        uint64_t want_offset = 7, got_offset = 9;
        const std::string want = find(plain[b], address, &want_offset);
        EXPECT_EQ(find(keyed[b], address, &got_offset), want);
        EXPECT_EQ(got_offset, want_offset);
      }
    }
  }
  EXPECT_EQ(find(keyed[0], 0x310), "debug_only_func");
  EXPECT_EQ(find(keyed[1], 0x310), "");
}

// The bytes an image decodes to: the inner image, then zeros up to size.
static std::vector<uint8_t> decoding_to(size_t size) {
  std::vector<uint8_t> plain = inner_image();
  plain.resize(size, 0);
  return xz(plain, 0);
}

static constexpr const char BUDGET_WARNING[] = "ELF: .gnu_debugdata budget of the dump spent";
static constexpr uint64_t MiB = 1 << 20;

// The run's budget of decoded bytes: it is charged with what each decode produced, an image it
// cannot hold whole is cut off and refused, and once it is spent nothing more is decoded; one
// warning for all of them, and none of the per-image kind. Images decoded before stay.
TEST(ElfDebugdata, TheRunsBudgetEndsDecoding) {
  const std::vector<uint8_t> two_mib = outer_image(decoding_to(2 * MiB));
  budget_reset_for_testing(&g_debugdata_budget, 5 * MiB);
  ElfBinding* b[] = {bind_bytes(two_mib), bind_bytes(two_mib), bind_bytes(two_mib), bind_bytes(two_mib)};
  testing::internal::CaptureStderr();
  std::string names[4];
  for (int i = 0; i < 4; ++i) names[i] = find(b[i], 0x310);
  EXPECT_EQ(find(b[0], 0x320), "debug_only_func");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(names[0], "debug_only_func");
  EXPECT_EQ(names[1], "debug_only_func");
  EXPECT_EQ(names[2], "");  // cut off after the 1 MiB left
  EXPECT_EQ(names[3], "");  // nothing left
  EXPECT_EQ(g_debugdata_budget.spent, 5 * MiB);
  EXPECT_EQ(count(log, BUDGET_WARNING), 1) << log;
  EXPECT_EQ(count(log, WARNING), 0) << log;
  // Without a started budget (a test, a tool) every image decodes; a refused one stays refused.
  budget_reset_for_testing(&g_debugdata_budget, 0);
  EXPECT_EQ(find(bind_bytes(two_mib), 0x310), "debug_only_func");
  EXPECT_EQ(find(b[2], 0x310), "");
  for (ElfBinding* binding : b) elf_binding_drop_debugdata(binding);
}

// At most ELF_DEBUGDATA_KEEP bytes of decoded images are kept, the least recently used freed first
// and decoded again when asked for, with what its lookups had spent; an image larger than that is
// kept alone, and freed before the next decode starts.
TEST(ElfDebugdata, KeptImagesAreBoundedAndDecodedAgain) {
  static_assert(ELF_DEBUGDATA_KEEP == 32 * MiB, "the sizes below are chosen for 32 MiB");
  const std::vector<uint8_t> twelve = outer_image(decoding_to(12 * MiB));
  ElfBinding* b[] = {bind_bytes(twelve), bind_bytes(twelve), bind_bytes(twelve)};
  const uint64_t spent_before = g_debugdata_budget.spent;
  EXPECT_EQ(find(b[0], 0x310), "debug_only_func");
  EXPECT_EQ(find(b[1], 0x310), "debug_only_func");
  ASSERT_NE(b[1]->debugdata, nullptr);
  b[1]->debugdata->symbol_entries_read = 777;
  EXPECT_EQ(find(b[0], 0x320), "debug_only_func");  // b[1] is now the least recently used
  EXPECT_EQ(find(b[2], 0x310), "debug_only_func");
  EXPECT_NE(b[0]->debugdata, nullptr);
  EXPECT_EQ(b[1]->debugdata, nullptr);
  EXPECT_NE(b[2]->debugdata, nullptr);
  EXPECT_LE(elf_debugdata_kept_bytes(), ELF_DEBUGDATA_KEEP);
  ElfImage* again = elf_binding_debugdata(b[1]);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->symbol_entries_read, 777u);
  EXPECT_EQ(find(b[1], 0x318), "debug_only_func");
  EXPECT_EQ(b[0]->debugdata, nullptr);
  EXPECT_EQ(g_debugdata_budget.spent - spent_before, 4 * 12 * MiB);

  ElfBinding* big = bind_bytes(outer_image(decoding_to(40 * MiB)));
  EXPECT_EQ(find(big, 0x310), "debug_only_func");
  EXPECT_EQ(elf_debugdata_kept_bytes(), 40 * MiB);
  for (ElfBinding* binding : b) EXPECT_EQ(binding->debugdata, nullptr);
  // Asking an image that decodes nothing frees nothing: one without the section, and one the
  // spent budget refuses.
  EXPECT_EQ(find(bind_bytes(outer_image({})), 0x310), "");
  budget_reset_for_testing(&g_debugdata_budget, 1);
  budget_spend(&g_debugdata_budget, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(find(bind_bytes(twelve), 0x310), "");
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), BUDGET_WARNING), 1);
  budget_reset_for_testing(&g_debugdata_budget, 0);
  EXPECT_NE(big->debugdata, nullptr);
  EXPECT_EQ(elf_debugdata_kept_bytes(), 40 * MiB);
  ElfBinding* small = bind_bytes(outer_image(xz(inner_image())));
  EXPECT_EQ(find(small, 0x310), "debug_only_func");
  EXPECT_EQ(big->debugdata, nullptr);
  EXPECT_EQ(elf_debugdata_kept_bytes(), inner_image().size());
  for (ElfBinding* binding : {b[0], b[1], b[2], big, small}) elf_binding_drop_debugdata(binding);
  EXPECT_EQ(elf_debugdata_kept_bytes(), 0u);
}

TEST(ElfDebugdata, NoSectionMeansNothingLogged) {
  ElfBinding* b = bind_bytes(outer_image({}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(find(b, 0x310), "");
  EXPECT_EQ(find(b, 0x310), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(b->debugdata_tried, 1);
  EXPECT_EQ(b->debugdata, nullptr);
  EXPECT_EQ(count(log, WARNING), 0) << log;
  EXPECT_EQ(elf_image_load_debugdata(b->image), nullptr);
}

// Every failure: null, one warning, and no second attempt (and no second warning) on that binding.
TEST(ElfDebugdata, FailuresWarnOnceAndAreFinal) {
  const std::vector<uint8_t> good = xz(inner_image());
  // A whole image with zeros after it: only the ceiling at the call site refuses it, a parser would
  // take it.
  std::vector<uint8_t> zeros = inner_image();
  zeros.resize(129u << 20, 0);
  const std::vector<uint8_t> bomb = xz(zeros, 0);
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(bomb.size(), 1u << 20);
  {
    // The same data is fine under a higher ceiling: the default ceiling alone stops it.
    uint8_t* out;
    uint64_t size;
    EXPECT_EQ(xz_decode(bomb.data(), bomb.size(), 130u << 20, &out, &size), STATUS_OK);
    EXPECT_EQ(size, 129u << 20);
    free(out);
    EXPECT_EQ(xz_decode(bomb.data(), bomb.size(), XZ_DECODE_LIMIT, &out, &size), STATUS_RANGE);
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int64_t size_change;  // added to the section's sh_size in the header
  } cases[] = {
      {"truncated stream", std::vector<uint8_t>(good.begin(), good.end() - 12), 0},
      {"stream cut in half", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), 0},
      {"corrupt compressed bytes", good, 0},
      {"trailing garbage", good, 0},
      {"padding not a multiple of four", good, 0},
      {"decodes to something that is not an ELF image", xz(std::vector<uint8_t>(1000, 'A')), 0},
      {"decodes to a 32-bit ELF", {}, 0},
      {"section runs past the end of the file", good, 1 << 20},
      {"not XZ at all", std::vector<uint8_t>(64, 0x5a), 0},
      {"an image that decodes past the ceiling", bomb, 0},
  };
  cases[2].data[cases[2].data.size() / 2] ^= 0x55;
  cases[3].data.insert(cases[3].data.end(), {'J', 'U', 'N', 'K'});
  cases[4].data.insert(cases[4].data.end(), {0, 0, 0});
  std::vector<uint8_t> elf32 = inner_image();
  elf32[4] = 1;
  cases[6].data = xz(elf32);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t shdr = 0;
    std::vector<uint8_t> bytes = outer_image(c.data, &shdr);
    put_le(bytes, shdr + 32, c.data.size() + c.size_change, 8);
    ElfBinding* b = bind_bytes(bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(find(b, 0x310), "");
    std::string first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(find(b, 0x310), "");
    EXPECT_EQ(find(b, 0x104), "main_func");
    std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b->debugdata, nullptr);
    EXPECT_EQ(b->debugdata_tried, 1);
    EXPECT_EQ(count(first, WARNING), 1) << first;
    EXPECT_EQ(count(later, WARNING), 0) << later;
  }
}

TEST(ElfDebugdata, StreamPaddingAndConcatenatedStreamsAreAccepted) {
  std::vector<uint8_t> inner = inner_image();
  std::vector<uint8_t> padded = xz(inner);
  padded.insert(padded.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  // The image split in two streams with padding between them.
  std::vector<uint8_t> first(inner.begin(), inner.begin() + 100), second(inner.begin() + 100, inner.end());
  std::vector<uint8_t> split = xz(first);
  split.insert(split.end(), {0, 0, 0, 0});
  std::vector<uint8_t> tail = xz(second);
  split.insert(split.end(), tail.begin(), tail.end());
  for (const std::vector<uint8_t>* data : {&padded, &split}) {
    ElfBinding* b = bind_bytes(outer_image(*data));
    EXPECT_EQ(find(b, 0x300), "debug_only_func");
  }
}

TEST(XzDecode, CeilingAndSizes) {
  std::vector<uint8_t> plain(100000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = (uint8_t)(i * 7 + i / 300);
  const std::vector<uint8_t> packed = xz(plain);
  ASSERT_LT(packed.size() * 4, plain.size());  // needs several doublings of the output
  struct Case {
    const char* what;
    uint64_t limit;
    StatusCode want;
  } cases[] = {
      {"no ceiling in reach", XZ_DECODE_LIMIT, STATUS_OK},
      {"ceiling exactly the decoded size", plain.size(), STATUS_OK},
      {"ceiling one byte short", plain.size() - 1, STATUS_RANGE},
      {"ceiling far below", 1000, STATUS_RANGE},
      {"ceiling below the first pass", 10, STATUS_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    uint64_t size = 1;
    EXPECT_EQ(xz_decode(packed.data(), packed.size(), c.limit, &out, &size), c.want);
    if (c.want == STATUS_OK) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(size, plain.size());
      EXPECT_EQ(memcmp(out, plain.data(), plain.size()), 0);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(size, 0u);
    }
    free(out);
  }
  uint8_t* out;
  uint64_t size;
  EXPECT_EQ(xz_decode(packed.data(), 0, XZ_DECODE_LIMIT, &out, &size), STATUS_INVALID_ARG);
  EXPECT_EQ(xz_decode(packed.data(), packed.size() - 1, XZ_DECODE_LIMIT, &out, &size), STATUS_BAD_FORMAT);
  // An empty stream is valid XZ but holds no image.
  EXPECT_EQ(xz_decode(xz({}).data(), xz({}).size(), XZ_DECODE_LIMIT, &out, &size), STATUS_NO_DATA);
}

// A source over an image that goes on with zeros to 1 TiB, which notes the longest read asked of it.
struct EndlessSource {
  std::vector<uint8_t> head;
  uint64_t longest_read = 0;
  static uint64_t read(void* state, uint64_t offset, void* destination, uint64_t length) {
    EndlessSource* self = static_cast<EndlessSource*>(state);
    if (length > self->longest_read) self->longest_read = length;
    const uint64_t end = 1ull << 40;
    if (offset >= end) return 0;
    if (length > end - offset) length = end - offset;
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint64_t i = 0; i < length; ++i) out[i] = offset + i < self->head.size() ? self->head[offset + i] : 0;
    return length;
  }
};

// A .gnu_debugdata section larger than the decoded ceiling is no mini-debuginfo: it is refused
// before anything is copied, even where every byte it claims can be read.
TEST(ElfDebugdata, OversizedSectionIsRefusedUnread) {
  static const MemorySourceOps ops = {[](MemorySource*) {}, EndlessSource::read};
  for (uint64_t claimed : {uint64_t{XZ_DECODE_LIMIT} + 1, uint64_t{1} << 39}) {
    SCOPED_TRACE(claimed);
    size_t shdr = 0;
    EndlessSource endless;
    endless.head = outer_image(xz(inner_image()), &shdr);
    put_le(endless.head, shdr + 32, claimed, 8);
    MemorySource source = {&endless, &ops};
    ElfImage* outer = nullptr;
    ASSERT_EQ(elf_image_load(&outer, 9, &source, nullptr), STATUS_OK);
    endless.longest_read = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(elf_image_load_debugdata(outer), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, WARNING), 1) << log;
    EXPECT_EQ(endless.longest_read, 0u);
    elf_image_free_lists(outer);
    free(outer);
  }
}

// The decoder's memory limit: a stream whose LZMA2 dictionary is 1 GiB is refused as corrupt, although
// its data is a few bytes, instead of making the decoder ask for that much memory.
TEST(XzDecode, DictionaryBeyondTheMemoryLimitIsRefused) {
  const std::vector<uint8_t> plain(5000, 'x');
  std::vector<uint8_t> packed = xz(plain, 0);
  // Stream header (12 bytes), then the block header: its size, flags, the optional sizes, then the
  // one filter (LZMA2, id 0x21) with its one property byte, the dictionary size.
  auto varint = [&](size_t* at) {
    while (packed[*at] & 0x80) ++*at;
    ++*at;
  };
  const size_t block = 12;
  const size_t header_size = (packed[block] + 1u) * 4;
  const uint8_t flags = packed[block + 1];
  size_t at = block + 2;
  if (flags & 0x40) varint(&at);
  if (flags & 0x80) varint(&at);
  ASSERT_EQ(packed[at], 0x21);
  ASSERT_EQ(packed[at + 1], 1);
  // Property 36: 2 << (36 / 2 + 11) bytes.
  packed[at + 2] = 36;
  put_le(packed, block + header_size - 4, lzma_crc32(&packed[block], header_size - 4, 0), 4);

  uint8_t* out = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(xz_decode(packed.data(), packed.size(), XZ_DECODE_LIMIT, &out, &size), STATUS_BAD_FORMAT);
  EXPECT_EQ(out, nullptr);
  free(out);
  // The same patch with a dictionary within the limit (property 28: 64 MiB) decodes: the header is
  // rewritten soundly and only the dictionary's size decides.
  packed[at + 2] = 28;
  put_le(packed, block + header_size - 4, lzma_crc32(&packed[block], header_size - 4, 0), 4);
  ASSERT_EQ(xz_decode(packed.data(), packed.size(), XZ_DECODE_LIMIT, &out, &size), STATUS_OK);
  EXPECT_EQ(size, plain.size());
  free(out);
}
