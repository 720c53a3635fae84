// The grouping rules over hand-made crash documents of the symbolizer's JSON shape; the real
// tombstones are the VM group "collector" (collector/tests/vm/) and the symbolizer's tool test.
#include <gtest/gtest.h>

#include "grouping/rules.h"

namespace grouping {
namespace {

using nlohmann::json;

// A frame as the symbolizer writes it: function (null when unknown), inlined functions innermost
// first, the tombstone's own (mangled) name, the module.
json frame(const char* function, std::vector<const char*> inlined = {}, const char* file = "/data/app/lib/libapp.so",
           const char* tombstone_function = nullptr, const char* pc = "0x1234") {
  json f = {{"function", function ? json(function) : json(nullptr)},
            {"tombstone_function", tombstone_function ? json(tombstone_function) : json(nullptr)},
            {"file", file}, {"soname", nullptr}, {"pc", pc}, {"inlined", json::array()}};
  for (const char* name : inlined) f["inlined"].push_back({{"function", name}});
  return f;
}

json crash(std::vector<json> frames, const char* signal = "SIGSEGV", const char* abort = nullptr) {
  json other = {{"crashed", false}, {"frames", json::array({frame("not_the_crashed_thread")})}};
  return {{"signal", {{"name", signal}}},
          {"abort_message", abort ? json(abort) : json(nullptr)},
          {"threads", json::array({other, {{"crashed", true}, {"frames", frames}}})}};
}

TEST(Grouping, NormalisesCppNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"fixture::Holder<long>::crash(long)", "fixture::Holder<T>::crash"},
      {"long fixture::detail::twice<long>(long)", "fixture::detail::twice<T>"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "std::vector<T>::push_back"},
      {"foo(int) [clone .constprop.0]", "foo"},
      {"foo(int) [clone .isra.0] [clone .cold]", "foo"},
      {"ns::Widget::size() const", "ns::Widget::size"},
      {"(anonymous namespace)::helper(char*)", "(anonymous namespace)::helper"},
      {"Foo::operator()(int) const", "Foo::operator()"},
      {"operator new(unsigned long)", "operator new"},
      {"operator delete[](void*)", "operator delete[]"},
      {"bool operator< <int>(A<int> const&, A<int> const&)", "operator< <T>"},
      {"std::ostream& operator<<(std::ostream&, Point const&)", "operator<<"},
      {"unsigned long ns::hash<char>(char const*)", "ns::hash<T>"},
      {"run()::{lambda(int)#1}::operator()(int) const", "run()::{lambda(int)#1}::operator()"},
      {"chain_b_crash", "chain_b_crash"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_function(in), out) << in;
}

TEST(Grouping, HostileNamesCostLittle) {
  // Unbalanced brackets of any length: one pass each, cut at the name limit.
  const std::string angles(1 << 20, '<'), parens(1 << 20, '(');
  EXPECT_EQ(normalise_function("f" + angles), "f<T>");
  EXPECT_LE(normalise_function(parens + ")").size(), 1024u);
  std::vector<json> frames(100000, frame("abort"));
  frames.push_back(frame("never_reached"));
  EXPECT_EQ(signature(crash(frames), default_rules()), "abort");
}

TEST(Grouping, MessagesLoseTheirNumbers) {
  EXPECT_EQ(normalise_message("index 17 out of range at 0x7fff1234 (size 3)"), "index ? out of range at ? (size ?)");
  EXPECT_EQ(normalise_message("freed twice: 7f3a9e10"), "freed twice: ?");
  // Words of hex letters only are words.
  EXPECT_EQ(normalise_message("bad file 'a.txt' in face"), "bad file 'a.txt' in face");
}

TEST(Grouping, GlobsNeverBacktrackWithoutEnd) {
  EXPECT_TRUE(glob_match("__memcpy*", "__memcpy_generic"));
  EXPECT_TRUE(glob_match("*@*", "libc.so.6@0x10"));
  EXPECT_FALSE(glob_match("memcpy", "memcpy2"));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  // Many stars against a long text that fails at the end: linear, not exponential.
  EXPECT_FALSE(glob_match(std::string(30, '*') + "x", std::string(100000, 'a')));
}

TEST(Grouping, SkipsIrrelevantKeepsPrefixesStopsAtTheFirstOtherFrame) {
  const Rules& rules = default_rules();
  const json through_memcpy = crash({frame("raise"), frame("abort"), frame("__memcpy_generic", {}, "/lib/libc.so.6"),
                                     frame("app::copy_header(unsigned long)"), frame("main")});
  EXPECT_EQ(signature(through_memcpy, rules), "__memcpy_generic | app::copy_header");
  const json other_caller = crash({frame("__memcpy_generic", {}, "/lib/libc.so.6"), frame("app::copy_body(unsigned long)")});
  EXPECT_EQ(signature(other_caller, rules), "__memcpy_generic | app::copy_body");
  // A prefix chain: memcpy called from malloc called from the app.
  EXPECT_EQ(signature(crash({frame("memcpy"), frame("malloc"), frame("app::grow()"), frame("main")}), rules),
            "memcpy | malloc | app::grow");
  // The terminate chain of an uncaught exception is skipped up to the thrower.
  const json thrown = crash({frame(nullptr, {}, "/lib/libc.so.6", nullptr, "0x80990"), frame("gsignal"), frame("abort"),
                             frame("__gnu_cxx::__verbose_terminate_handler()"),
                             frame(nullptr, {}, "/lib/libstdc++.so.6", nullptr, "0xa2368"), frame("std::terminate()"),
                             frame("__cxa_throw"), frame("app::parse_config(int)"), frame("main")},
                            "SIGABRT");
  EXPECT_EQ(signature(thrown, rules), "app::parse_config");
}

TEST(Grouping, InlinedFramesCountAsFrames) {
  const json inlined = crash({frame("fixture::Holder<long>::crash(long)", {"fixture::detail::poke(int)",
                                                                           "long fixture::detail::twice<long>(long)"})});
  EXPECT_EQ(signature(inlined, default_rules()), "fixture::detail::poke");
  Rules rules = default_rules();
  rules.prefix.push_back("fixture::detail::*");
  EXPECT_EQ(signature(inlined, rules), "fixture::detail::poke | fixture::detail::twice<T> | fixture::Holder<T>::crash");
}

TEST(Grouping, FramesWithoutNames) {
  const Rules& rules = default_rules();
  // The tombstone's own symbol when the symbolizer found no file, demangled.
  EXPECT_EQ(signature(crash({frame(nullptr, {}, "/lib/libapp.so", "_ZN3app4workEi")}), rules), "app::work");
  // Nothing at all: module@offset; a library inside an archive by its soname.
  EXPECT_EQ(signature(crash({frame(nullptr, {}, "/data/app/lib/libgame.so", nullptr, "0x4f10")}), rules),
            "libgame.so@0x4f10");
  json in_apk = frame(nullptr, {}, "/data/app/base.apk", nullptr, "0x88");
  in_apk["soname"] = "libzip.so";
  EXPECT_EQ(signature(crash({in_apk}), rules), "libzip.so@0x88");
  // Code in anonymous memory or in a replaced file: what moves between runs is not part of it.
  EXPECT_EQ(signature(crash({frame(nullptr, {}, "<anonymous:    ffff98d81000>", nullptr, "0x4")}), rules),
            "<anonymous>@0x4");
  EXPECT_EQ(signature(crash({frame(nullptr, {}, "/data/app/lib/libgame.so (deleted)", nullptr, "0x20")}), rules),
            "libgame.so@0x20");
  // Only skipped frames: the innermost still names the crash; no frames at all, the signal.
  EXPECT_EQ(signature(crash({frame("abort"), frame("raise")}), rules), "abort");
  EXPECT_EQ(signature(crash({}), rules), "SIGSEGV without frames");
  EXPECT_EQ(signature(json::object(), rules), "no signal without frames");
  EXPECT_EQ(signature(json("not an object"), rules), "no signal without frames");
}

TEST(Grouping, AbortMessagesLeadTheSignature) {
  const json a = crash({frame("abort"), frame("app::check(int)")}, "SIGABRT", "bad index 17 of 0x10");
  const json b = crash({frame("abort"), frame("app::check(int)")}, "SIGABRT", "bad index 3 of 0x22");
  EXPECT_EQ(signature(a, default_rules()), "abort | bad index ? of ? | app::check");
  EXPECT_EQ(signature(a, default_rules()), signature(b, default_rules()));
  // Only SIGABRT carries its message into the signature.
  EXPECT_EQ(signature(crash({frame("app::check(int)")}, "SIGSEGV", "stale message"), default_rules()), "app::check");
}

TEST(Grouping, LengthIsCutInCharactersAndNamesStayOnOneLine) {
  std::string long_name = "app::";
  for (int i = 0; i < 300; ++i) long_name += "\xc3\xa9";  // é, two bytes each
  const std::string s = signature(crash({frame("memcpy"), frame(long_name.c_str()), frame("x")}), default_rules());
  size_t characters = 0;
  for (unsigned char c : s) characters += (c & 0xc0) != 0x80;
  EXPECT_EQ(characters, 255u);
  EXPECT_EQ(s.substr(0, 14), "memcpy | app::");
  EXPECT_EQ(static_cast<unsigned char>(s.back()), 0xa9u) << "cut inside a character";
  EXPECT_EQ(signature(crash({frame("bad\nname\x7f")}), default_rules()), "bad?name?");
}

TEST(Grouping, RulesFiles) {
  const Rules r = parse_rules(R"({"version": 3, "prefix": ["a*"], "max_frames": 2, "separator": " / "})");
  EXPECT_EQ(r.version, 3);
  EXPECT_EQ(signature(crash({frame("a1"), frame("a2"), frame("a3")}), r), "a1 / a2");
  EXPECT_GE(default_rules().version, 1);
  const char* bad[] = {"", "[]", R"({"prefix": []})", R"({"version": 0})", R"({"version": 1, "prefix": [1]})",
                       R"({"version": 1, "prefix": [""]})", R"({"version": 1, "max_length": 0})",
                       R"({"version": 1, "separator": ""})", R"({"version": 1, "unknown": true})"};
  for (const char* text : bad) EXPECT_THROW(parse_rules(text), RulesError) << text;
  EXPECT_THROW(load_rules("/nonexistent/rules.json"), RulesError);
}

TEST(Grouping, SignatureLineHashesTheText) {
  const std::string line = signature_line("app::work");
  ASSERT_EQ(line.size(), 16u + 1 + 9);
  EXPECT_EQ(line.substr(17), "app::work");
  EXPECT_NE(signature_line("app::work2").substr(0, 16), line.substr(0, 16));
}

}  // namespace
}  // namespace grouping
