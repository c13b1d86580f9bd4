// Arbitrary bytes through the XML parser and back: whatever tree the parser makes must write and re-read to
// the same text, the input fed in two pieces must make the same tree as fed whole, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qnXMLUnicode.h"

namespace {

bool IsTagSpace(char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }

// Whether Name is written and read back as the same name. The parser's rules allow names that do not survive
// this (a name with a double quote, one of white space only, one whose last non-blank character is "/" or
// "?", one that starts like a comment, a CDATA section or a document type), because it never rejects a tag;
// documents holding such names are only checked for crashes.
bool CleanElementName(std::string_view Name) {
  if (Name.empty() || Name.find_first_of("\" ") != std::string_view::npos) return false;
  size_t Last = Name.size();
  while (Last > 0 && IsTagSpace(Name[Last - 1])) --Last;
  if (Last > 0 && (Name[Last - 1] == '/' || Name[Last - 1] == '?'))
    return false;  // "<a?\t>" is an instruction
  for (std::string_view Marker : {"!--", "![CDATA[", "!DOCTYPE"})
    if (Name.substr(0, Marker.size()) == Marker) return false;
  size_t First = 0;
  while (First < Name.size() && IsTagSpace(Name[First])) ++First;
  return First < Name.size() && Name[First] != '/';  // "<\t/>" would be a closing tag
}

bool CleanTree(const TXMLUnicode& Doc) {
  if (!Doc.Root()) return true;
  std::vector<const TXMLElement*> Stack{Doc.Root()};
  while (!Stack.empty()) {
    const TXMLElement* E = Stack.back();
    Stack.pop_back();
    if (E->IsCDATA()) {
      if (E->Text().Value().find("]]>") != std::string::npos || E->Count() || E->GetAttributesCount())
        return false;
    } else if (!CleanElementName(E->Name())) {
      return false;
    }
    for (const TXMLAttribute& A : E->Attributes())
      if (A.Name().empty() || A.Name().find('"') != std::string::npos) return false;
    for (const TXMLElement* C : E->Elements()) Stack.push_back(C);
  }
  return true;
}

std::string Parse(std::string_view Text, bool CRLF, bool* Ok = nullptr) {
  TXMLUnicode Doc;
  bool R = Doc.LoadFromString(Text);
  if (Ok) *Ok = R;
  return Doc.SaveToString(CRLF);
}

// Reads every value of the tree through the conversions, which must never fail loudly.
void Exercise(TXMLUnicode& Doc) {
  if (!Doc.SetRoot()) return;
  int Budget = 200;
  std::vector<TXMLElement*> Stack{Doc.Root()};
  TGUID G;
  while (!Stack.empty() && Budget-- > 0) {
    TXMLElement* E = Stack.back();
    Stack.pop_back();
    const TXMLText& T = E->Text();
    (void)T.AsInteger(), (void)T.AsInt64(), (void)T.AsDWORD(), (void)T.AsFloat(), (void)T.AsBool();
    (void)T.AsDateTime(), (void)T.AsGUID(G), (void)T.AsBase64String(), (void)T.AsString("d");
    for (const TXMLAttribute& A : E->Attributes())
      (void)A.AsInteger(), (void)A.AsInt64(), (void)A.AsDWORD(), (void)A.AsSingle(), (void)A.AsGUID();
    for (TXMLElement* C : E->Elements()) Stack.push_back(C);
  }
  Doc.SetRoot();
  Doc.MoveTo("a", true);
  Doc.Next("a");
  Doc.Up(3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view Input(reinterpret_cast<const char*>(Data), Size);

  TXMLUnicode Doc;
  bool Ok = Doc.LoadFromString(Input);
  std::string S1 = Doc.SaveToString(false);
  std::string S1CRLF = Doc.SaveToString(true);
  bool Clean = CleanTree(Doc);

  // The parser resumes where the last input stopped: two pieces make the same tree as the whole, unless a
  // piece starts with what an input reads as a byte-order mark (UTF-16 input is converted as a whole).
  if (Ok && Size > 1) {
    auto StartsWithBOM = [](std::string_view S) {
      return S.substr(0, 3) == "\xEF\xBB\xBF" || S.substr(0, 2) == "\xFF\xFE" || S.substr(0, 2) == "\xFE\xFF";
    };
    size_t Cut = Data[0] % Size;
    std::string_view First = Input.substr(0, Cut), Second = Input.substr(Cut);
    TXMLUnicode Split;
    if (!StartsWithBOM(Input) && !StartsWithBOM(Second) && Split.LoadFromString(First) &&
        Split.LoadFromString(Second) && Split.SaveToString(false) != S1)
      __builtin_trap();
  }

  // A stream is read in blocks and makes the same tree as the same bytes given at once.
  {
    TMemoryStream M(Input);
    TXMLUnicode FromStream;
    if (FromStream.LoadFromStream(M) != Ok || (Ok && FromStream.SaveToString(false) != S1)) __builtin_trap();
  }

  // Written text reads back to the same tree. Names the parser accepts but cannot write back (see
  // CleanElementName) may change the tree once; after that it must be stable.
  bool ReOk = false;
  std::string S2 = Parse(S1, false, &ReOk);
  if (Clean) {
    if (!ReOk || S2 != S1) __builtin_trap();
  } else {
    TXMLUnicode Doc2;
    Doc2.LoadFromString(S1);
    if (CleanTree(Doc2) && Parse(S2, false) != S2) __builtin_trap();
  }

  // With line breaks, the breaks become the parents' text on the first reading; from then on it is stable.
  if (Clean) {
    TXMLUnicode Copy;
    Copy.Assign(&Doc);  // parses the text with line breaks
    std::string S2CRLF = Copy.SaveToString(true);
    if (S2CRLF != Parse(S1CRLF, true) || Parse(S2CRLF, true) != S2CRLF) __builtin_trap();
  }

  Exercise(Doc);
  if (Doc.Root() && Doc.Root()->Count() > 0) {
    Doc.SetRoot();
    Doc.PushBookMark();
    Doc.DeleteElement(Doc.Root()->GetElement(0));
    Doc.PopBookMark();
    TXMLUnicode Merged;
    Merged.CreateElement("m");
    Merged.Root()->Merge(Doc.Root(), true);
    (void)Merged.SaveToString(true);
  }
  return 0;
}
