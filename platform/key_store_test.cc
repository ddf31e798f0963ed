// Tests of the key store's tree and its text form.
#include "platform/key_store.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Checks KeyStore from the outside, building trees with CreateKey and SetValue or reading them
// with Parse, then looking at them through lookups and Serialize. The paths passed to the store
// leave out the root, while section headers in the text spell it as HKEY_LOCAL_MACHINE. Each test
// makes its own stores, so the tests share nothing but this path and can run in any order. Setup
// steps use ASSERT, because the checks after them mean little once a step has failed.
const char kRaid0[] = "SOFTWARE\\Halvering\\PendrakeIT\\CurrentVersion\\TapeEngine\\RAID0";

TEST(KeyStoreTest, RoundTripKeepsKeysValuesAndAwkwardText) {
  KeyStore store;
  ASSERT_TRUE(store.CreateKey(kRaid0).ok());
  ASSERT_TRUE(store.SetValue(kRaid0, "Level", uint32_t{1}).ok());
  // 4294967295 is the largest uint32_t; the error table below refuses the next number, 4294967296.
  ASSERT_TRUE(store.SetValue(kRaid0, "Big", uint32_t{4294967295u}).ok());
  ASSERT_TRUE(store.SetValue(kRaid0, "Members", std::string("1,2")).ok());
  // Quote, backslash, line ends, tab, control bytes and a trailing space must all survive the text
  // form. The space after \x7f also ends the C++ hex escape, which would otherwise take in the "e"
  // of "end".
  ASSERT_TRUE(
      store.SetValue(kRaid0, "Odd text", std::string("a \"q\" \\ \n\r\t\x01\x7f end ")).ok());
  ASSERT_TRUE(store.SetValue(kRaid0, "Empty", std::string()).ok());
  ASSERT_TRUE(store.CreateKey("SOFTWARE\\Empty Leaf").ok());  // no values, no subkeys
  // A space (0x20) sorts before a backslash (0x5c), so in plain byte order this sibling separates
  // a parent from its own child.
  ASSERT_TRUE(store.CreateKey("SOFTWARE\\A\\B C").ok());      // sorts between A\B and A\B\X
  ASSERT_TRUE(store.CreateKey("SOFTWARE\\A\\B\\X").ok());
  // The text looks like a section header but stands inside a quoted value, so it must not open a
  // key.
  ASSERT_TRUE(store.SetValue("SOFTWARE\\A\\B", "v", std::string("[not a key]")).ok());

  std::string text = store.Serialize();
  auto parsed = KeyStore::Parse(text, "mem");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << text;
  EXPECT_TRUE(*parsed == store) << text;
  // Equal stores must also give identical text, so a load and save leaves the text unchanged.
  EXPECT_EQ(parsed->Serialize(), text);
  EXPECT_TRUE(parsed->HasKey("SOFTWARE\\Empty Leaf"));
  EXPECT_TRUE(parsed->HasKey("SOFTWARE\\Halvering\\PendrakeIT"));  // implied parent
}

TEST(KeyStoreTest, ReadsHandWrittenText) {
  // Mixes what a person may type: both line endings, indented lines, a lower-case root, uneven
  // spaces around the separators and a hexadecimal number.
  const char text[] =
      "# comment\r\n"
      "  ; another\n"
      "\n"
      "[hkey_local_machine\\Software\\Engine]\r\n"
      "  Count =dword: 0x1F  \n"
      "Name= sz:\"VIRTUAL  DRIVE\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Engine\\Sub]";  // no line end at the end
  auto store = KeyStore::Parse(text, "hand.ini");
  ASSERT_TRUE(store.ok()) << store.error().message();
  const KeyValue* count = store->GetValue("SOFTWARE\\ENGINE", "count");
  ASSERT_NE(count, nullptr);
  // 0x1F is 1 * 16 + 15 = 31. std::get would throw if the value had been stored as a string.
  EXPECT_EQ(std::get<uint32_t>(*count), 31u);
  const KeyValue* name = store->GetValue("software\\engine", "NAME");
  ASSERT_NE(name, nullptr);
  // Both inner spaces stay: spacing is loose around a value, not within its quotes.
  EXPECT_EQ(std::get<std::string>(*name), "VIRTUAL  DRIVE");
  EXPECT_EQ(store->SubKeys("Software\\Engine"), std::vector<std::string>{"Sub"});
}

