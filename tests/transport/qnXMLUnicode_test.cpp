/*
 * Checks the XML document class that packets are built on. It covers writing through a cursor of
 * open elements, escaping and entity decoding, text and attribute conversions with defaults, and
 * cursor moves with bookmarks. It also covers lenient parsing of odd input, merging, deleting and
 * assigning subtrees, and loading from strings, pieces, streams, files and buffers. Documents are
 * built with CreateElement, AddAttrib, WriteElement and CloseElement, then read back as saved text
 * or through the cursor and the TXMLText values from GetText, TextByName and GetAttrib.
 */
#include "qnXMLUnicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lmvTestSupport.h"

namespace {

// CRLF defaults to true, the form the packet bytes use. The short-form test shows that a root with
// text of its own still gets no line breaks.
std::string Save(const TXMLUnicode& Doc, bool CRLF = true) { return Doc.SaveToString(CRLF); }

// A document without the declaration, parsed from Text.
struct TParsed {
  TXMLUnicode Doc;
  bool Ok;
  // The declaration is switched off before loading, so saving gives back only the element tree.
  explicit TParsed(std::string_view Text) {
    Doc.SetWriteDocType(false);
    Ok = Doc.LoadFromString(Text);
  }
};

TEST(XMLUnicodeTest, WritesThePacketExampleByteForByte) {
  TXMLUnicode Doc;
  Doc.SetWriteDocType(false);
  Doc.CreateElement("packet");
  // The expected text has the same layout as the login packet in the wire tests. An empty value is
  // written in the short form <pw/>.
  Doc.AddAttrib("type", "login");
  Doc.WriteElement("user", "a&b");
  Doc.WriteElement("pw", "");
  Doc.CloseElement();
  EXPECT_EQ(Save(Doc), "<packet type=\"login\">\r\n<user>a&amp;b</user>\r\n<pw/>\r\n</packet>");
  EXPECT_EQ(Save(Doc, false), "<packet type=\"login\"><user>a&amp;b</user><pw/></packet>");
}

TEST(XMLUnicodeTest, WritesTheDeclarationUnlessSwitchedOff) {
  TXMLUnicode Doc;
  // The declaration is written by default and is followed by CRLF when line breaks are on.
  Doc.WriteElement("a", "");
  EXPECT_EQ(Save(Doc), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a/>");
  Doc.SetWriteDocType(false);
  EXPECT_EQ(Save(Doc), "<a/>");
}

TEST(XMLUnicodeTest, EscapesAllFiveCharactersAndReadsThemBack) {
  // Nasty holds all five special characters and an already escaped &amp;. That &amp; must be
  // escaped again to &amp;amp; so the round trip gives back the literal text, and saving the
  // parsed copy must reproduce Text exactly.
  const std::string Nasty = "1 & 2 < 3 > 0 \"q\" 'a' &amp; ";
  TXMLUnicode Doc;
  Doc.SetWriteDocType(false);
  Doc.CreateElement("r");
  Doc.AddAttrib("v", Nasty);
  Doc.WriteElement("t", Nasty);
  std::string Text = Save(Doc, false);
  EXPECT_NE(Text.find("1 &amp; 2 &lt; 3 &gt; 0 &quot;q&quot; &apos;a&apos; &amp;amp; "), std::string::npos);
  TParsed P(Text);
  ASSERT_TRUE(P.Ok);
  EXPECT_EQ(P.Doc.GetAttrib("v").Value(), Nasty);
  EXPECT_EQ(P.Doc.TextByName("t").Value(), Nasty);
  EXPECT_EQ(Save(P.Doc, false), Text);
}

TEST(XMLUnicodeTest, TextBetweenChildrenBelongsToTheParent) {
  // The two CRLFs around <b> are kept as the root's text, and GetText() returns them joined.
  // AsString treats text made only of whitespace as empty and returns its default.
  TParsed P("<a>\r\n<b>1</b>\r\n</a>");
  ASSERT_TRUE(P.Ok);
  ASSERT_TRUE(P.Doc.SetRoot());
  EXPECT_EQ(P.Doc.GetText().Value(), "\r\n\r\n");
  EXPECT_EQ(P.Doc.GetText().AsString("none"), "none");
  EXPECT_EQ(P.Doc.TextByName("b").Value(), "1");
  EXPECT_EQ(P.Doc.TextByName("b").AsInteger(), 1);
}

TEST(XMLUnicodeTest, ShortFormAndTextAfterChildren) {
  TXMLUnicode Doc;
  Doc.SetWriteDocType(false);
  // A second argument to CreateElement gives text that is written after the element's children.
  // With that text present, no CRLF is added even though Save asks for it, and the still-open <c>
  // is written in the short form.
  Doc.CreateElement("a", "tail");
  Doc.AddAttrib("k", "v");
  Doc.WriteElement("b", "");
  Doc.CreateElement("c");
  Doc.AddAttrib("x", int32_t{1});
  EXPECT_EQ(Save(Doc), "<a k=\"v\"><b/><c x=\"1\"/>tail</a>");
}

struct TDecodeCase {
  std::string Input;
  std::string Expected;
};

TEST(XMLUnicodeTest, DecodesEntitiesAsDocumented) {
  // Each input is decoded three ways (directly, as element text and as an attribute value), and
  // all three must agree. Unknown names, empty references, an uppercase X, a missing semicolon and
  // bad digits stay as written. A numeric reference keeps only its low 16 bits, so &#x10041;
  // becomes A. XMLEntityCount() pins the size of the named-entity table.
  const TDecodeCase Cases[] = {
      {"&eacute;", "\xC3\xA9"},
      {"&#65;", "A"},
      {"&#x42;", "B"},
      {"&#X42;", "&#X42;"},
      {"&nosuch;", "&nosuch;"},
      {"&;", "&;"},
      {"&Eacute;&apos;&quot;", "\xC3\x89'\""},
      {"a&b&amp;c", "a&b&c"},
      {"tail &amp", "tail &amp"},
      {"&#;&#x;&#12a;", "&#;&#x;&#12a;"},
      {"&#x10041;", "A"},  // truncated to 16 bits
      {"&lang;&euro;&diams;", "\xE2\x8C\xA9\xE2\x82\xAC\xE2\x99\xA6"},
      {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"},  // a surrogate pair makes one character
      {"&#xD83D;x", "\xEF\xBF\xBDx"},            // a lone one cannot be carried
      {"&#0;", std::string(1, '\0')},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(XMLDecodeEntities(C.Input), C.Expected) << C.Input;
    TParsed P("<a v=\"" + C.Input + "\">" + C.Input + "</a>");
    EXPECT_EQ(P.Doc.GetText().Value(), C.Expected) << C.Input;
    EXPECT_EQ(P.Doc.GetAttrib("v").Value(), C.Expected) << C.Input;
  }
  EXPECT_EQ(XMLEntityCount(), 253);
}

TEST(XMLUnicodeTest, TextConversionsFollowTheirRules) {
  TXMLUnicode Doc;
  // T rebuilds the document around a single <v> element holding V, so each conversion sees V
  // alone. The returned reference belongs to Doc and is valid only until the next call of T.
  auto T = [&](std::string_view V) -> const TXMLText& {
    Doc.Clear();
    Doc.WriteElement("v", V);
    Doc.SetRoot();
    return Doc.GetText();
  };
  // AsBool takes only "1" as true: "true" and " 1" give false, and only empty text returns the
  // default.
  EXPECT_FALSE(T("true").AsBool(true));
  EXPECT_TRUE(T("").AsBool(true));
  EXPECT_TRUE(T("1").AsBool(false));
  EXPECT_FALSE(T(" 1").AsBool(false));

  struct TIntCase {
    const char* Text;
    int32_t Expected;
  };
  // AsInteger trims spaces and accepts a sign, a $ or 0x prefix, and bare hexadecimal. 12abc reads
  // as hexadecimal 0x12ABC = 76476, and FFFFFFFF wraps to -1. Decimal beyond INT32_MAX, empty
  // text, inner spaces and non-digits fall back to the default -7.
  const TIntCase IntCases[] = {{"12abc", 76476},   {"xyz", -7},      {" 42 ", 42},
                               {"-17", -17},       {"$1F", 31},      {"0x1f", 31},
                               {"-0x10", -16},     {"FFFFFFFF", -1}, {"2147483647", 2147483647},
                               {"2147483648", -7}, {"", -7},         {"+5", 5},
                               {"1 2", -7}};
  for (const auto& C : IntCases) EXPECT_EQ(T(C.Text).AsInteger(-7), C.Expected) << C.Text;
  // AsInt64 takes decimal and hexadecimal alike. AsDWORD reads decimal only: it wraps -1 to
  // 0xFFFFFFFF and turns 4294967296 into 0 instead of returning its default.
  EXPECT_EQ(T("9223372036854775807").AsInt64(), INT64_MAX);
  EXPECT_EQ(T("7fffffffffffffff").AsInt64(), INT64_MAX);
  EXPECT_EQ(T("-1").AsDWORD(), 0xFFFFFFFFu);
  EXPECT_EQ(T("ff").AsDWORD(9), 9u);  // no hexadecimal
  EXPECT_EQ(T("$ff").AsDWORD(9), 9u);
  EXPECT_EQ(T("4294967296").AsDWORD(9), 0u);

  // AsFloat trims spaces and accepts an exponent, but not a comma as the decimal separator; a
  // failure or empty text returns the default.
  EXPECT_DOUBLE_EQ(T(" 2.5 ").AsFloat(), 2.5);
  EXPECT_DOUBLE_EQ(T("1e3").AsFloat(), 1000);
  EXPECT_DOUBLE_EQ(T("1,5").AsFloat(-1), -1);
  EXPECT_DOUBLE_EQ(T("").AsFloat(-1), -1);

  // AsString treats whitespace-only text as missing but otherwise keeps surrounding spaces, while
  // AsWideString returns the spaces as they are.
  EXPECT_EQ(T("  ").AsString("d"), "d");
  EXPECT_EQ(T(" x ").AsString("d"), " x ");
  EXPECT_EQ(T("  ").AsWideString("d"), "  ");

  // The first field is read as the day and the second as the month, as the reformatted result
  // shows. Text that is not a date returns the default unchanged.
  TDateTime D = T("05-03-2024 13:07:09").AsDateTime();
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", D), "2024-03-05 13:07:09");
  TDateTime Def;
  Def.Year = 2000;
  EXPECT_EQ(T("soon").AsDateTime(Def), Def);

  // AsGUID requires the braces, accepts either case and is written back in uppercase. On failure
  // the bool form returns false and the other form returns a null GUID.
  TGUID G;
  EXPECT_TRUE(T("{0123abcd-4567-89AB-CDEF-0123456789ab}").AsGUID(G));
  EXPECT_EQ(G.ToString(), "{0123ABCD-4567-89AB-CDEF-0123456789AB}");
  EXPECT_FALSE(T("0123abcd-4567-89AB-CDEF-0123456789ab").AsGUID(G));  // braces are required
  EXPECT_TRUE(T("nope").AsGUID().IsNull());
  EXPECT_EQ(T("nope").AsGUID(G), false);

  // AsBase64String returns an empty string for malformed input; it returns the default only for
  // empty text.
  EXPECT_EQ(T("SGVsbG8=").AsBase64String("d"), "Hello");
  EXPECT_EQ(T("SGV").AsBase64String("d"), "");
  EXPECT_EQ(T("").AsBase64String("d"), "d");
}

TEST(XMLUnicodeTest, AttributeConversionsFollowTheirRules) {
  // Attributes follow different rules from element text. AsInteger does not trim, so " 5" falls
  // back to the default, while AsInt64 and AsDWORD accept " 5 ". AsDWORD on an attribute reads ff
  // as hexadecimal. An empty value counts as missing for conversions, yet AttribExists still
  // reports it.
  TParsed P("<a i=\" 5\" j=\" 5 \" h=\"ff\" e=\"\" b=\"1\" f=\"0.25\" x=\"12abc\"/>");
  ASSERT_TRUE(P.Ok);
  auto& D = P.Doc;
  EXPECT_EQ(D.GetAttrib("i").AsInteger(-1), -1);  // not trimmed
  EXPECT_EQ(D.GetAttrib("x").AsInteger(-1), 76476);
  EXPECT_EQ(D.GetAttrib("j").AsInt64(-1), 5);
  EXPECT_EQ(D.GetAttrib("h").AsDWORD(), 255u);
  EXPECT_EQ(D.GetAttrib("j").AsDWORD(), 5u);
  EXPECT_EQ(D.GetAttrib("e").AsInteger(3), 3);
  EXPECT_EQ(D.GetAttrib("e").AsString("d"), "d");
  EXPECT_TRUE(D.GetAttrib("b").AsBool(false));
  EXPECT_FLOAT_EQ(D.GetAttrib("f").AsSingle(), 0.25f);
  EXPECT_EQ(D.GetAttrib("missing").AsInteger(42), 42);
  EXPECT_TRUE(D.GetAttrib("missing").AsGUID().IsNull());
  EXPECT_FALSE(D.AttribExists("missing"));
  EXPECT_TRUE(D.AttribExists("e"));
}

TEST(XMLUnicodeTest, FloatsUseTheGeneralFormat) {
  // XMLFloatToStr keeps at most 15 significant digits, so 0.1 + 0.2 becomes 0.3. It switches to an
  // uppercase E with no plus sign or leading zeros once the exponent reaches 15, or when five or
  // more zeros follow the point.
  const std::pair<double, const char*> Cases[] = {{0, "0"},
                                                  {1.5, "1.5"},
                                                  {-2.25, "-2.25"},
                                                  {1e20, "1E20"},
                                                  {1.23e-7, "1.23E-7"},
                                                  {0.00001, "0.00001"},
                                                  {0.000001, "1E-6"},
                                                  {123456789012345, "123456789012345"},
                                                  {1234567890123456, "1.23456789012346E15"},
                                                  {0.1 + 0.2, "0.3"},
                                                  {1.0 / 3, "0.333333333333333"},
                                                  {100, "100"},
                                                  {-1.5e-300, "-1.5E-300"}};
  for (const auto& [V, Text] : Cases) EXPECT_EQ(XMLFloatToStr(V), Text) << V;
}

TEST(XMLUnicodeTest, TypedWritersProduceTheirTextAndType) {
  // Integers and WriteElementHex are typed as numbers and Booleans are written as 1 or 0. WriteHex
  // writes unpadded uppercase hex typed as a string; WriteElementHex pads to the given width.
  // AddAttribColor writes the three low bytes in reverse order, so 0x0000FF appears as FF0000, and
  // WriteDateTime drops the milliseconds.
  TXMLUnicode Doc;
  Doc.CreateElement("r");
  Doc.WriteElement("s", "abc");  // a literal is text, not a Boolean
  Doc.WriteElement("i", int32_t{-5});
  Doc.WriteElement("i64", int64_t{-9000000000});
  Doc.WriteElement("u", uint32_t{4294967295u});
  Doc.WriteElement("w", uint16_t{65535});
  Doc.WriteElement("f", 2.5e21);
  Doc.WriteElement("b", true);
  TGUID G;
  ASSERT_TRUE(TGUID::TryParse("{0123abcd-4567-89ab-cdef-0123456789ab}", G));
  Doc.WriteElement("g", G);
  Doc.WriteHex("h", uint32_t{255});
  Doc.WriteHex("h64", int64_t{-1});
  Doc.WriteHex("h0", uint32_t{0});
  Doc.WriteElementHex("hp", 255, 4);
  TDateTime D;
  D.Year = 2024, D.Month = 3, D.Day = 5, D.Hour = 13, D.Minute = 7, D.Second = 9, D.MilliSecond = 500;
  Doc.WriteDateTime("d", D);
  Doc.WriteElementBase64("b64", std::string("\x00\x01\x02\xFF", 4));
  Doc.AddAttribColor("red", 0x0000FF);
  Doc.AddAttribColor("mix", 0x123456);
  Doc.AddAttribHex("hex", 0xABCu);
  Doc.AddAttrib("pi", 3.14159, 2);
  Doc.AddAttrib("pig", 3.14159);
  Doc.AddAttrib("big", int64_t{1} << 40);
  Doc.AddAttrib("no", false);
  Doc.AddAttrib("g", G);
  const std::pair<const char*, const char*> Texts[] = {{"s", "abc"},
                                                       {"i", "-5"},
                                                       {"i64", "-9000000000"},
                                                       {"u", "4294967295"},
                                                       {"w", "65535"},
                                                       {"f", "2.5E21"},
                                                       {"b", "1"},
                                                       {"g", "{0123ABCD-4567-89AB-CDEF-0123456789AB}"},
                                                       {"h", "FF"},
                                                       {"h64", "FFFFFFFFFFFFFFFF"},
                                                       {"h0", "0"},
                                                       {"hp", "00FF"},
                                                       {"d", "05-03-2024 13:07:09"},
                                                       {"b64", "AAEC/w=="}};
  for (const auto& [Name, Text] : Texts) EXPECT_EQ(Doc.TextByName(Name).Value(), Text) << Name;
  const std::pair<const char*, const char*> Attribs[] = {
      {"red", "FF0000"},  {"mix", "563412"},
      {"hex", "ABC"},     {"pi", "3.14"},
      {"pig", "3.14159"}, {"big", "1099511627776"},
      {"no", "0"},        {"g", "{0123ABCD-4567-89AB-CDEF-0123456789AB}"}};
  for (const auto& [Name, Text] : Attribs) EXPECT_EQ(Doc.GetAttrib(Name).Value(), Text) << Name;
  EXPECT_EQ(Doc.TextByName("b64").AsBase64String(), std::string("\x00\x01\x02\xFF", 4));
  EXPECT_EQ(Doc.Current()->ByName("i")->ElementType(), etNumber);
  EXPECT_EQ(Doc.Current()->ByName("b")->ElementType(), etBoolean);
  EXPECT_EQ(Doc.Current()->ByName("h")->ElementType(), etString);
  EXPECT_EQ(Doc.Current()->ByName("hp")->ElementType(), etNumber);
  Doc.CreateArray("list");
  EXPECT_EQ(Doc.Current()->ElementType(), etArray);
}

TEST(XMLUnicodeTest, CursorReadingIdiomAndNextSemantics) {
  // The tree has an item nested inside another item, an unrelated sibling between the items, and a
  // target three levels down, so direct, sibling and recursive moves give different answers.
  TParsed P(
      "<r><list><item n=\"1\"><v>a</v></item><other/><item n=\"2\"><item n=\"inner\"/></item></list>"
      "<deep><x><target>t</target></x></deep></r>");
  ASSERT_TRUE(P.Ok);
  TXMLUnicode& D = P.Doc;
  D.SetRoot();
  D.PushBookMark();
  // MoveTo without its second argument looks only at direct children. The bookmark pushed on the
  // root lets the cursor return there however far the loop moves.
  ASSERT_TRUE(D.MoveTo("list"));
  ASSERT_TRUE(D.MoveTo("item"));
  std::vector<std::string> Seen;
  do Seen.push_back(D.GetAttrib("n").Value());
  while (D.Next("item"));  // from an item: its next sibling item, never the child item
  EXPECT_EQ(Seen, (std::vector<std::string>{"1", "2"}));
  D.PopBookMark();
  EXPECT_EQ(D.Current(), D.Root());
  D.PopBookMark();  // empty stack: nothing happens
  EXPECT_EQ(D.Current(), D.Root());

  // The direct search fails and leaves the cursor on the root, while the recursive one finds
  // target. Up(10) climbs as far as the tree allows, stops at the root and still returns true; a
  // further Up fails.
  EXPECT_FALSE(D.MoveTo("target"));
  EXPECT_EQ(D.Current(), D.Root());
  ASSERT_TRUE(D.MoveTo("target", true));
  EXPECT_EQ(D.GetText().Value(), "t");
  EXPECT_TRUE(D.Up(10));
  EXPECT_EQ(D.Current(), D.Root());
  EXPECT_FALSE(D.Up());

  ASSERT_TRUE(D.Next("list"));  // root is not named list: its first child list
  ASSERT_TRUE(D.MoveTo("item"));
  EXPECT_TRUE(D.Up());
  EXPECT_EQ(D.Current()->Name(), "list");

  // Recursive search tests each child before descending into it, in document order.
  D.SetRoot();
  ASSERT_TRUE(D.MoveTo("item", true));
  EXPECT_EQ(D.GetAttrib("n").Value(), "1");

  // A missing name yields a TXMLText that returns every default. SetCurrentElement(nullptr) puts
  // the cursor back on the root.
  const TXMLText& Missing = D.TextByName("nothing");
  EXPECT_EQ(Missing.AsInteger(7), 7);
  EXPECT_EQ(Missing.AsString("x"), "x");
  EXPECT_FALSE(D.ElementExists("nothing"));
  D.SetCurrentElement(nullptr);
  EXPECT_EQ(D.Current(), D.Root());
}

TEST(XMLUnicodeTest, CloseElementWithNothingOpenDoesNothing) {
  // CloseElement lowers the count of open elements but never below zero. Closing every open
  // element leaves the cursor on the root.
  TXMLUnicode Doc;
  Doc.CloseElement();
  EXPECT_EQ(Doc.ElementsOpen(), 0);
  Doc.CreateElement("a");
  Doc.CreateElement("b");
  EXPECT_EQ(Doc.ElementsOpen(), 2);
  Doc.CloseElement();
  Doc.CloseElement();
  Doc.CloseElement();
  EXPECT_EQ(Doc.ElementsOpen(), 0);
  EXPECT_EQ(Doc.Current(), Doc.Root());
}

TEST(XMLUnicodeTest, SkipsCommentsInstructionsAndDocumentTypes) {
  // The inputs wrap the same tree in a declaration, comments (one with -- inside and a --->
  // ending), a processing instruction, and DOCTYPEs, one with an internal subset whose quoted
  // entity contains ]. All of these are dropped, the same tree remains and Eof() must hold.
  const char* Inputs[] = {
      "<?xml version=\"1.0\"?>\r\n<!-- lead -- --><a k=\"1\"><!-- <b>x</b> ---><?pi do?><c>1</c></a>",
      "<!DOCTYPE a SYSTEM \"a.dtd\"><a k=\"1\"><c>1</c></a>",
      "<!DOCTYPE a [ <!ELEMENT a (c)> <!ENTITY e \"]\"> ]]><a k=\"1\"><c>1</c></a>",
  };
  for (const char* In : Inputs) {
    TParsed P(In);
    ASSERT_TRUE(P.Ok) << In;
    EXPECT_EQ(Save(P.Doc, false), "<a k=\"1\"><c>1</c></a>") << In;
    EXPECT_TRUE(P.Doc.Eof());
  }
}

TEST(XMLUnicodeTest, CDATAIsKeptLiterally) {
  // The CDATA section becomes a child named #CDATA whose text is kept verbatim, < and &amp;
  // included. The section ends at the final ]]>, so the extra ] before it belongs to the text, and
  // saving writes the section back as CDATA.
  TParsed P("<a><![CDATA[1 < 2 &amp; ]]]></a>");
  ASSERT_TRUE(P.Ok);
  ASSERT_EQ(P.Doc.Root()->Count(), 1);
  TXMLElement* C = P.Doc.Root()->GetElement(0);
  EXPECT_TRUE(C->IsCDATA());
  EXPECT_EQ(C->Name(), "#CDATA");
  EXPECT_EQ(C->Text().Value(), "1 < 2 &amp; ]");
  EXPECT_EQ(Save(P.Doc, false), "<a><![CDATA[1 < 2 &amp; ]]]></a>");
}

TEST(XMLUnicodeTest, TagQuirksFollowTheParserRules) {
  // A pair runs to its second double quote and is named by what stands before its first "=", so unquoted and
  // single-quoted values fold into the next quoted one; a closing tag's name is not checked; text after the
  // root's end goes to the root; a tag of spaces only makes nothing.
  TParsed P("lost<a x=1 y='2' z = \"3\" = \"4\"><b/></c>tail< ><d/>");
  ASSERT_TRUE(P.Ok);
  // The leading "lost" is dropped, x takes the value "3" after the folding, and the nameless pair
  // disappears. </c> closes a, and the <d/> and tail that follow still end up in a.
  EXPECT_EQ(Save(P.Doc, false), "<a x=\"3\"><b/><d/>tail</a>");
}

TEST(XMLUnicodeTest, ClosingTagWithoutOpenElementFails) {
  TXMLUnicode Doc;
  // A closing tag with nothing open fails and sets LastError, which is cleared once read. A
  // surplus closing tag also fails, but the tree read up to that point remains.
  EXPECT_FALSE(Doc.LoadFromString("</a>"));
  EXPECT_FALSE(Doc.LastError().empty());
  EXPECT_TRUE(Doc.LastError().empty());  // reading it cleared it
  EXPECT_FALSE(Doc.LoadFromString("<a></a></a>"));
  EXPECT_TRUE(Doc.Root());
}

TEST(XMLUnicodeTest, MergeCopiesSubtreesAndAttributes) {
  // Merge copies the children of the source root, not the root itself. With false, attributes are
  // dropped; with true, they are kept and the root's own attributes go onto the target. Text is
  // written after child elements, and the CDATA child is saved as an ordinary element named
  // #CDATA. The count of 4 is d, a, b and that child.
  TParsed Src("<s k=\"1\"><a x=\"y\">t<b>u</b></a><![CDATA[c]]></s>");
  TXMLUnicode Dst;
  Dst.SetWriteDocType(false);
  Dst.CreateElement("d");
  Dst.Root()->Merge(Src.Doc.Root(), false);
  EXPECT_EQ(Save(Dst, false), "<d><a><b>u</b>t</a><#CDATA>c</#CDATA></d>");
  Dst.Clear();
  Dst.SetWriteDocType(false);
  Dst.CreateElement("d");
  Dst.Root()->Merge(Src.Doc.Root(), true);
  EXPECT_EQ(Save(Dst, false), "<d k=\"1\"><a x=\"y\"><b>u</b>t</a><#CDATA>c</#CDATA></d>");
  EXPECT_EQ(Dst.ElementCount(), 4u);

  // Merging a subtree into itself copies it as it was.
  TParsed Self("<r><a><b/></a></r>");
  // The source is the root, whose only child is A, so A gains a copy of A with its single child b.
  TXMLElement* A = Self.Doc.Root()->GetElement(0);
  A->Merge(Self.Doc.Root(), false);
  EXPECT_EQ(Save(Self.Doc, false), "<r><a><b/><a><b/></a></a></r>");
}

TEST(XMLUnicodeTest, DeleteElementRenumbersAndMovesTheCursor) {
  TParsed P("<r><a/><b><x/></b><c/><d/></r>");
  TXMLUnicode& D = P.Doc;
  // The cursor sits inside b's subtree when b is deleted. Deleting moves the cursor to the root,
  // renumbers the remaining children 0 to 2, and lowers ElementCount from 6 (r, a, b, x, c, d) to
  // 4.
  D.SetRoot();
  ASSERT_TRUE(D.MoveTo("b"));
  ASSERT_TRUE(D.MoveTo("x"));
  D.PushBookMark();
  TXMLElement* B = D.Root()->GetElement(1);
  D.DeleteElement(B);
  EXPECT_EQ(D.Current(), D.Root());
  EXPECT_EQ(Save(D, false), "<r><a/><c/><d/></r>");
  for (int I = 0; I < D.Root()->Count(); ++I) EXPECT_EQ(D.Root()->GetElement(I)->Index(), I);
  EXPECT_EQ(D.Root()->IndexOf(D.Root()->ByName("d")), 2);
  EXPECT_EQ(D.ElementCount(), 4u);
  D.SetCurrentElement(D.Root()->ByName("a"));
  D.PopBookMark();  // the saved cursor pointed into the deleted subtree
  EXPECT_EQ(D.Current(), D.Root());
  // Deleting the root or a null pointer changes nothing.
  D.DeleteElement(D.Root());
  D.DeleteElement(nullptr);
  EXPECT_EQ(D.ElementCount(), 4u);
}

TEST(XMLUnicodeTest, AssignCopiesThroughTheTextForm) {
  TParsed Src("<a k=\"&amp;\"><b>1</b></a>");
  TXMLUnicode Dst;
  Dst.WriteElement("old", "x");
  // Assign replaces the earlier "old" content completely, and assigning null leaves no root.
  Dst.Assign(&Src.Doc);
  Dst.SetWriteDocType(false);
  // The line breaks of the text form became the root's text, which is written after the children.
  EXPECT_EQ(Save(Dst), "<a k=\"&amp;\"><b>1</b>\r\n\r\n</a>");
  Dst.Assign(nullptr);
  EXPECT_EQ(Dst.Root(), nullptr);
}

// Records the total it is given and returns false from the second Progress call, which must make
// the load fail.
class TStopAfterFirst : public TXMLLoadNotifier {
 public:
  void SetTotal(int64_t T) override { Total = T; }
  bool Progress(int64_t) override { return ++Calls < 2; }
  int64_t Total = 0;
  int Calls = 0;
};

TEST(XMLUnicodeTest, LoadsFromStreamsFilesAndPieces) {
  // A document larger than a read block, with names and texts across the block boundaries.
  TXMLUnicode Big;
  Big.SetWriteDocType(false);
  Big.CreateElement("list");
  // The 4000 items, each holding a multi-byte character, characters that need escaping and a CDATA
  // section with ] in it, push the text past 200000 bytes.
  for (int I = 0; I < 4000; ++I) {
    Big.CreateElement("item");
    Big.AddAttrib("id", int32_t{I});
    Big.WriteElement("name", "n\xC3\xA9&<" + std::to_string(I));
    Big.WriteCDATAElement("c]" + std::to_string(I));
    Big.CloseElement();
  }
  // Big texts are compared with == so that a failure does not compute a diff of megabytes.
  const std::string Text = Save(Big, false);
  ASSERT_GT(Text.size(), 200000u);

  TTempDir Dir;
  ASSERT_TRUE(Big.SaveToFile(Dir.File("big.xml")));
  EXPECT_TRUE(ReadWholeFile(Dir.File("big.xml")) == Save(Big, true));
  TXMLUnicode FromFile;
  ASSERT_TRUE(FromFile.LoadFromFile(Dir.File("big.xml")));
  EXPECT_EQ(FromFile.ElementCount(), Big.ElementCount());
  ASSERT_TRUE(FromFile.MoveTo("item"));
  EXPECT_EQ(FromFile.TextByName("name").Value(), "n\xC3\xA9&<0");
  EXPECT_FALSE(FromFile.LoadFromFile(Dir.File("missing.xml")));

  TXMLUnicode Pieces;  // the parser picks up where the last input stopped
  Pieces.SetWriteDocType(false);
  // Seven-byte pieces split names, entities and multi-byte characters. Each call must succeed, and
  // the finished tree must save to the same text.
  for (size_t I = 0; I < Text.size(); I += 7) ASSERT_TRUE(Pieces.LoadFromString(Text.substr(I, 7)));
  EXPECT_TRUE(Save(Pieces, false) == Text);

  // Four junk bytes come before the document and four after it. Loading exactly Text.size() bytes
  // from position 4 must leave the position just after the document. A request for 100 bytes from
  // there fails because only four remain.
  TMemoryStream M;
  M.WriteString("junk" + Text + "rest");
  M.SetPosition(4);
  TXMLUnicode Exact;
  Exact.SetWriteDocType(false);
  ASSERT_TRUE(Exact.LoadFromStream(M, static_cast<int64_t>(Text.size())));
  EXPECT_TRUE(Save(Exact, false) == Text);
  EXPECT_EQ(M.Position(), static_cast<int64_t>(4 + Text.size()));
  TXMLUnicode Short;
  EXPECT_FALSE(Short.LoadFromStream(M, 100));

  M.SetPosition(4);
  TXMLUnicode FromMem;
  FromMem.SetWriteDocType(false);
  ASSERT_TRUE(FromMem.LoadFromMemoryStream(M, static_cast<int64_t>(Text.size())));
  EXPECT_TRUE(Save(FromMem, false) == Text);
  EXPECT_EQ(M.Position(), static_cast<int64_t>(4 + Text.size()));
  EXPECT_FALSE(FromMem.LoadFromMemoryStream(M, 1000));

  TStopAfterFirst Stop;
  TXMLUnicode Stopped;
  // Total receives the buffer size, and the load aborts when the second Progress call returns
  // false.
  EXPECT_FALSE(Stopped.LoadFromBuffer(Text.data(), Text.size(), &Stop));
  EXPECT_EQ(Stop.Total, static_cast<int64_t>(Text.size()));

  TMemoryStream Out;
  ASSERT_TRUE(Big.SaveToStream(Out, false));
  EXPECT_TRUE(Out.ToString() == Text);
}

TEST(XMLUnicodeTest, ByteOrderMarks) {
  // A UTF-8 byte order mark is skipped. UTF-16 input in either byte order, marked by FF FE or FE
  // FF, is converted to UTF-8, whether it is parsed from a string or read from a stream.
  TParsed Utf8("\xEF\xBB\xBF<a>\xC3\xA9</a>");
  EXPECT_EQ(Save(Utf8.Doc), "<a>\xC3\xA9</a>");
  std::string Le("\xFF\xFE", 2), Be("\xFE\xFF", 2);
  for (char16_t C : std::u16string(u"<a>\u00E9\u20AC</a>")) {
    Le += static_cast<char>(C & 0xFF), Le += static_cast<char>(C >> 8);
    Be += static_cast<char>(C >> 8), Be += static_cast<char>(C & 0xFF);
  }
  for (const std::string& In : {Le, Be}) {
    TParsed P(In);
    EXPECT_EQ(Save(P.Doc), "<a>\xC3\xA9\xE2\x82\xAC</a>");
    TMemoryStream M(In);
    TXMLUnicode S;
    S.SetWriteDocType(false);
    ASSERT_TRUE(S.LoadFromStream(M));
    EXPECT_EQ(Save(S), "<a>\xC3\xA9\xE2\x82\xAC</a>");
  }
}

TEST(XMLUnicodeTest, MillionLevelsNeverOverflowTheStack) {
  // A million <a> elements nest around <z>. The test passes only if parsing, saving, recursive
  // search, Merge, Assign, deletion and destruction all cope with that depth.
  constexpr int kDepth = 1000000;
  std::string Text;
  Text.reserve(kDepth * 7 + 16);
  for (int I = 0; I < kDepth; ++I) Text += "<a>";
  Text += "<z>end</z>";
  for (int I = 0; I < kDepth; ++I) Text += "</a>";

  TParsed P(Text);
  ASSERT_TRUE(P.Ok);
  // A million a elements plus z; the root is the outermost a.
  EXPECT_EQ(P.Doc.ElementCount(), static_cast<size_t>(kDepth) + 1);
  EXPECT_TRUE(P.Doc.Eof());
  EXPECT_EQ(Save(P.Doc, false), Text);
  ASSERT_TRUE(P.Doc.MoveTo("z", true));
  EXPECT_EQ(P.Doc.GetText().Value(), "end");

  TXMLUnicode Copy;
  Copy.CreateElement("top");
  Copy.Root()->Merge(P.Doc.Root(), true);
  EXPECT_EQ(Copy.ElementCount(), static_cast<size_t>(kDepth) + 1);

  TXMLUnicode Assigned;
  Assigned.Assign(&P.Doc);
  EXPECT_EQ(Assigned.ElementCount(), static_cast<size_t>(kDepth) + 1);

  // Deleting the second-level a removes everything below the root, leaving one element and putting
  // the cursor back on the root.
  P.Doc.DeleteElement(P.Doc.Root()->GetElement(0));
  EXPECT_EQ(P.Doc.ElementCount(), 1u);
  EXPECT_EQ(P.Doc.Current(), P.Doc.Root());
}  // destroying the copies is flat too

}  // namespace
