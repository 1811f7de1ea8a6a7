/*
 * Checks the property tree: reading it from text, writing it back, addressing nodes by dotted
 * keys, and copying. The load tests compare the output of store() rather than single values, so
 * they cover key order, separators and escaping together. A failed load is checked the same way,
 * against the content the tree had before. The remaining tests build trees from arrays or by
 * setting keys, and the last one covers the separate list splitter.
 */
#include <coil/Properties.h>

#include <gtest/gtest.h>

#include <sstream>

namespace
{
std::string dump(const coil::Properties& p)
{
  std::ostringstream out;
  p.store(out);
  return out.str();
}

struct LoadCase
{
  const char* text;
  const char* stored;  // store() of the result, keys in file order
};

class PropertiesLoad : public ::testing::TestWithParam<LoadCase>
{
};

TEST_P(PropertiesLoad, ReadsKeysInFileOrder)
{
  coil::Properties p;
  std::istringstream in(GetParam().text);
  p.load(in);
  EXPECT_EQ(dump(p), GetParam().stored);
}

// Either separator is stored as a colon, and only the first one counts: "a=b:c" stays a value. A
// backslash at the line end joins the next line without its leading blanks, but a doubled
// backslash is an escaped one and ends the value normally. The repeated key z keeps its first
// position and takes its last value, 3.
INSTANTIATE_TEST_SUITE_P(
    Lines, PropertiesLoad,
    ::testing::Values(
        LoadCase{"corba.nameservers: 127.0.0.1:2809\n", "corba.nameservers: 127.0.0.1:2809\n"},
        LoadCase{"a = 1\nb:2\n", "a: 1\nb: 2\n"},
        LoadCase{"  x.y  :   spaced value  \n", "x.y: spaced value\n"},
        LoadCase{"# comment\n\n! other comment\nk: v\n", "k: v\n"},
        LoadCase{"k: first \\\n  second\n", "k: first second\n"},
        LoadCase{"k: path\\\\\n", "k: path\\\\\n"},
        LoadCase{"naming.formats: %h.host_cxt/%n.rtc\n", "naming.formats: %h.host_cxt/%n.rtc\n"},
        LoadCase{"k: a=b:c\n", "k: a=b:c\n"},
        LoadCase{"empty:\n", "empty: \n"},
        LoadCase{"z: 1\na.b: 2\nz: 3\n", "z: 3\na.b: 2\n"},
        LoadCase{"line.end: crlf\r\n", "line.end: crlf\n"}));

struct BadCase
{
  const char* text;
  const char* error;
};

class PropertiesLoadError : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(PropertiesLoadError, NamesTheLineAndLeavesTheTreeAlone)
{
  coil::Properties p("", "");
  p.setProperty("kept", "yes");
  std::istringstream in(GetParam().text);
  try
  {
    p.load(in);
    ADD_FAILURE() << "no error for: " << GetParam().text;
  }
  catch (const coil::PropertiesParseError& e)
  {
    EXPECT_STREQ(e.what(), GetParam().error);
  }
  EXPECT_EQ(dump(p), "kept: yes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, PropertiesLoadError,
    ::testing::Values(
        BadCase{"good: 1\njustakey\n", "line 2: no ':' or '=' after key 'justakey'"},
        BadCase{": value\n", "line 1: a value without a key"},
        BadCase{"corba nameservers: x\n", "line 1: blank inside key 'corba nameservers'"},
        BadCase{"a..b: x\n", "line 1: empty name between dots in key 'a..b'"},
        BadCase{".a: x\n", "line 1: empty name between dots in key '.a'"},
        BadCase{"# c\nk: v \\\n", "line 2: the text ends inside a continued line"}));

// Keys and values alternate, and the seventh element closes the list after three pairs.
const char* const kProfile[] = {"implementation_id", "Echo", "type_name", "Echo", "version", "1.0.0", ""};

TEST(Properties, DefaultsArrayStopsAtTerminator)
{
  coil::Properties p(kProfile);
  EXPECT_EQ(p.propertyNames(), (coil::vstring{"implementation_id", "type_name", "version"}));
  EXPECT_EQ(p.size(), 3);
  EXPECT_EQ(p.getProperty("version"), "1.0.0");
}

TEST(Properties, DefaultsArrayHonoursCount)
{
  // The count is in array elements, not pairs: 4 gives two keys.
  coil::Properties p(kProfile, 4);
  EXPECT_EQ(p.propertyNames(), (coil::vstring{"implementation_id", "type_name"}));
}

TEST(Properties, DottedKeysFormNodes)
{
  coil::Properties p;
  p.setProperty("dataport.buffer.length", "8");
  p.setProperty("dataport.inport.buffer.length", "16");
  p["dataport.interface_type"] = "corba_cdr";
  ASSERT_NE(p.findNode("dataport.inport"), nullptr);
  // Keys are relative to the node they are asked of, so the "dataport.inport" prefix is dropped.
  EXPECT_EQ(p.findNode("dataport.inport")->getProperty("buffer.length"), "16");
  EXPECT_EQ(p.findNode("dataport.outport"), nullptr);
  EXPECT_EQ(p.propertyNames(), (coil::vstring{"dataport.buffer.length", "dataport.inport.buffer.length",
                                              "dataport.interface_type"}));
  coil::Properties merged(p.getNode("dataport"));
  // The merge overwrites: "buffer.length" is 8 in the copy of dataport and becomes 16 from inport.
  merged << p.getNode("dataport.inport");
  EXPECT_EQ(merged.getProperty("buffer.length"), "16");
}

TEST(Properties, AbsentKeysAndDefaults)
{
  coil::Properties p;
  const coil::Properties& cp = p;
  // Reading through the const operator creates nothing, which the size of 0 below confirms. The
  // non-const operator further down does create its key, even without an assignment.
  EXPECT_EQ(cp["missing"], "");
  EXPECT_EQ(p.getProperty("missing", "fallback"), "fallback");
  EXPECT_EQ(p.size(), 0);
  // setProperty returns the previous value, which is empty for a new key.
  EXPECT_EQ(p.setProperty("k", "1"), "");
  EXPECT_EQ(p.setProperty("k", "2"), "1");
  EXPECT_EQ(p.getProperty("k", "fallback"), "2");
  p["created"];
  EXPECT_EQ(p.size(), 2);
}

TEST(Properties, CopiesAreDeep)
{
  coil::Properties a;
  a.setProperty("x.y", "1");
  coil::Properties b(a);
  b.setProperty("x.y", "2");
  coil::Properties c;
  c = b;
  c.setProperty("x.z", "3");
  EXPECT_EQ(a.getProperty("x.y"), "1");
  EXPECT_EQ(dump(b), "x.y: 2\n");
  EXPECT_EQ(dump(c), "x.y: 2\nx.z: 3\n");
}

TEST(Properties, SplitTrimsItems)
{
  EXPECT_EQ(coil::split(" a , b,c ", ","), (coil::vstring{"a", "b", "c"}));
  EXPECT_EQ(coil::split("", ","), coil::vstring{});
  EXPECT_EQ(coil::split("one", ","), coil::vstring{"one"});
}
}  // namespace