TEST(KeyStoreTest, ParseErrorsNameFileAndLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the whole message starts with this
  };
  const Case kCases[] = {
      {"value before key", "; c\nA = dword:1\n", "f.ini:2: value line before"},
      {"no closing bracket", "[HKEY_LOCAL_MACHINE\\A\n", "f.ini:1: key section has no closing"},
      {"other root", "\n[HKEY_CURRENT_USER\\A]\n", "f.ini:2: key \"HKEY_CURRENT_USER\\A\" is not"},
      {"root prefix only", "[HKEY_LOCAL_MACHINEX\\A]\n", "f.ini:1: key"},
      {"empty name in path", "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "f.ini:1: key path"},
      {"root itself", "[HKEY_LOCAL_MACHINE]\n", "f.ini:1: the root"},
      {"key twice", "[HKEY_LOCAL_MACHINE\\A]\n[HKEY_LOCAL_MACHINE\\a]\n", "f.ini:2: key a appears"},
      {"no equals", "[HKEY_LOCAL_MACHINE\\A]\nLevel dword:1\n", "f.ini:2: expected name = type"},
      {"empty name", "[HKEY_LOCAL_MACHINE\\A]\n = dword:1\n", "f.ini:2: value name"},
      {"value twice", "[HKEY_LOCAL_MACHINE\\A]\nX = dword:1\nx = dword:2\n", "f.ini:3: value x"},
      {"unknown type", "[HKEY_LOCAL_MACHINE\\A]\nX = qword:1\n", "f.ini:2: unknown value type"},
      {"dword too big", "[HKEY_LOCAL_MACHINE\\A]\nX = dword:4294967296\n", "f.ini:2: dword"},
      {"dword negative", "[HKEY_LOCAL_MACHINE\\A]\nX = dword:-1\n", "f.ini:2: dword"},
      {"dword junk", "[HKEY_LOCAL_MACHINE\\A]\nX = dword:12ab\n", "f.ini:2: dword"},
      {"dword bare 0x", "[HKEY_LOCAL_MACHINE\\A]\nX = dword:0x\n", "f.ini:2: dword"},
      {"sz unquoted", "[HKEY_LOCAL_MACHINE\\A]\nX = sz:abc\n", "f.ini:2: sz value must be"},
      {"sz unclosed", "[HKEY_LOCAL_MACHINE\\A]\nX = sz:\"abc\n", "f.ini:2: sz value has no"},
      {"sz escaped end", "[HKEY_LOCAL_MACHINE\\A]\nX = sz:\"abc\\\"\n", "f.ini:2: sz value has no"},
      {"sz trailing", "[HKEY_LOCAL_MACHINE\\A]\nX = sz:\"a\" b\n", "f.ini:2: text after"},
      {"sz bad escape", "[HKEY_LOCAL_MACHINE\\A]\nX = sz:\"\\q\"\n", "f.ini:2: unknown escape"},
      {"sz bad hex", "[HKEY_LOCAL_MACHINE\\A]\nX = sz:\"\\x4\"\n", "f.ini:2: \\x must"},
  };
  for (const Case& c : kCases) {
    auto store = KeyStore::Parse(c.text, "f.ini");
    // Leaves the whole test at the first text that parses, since the checks below need an error to
    // look at.
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error().code(), ErrorCode::kCorrupt) << c.name;
    // rfind with position 0 can match only at the start, so 0 means the message begins with the
    // wanted text; a mismatch gives npos.
    EXPECT_EQ(store.error().message().rfind(c.want, 0), 0u)
        << c.name << ": " << store.error().message();
  }
}

TEST(KeyStoreTest, KeysAreCaseInsensitiveAndDeleteTheirSubtree) {
  KeyStore store;
  ASSERT_TRUE(store.CreateKey("Soft\\Engine\\RAID0").ok());
  // Only RAID1 and Deep are new here; the differently cased parents must resolve to the keys made
  // by the line before.
  ASSERT_TRUE(store.CreateKey("SOFT\\ENGINE\\RAID1\\Deep").ok());
  ASSERT_TRUE(store.CreateKey("Soft\\Engine2").ok());
  ASSERT_TRUE(store.SetValue("soft\\engine\\raid1", "Level", uint32_t{1}).ok());
  ASSERT_TRUE(store.SetValue("SOFT\\ENGINE\\RAID1", "LEVEL", uint32_t{0}).ok());
  EXPECT_EQ(store.Values("Soft\\Engine\\RAID1").size(), 1u);  // one value, set twice
  EXPECT_EQ(store.SubKeys("soft\\engine"), (std::vector<std::string>{"RAID0", "RAID1"}));
  // The empty path is the root. The key keeps the spelling it was first created with, "Soft",
  // although "SOFT" was used later.
  EXPECT_EQ(store.SubKeys(""), std::vector<std::string>{"Soft"});

  EXPECT_TRUE(store.DeleteKey("Soft\\ENGINE"));
  EXPECT_FALSE(store.HasKey("Soft\\Engine\\RAID1\\Deep"));
  EXPECT_FALSE(store.HasKey("Soft\\Engine"));
  EXPECT_TRUE(store.HasKey("Soft\\Engine2"));  // a name that only starts the same stays
  // The key went with the first delete, so a second one finds nothing and returns false.
  EXPECT_FALSE(store.DeleteKey("Soft\\Engine"));
}

TEST(KeyStoreTest, RefusesNamesTheTextFormCannotHold) {
  KeyStore store;
  EXPECT_EQ(store.CreateKey("A\\\\B").code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(store.CreateKey("A\\B\\").code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(store.CreateKey("A\nB").code(), ErrorCode::kInvalidArgument);
  // SetValue does not create a missing key; it needs a CreateKey first.
  EXPECT_EQ(store.SetValue("Missing", "X", uint32_t{1}).code(), ErrorCode::kNotFound);
  ASSERT_TRUE(store.CreateKey("A").ok());
  // Each name would read back as something else: "=" ends a name, outer spaces are trimmed, "[",
  // ";" and "#" start a header or a comment, and a line end splits the line.
  for (const char* name : {"", "a=b", " lead", "trail ", "[x", ";x", "#x", "new\nline"}) {
    EXPECT_EQ(store.SetValue("A", name, uint32_t{1}).code(), ErrorCode::kInvalidArgument)
        << "\"" << name << "\"";
  }
  // A refused SetValue must leave no trace in the key.
  EXPECT_TRUE(store.Values("A").empty());
}

}  // namespace
}  // namespace platform
