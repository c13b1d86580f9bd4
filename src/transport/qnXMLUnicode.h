// The XML element tree every networked program speaks: packet headers, REST answers and the manager's
// settings file are TXMLUnicode documents. It is a small tree of named elements with attributes and text,
// read and built through a cursor (the current element), with a single-pass parser and a serialiser whose
// text form is fixed byte for byte, because peers of the same system parse it with the same parser.
//
// It is not a general XML processor: no namespaces, no validation, no entity declarations. Text is UTF-8 in
// memory and on the wire; values inside XML follow the system's conventions (Booleans "1"/"0", decimal
// integers, "." as decimal separator, date-times "dd-mm-yyyy hh:nn:ss", GUIDs in braced upper-case form), and
// every reader returns the caller's default for a missing or unreadable value instead of failing.
//
// Nothing here recurses: parsing, serialising, searching, copying and freeing walk the tree with explicit
// stacks, so input nested a million levels deep costs memory, never the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qnDateTime.h"
#include "qnStreams.h"
#include "qnTools.h"

class TXMLUnicode;
class TXMLElement;
class TXMLWriter;

// Recorded by the typed writers and kept with an element or attribute; it never changes the text form and the
// parser never sets it.
enum TElementType { etString, etNumber, etBoolean, etArray };

// The fields of the XML declaration the serialiser writes (the parser never reads a declaration back).
struct TDocType {
  std::string dtType = "xml";
  std::string dtVersion = "1.0";
  std::string dtEncoding = "UTF-8";
};

// Told about the progress of a load; it may stop the load.
//
// Thread safety: called on the loading thread only.
class TXMLLoadNotifier {
 public:
  virtual ~TXMLLoadNotifier() = default;
  // Once, before parsing, with the number of bytes that will be parsed (-1 when the size is unknown).
  virtual void SetTotal(int64_t Total) = 0;
  // After each block of input with the number of bytes consumed so far; false stops the load.
  virtual bool Progress(int64_t Consumed) = 0;
};

// --- Values

// The general number format of the system: at most 15 significant digits, no trailing zeros, "." separator;
// fixed notation for values with at most 15 integer digits and a magnitude of at least 0.00001, otherwise
// scientific ("1.5E20", "1E-6"). Zero is "0"; NaN and infinities are "NAN", "INF" and "-INF".
std::string XMLFloatToStr(double Value);
// Fixed-point with exactly Digits decimals (0 to 18) and "." as separator.
std::string XMLFloatToStrF(double Value, int Digits);
// The escaped form of element text and attribute values: & > < " ' become &amp; &gt; &lt; &quot; &apos;.
std::string XMLEscape(std::string_view Text);
// Replaces character references and the named entities of HTML 4.01 (plus "apos") in Text; anything that is
// not a well-formed, known reference stays as it is. See the .cpp for the exact scanning rules.
std::string XMLDecodeEntities(std::string_view Text);
// The code of a named entity (case-sensitive: "eacute" is not "Eacute"); false for an unknown name.
bool XMLEntityLookup(std::string_view Name, uint16_t& Code);
// The number of names in the entity table (253).
int XMLEntityCount();

// A named object: elements and attributes.
//
// Thread safety: as the document that owns it.
class TXMLNamedObject {
 public:
  const std::string& Name() const { return FName; }
  void SetName(std::string_view Name) { FName.assign(Name); }
  TElementType ElementType() const { return FElementType; }
  void SetElementType(TElementType Type) { FElementType = Type; }

 protected:
  TXMLNamedObject() = default;
  explicit TXMLNamedObject(std::string_view Name) : FName(Name) {}
  ~TXMLNamedObject() = default;

  std::string FName;
  TElementType FElementType = etString;
};

// The text of an element and its conversions. "Trimmed" removes control characters and spaces (bytes up to
// 0x20) at both ends.
//
// Thread safety: as the document that owns it.
class TXMLText {
 public:
  const std::string& Value() const { return FValue; }
  void SetValue(std::string_view Value) { FValue.assign(Value); }
  std::string& MutableValue() { return FValue; }

  // Default when the value is empty or only white space, else the value unchanged (not trimmed).
  std::string AsString(std::string_view Default = {}) const;
  // Default when the value is empty, else the value.
  std::string AsWideString(std::string_view Default = {}) const;
  // The trimmed value as a decimal integer with an optional sign ("$" or "0x" after the sign mean
  // hexadecimal); failing that, the trimmed value as bare hexadecimal digits ("12abc" is 76476); failing
  // that, Default.
  int32_t AsInteger(int32_t Default = 0) const;
  int64_t AsInt64(int64_t Default = 0) const;
  // The trimmed value as a decimal 64-bit integer (an optional sign, no prefix), its low 32 bits; Default
  // when it is none (no hexadecimal).
  uint32_t AsDWORD(uint32_t Default = 0) const;
  // Default when empty; true only for exactly "1" ("true" is false).
  bool AsBool(bool Default = false) const;
  // The trimmed value as a decimal number with "." as separator (an exponent is allowed), else Default.
  double AsFloat(double Default = 0) const;
  // The trimmed value in the form WriteDateTime writes ("dd-mm-yyyy hh:nn:ss"), else Default.
  TDateTime AsDateTime(const TDateTime& Default = TDateTime()) const;
  // Parses the braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (trimmed, either case) into Value;
  // false and Value unchanged when it is not one.
  bool AsGUID(TGUID& Value) const;
  // The parsed GUID, else Default (the all-zero GUID when none is given).
  TGUID AsGUID(const TGUID& Default = TGUID()) const;
  // Default when empty; else the value decoded as Base64 in groups of four characters (a shorter rest decodes
  // to nothing); the result holds the decoded bytes.
  std::string AsBase64String(std::string_view Default = {}) const;

 private:
  friend class TXMLUnicode;
  friend class TXMLElement;
  std::string FValue;
};

// One attribute of an element.
//
// Thread safety: as the document that owns it.
class TXMLAttribute : public TXMLNamedObject {
 public:
  TXMLAttribute() = default;
  TXMLAttribute(std::string_view Name, std::string_view Value) : TXMLNamedObject(Name), FValue(Value) {}

  const std::string& Value() const { return FValue; }
  void SetValue(std::string_view Value) { FValue.assign(Value); }

  // Default when empty, else the value.
  std::string AsString(std::string_view Default = {}) const;
  std::string AsWideString(std::string_view Default = {}) const;
  // Default when empty; else as TXMLText::AsInteger but without trimming (" 5" gives Default).
  int32_t AsInteger(int32_t Default = 0) const;
  // The trimmed value as decimal (an optional sign, no prefix), else as bare hexadecimal digits, else
  // Default.
  int64_t AsInt64(int64_t Default = 0) const;
  // As AsInt64, its low 32 bits.
  uint32_t AsDWORD(uint32_t Default = 0) const;
  // Default when empty; true only for exactly "1".
  bool AsBool(bool Default = false) const;
  float AsSingle(float Default = 0) const;
  double AsFloat(double Default = 0) const;
  TGUID AsGUID(const TGUID& Default = TGUID()) const;

 private:
  std::string FValue;
};

// The ordered attributes of one element. Adding never checks for an existing name; lookups find the first
// match, case-sensitively. References to attributes stay valid until the list is changed.
//
// Thread safety: as the document that owns it.
class TXMLAttributes {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TXMLAttribute& Items(int Index) { return FItems[static_cast<size_t>(Index)]; }
  const TXMLAttribute& Items(int Index) const { return FItems[static_cast<size_t>(Index)]; }
  TXMLAttribute& Add(std::string_view Name, std::string_view Value) {
    return FItems.emplace_back(Name, Value);
  }
  // The first attribute named Name, or null.
  TXMLAttribute* Find(std::string_view Name);
  const TXMLAttribute* Find(std::string_view Name) const;
  void Reserve(size_t Count) { FItems.reserve(Count); }

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<TXMLAttribute> FItems;
};

// One element. Elements are made and freed only by their document, which owns every one of them through its
// element list; an element's children are references into that list, so freeing never recurses.
//
// Thread safety: as the document that owns it.
class TXMLElement : public TXMLNamedObject {
 public:
  TXMLElement(const TXMLElement&) = delete;
  TXMLElement& operator=(const TXMLElement&) = delete;

  TXMLUnicode* Owner() const { return FOwner; }
  // Null for the root and for an element removed from its parent.
  TXMLElement* Parent() const { return FParent; }
  // The position in the parent's child list; -1 when the element has no parent.
  int Index() const { return FIndex; }
  TXMLText& Text() { return FText; }
  const TXMLText& Text() const { return FText; }
  TXMLAttributes& Attributes() { return FAttributes; }
  const TXMLAttributes& Attributes() const { return FAttributes; }
  virtual bool IsCDATA() const { return false; }

  // The first child named Name, or null.
  TXMLElement* ByName(std::string_view Name) const;
  // The first child named Name; with Recursive, a depth-first search in document order (each child is tested,
  // then its subtree, before the next sibling). Null when there is none.
  TXMLElement* Find(std::string_view Name, bool Recursive) const;
  // The first attribute named Name, or the document's empty dummy attribute.
  const TXMLAttribute& Attrib(std::string_view Name) const;
  bool AttribExists(std::string_view Name) const { return FAttributes.Find(Name) != nullptr; }
  int GetElementCount() const { return static_cast<int>(FElements.size()); }
  int Count() const { return GetElementCount(); }
  // Null when Index is out of range.
  TXMLElement* GetElement(int Index) const;
  // -1 when Element is not a child of this element.
  int IndexOf(const TXMLElement* Element) const;
  int GetAttributesCount() const { return FAttributes.Count(); }
  // Appends an attribute; duplicates are allowed.
  TXMLAttribute& AddAttribute(std::string_view Name, std::string_view Value);
  // Sets the first attribute named Name, or appends one.
  TXMLAttribute& AddOrUpdateAttribute(std::string_view Name, std::string_view Value);
  // Appends Element as the last child. Element must belong to the same document and have no parent, and must
  // not be this element or one of its ancestors; otherwise nothing happens and the result is false.
  bool AddElement(TXMLElement* Element);
  // Unlinks a child (its subtree stays with it) and renumbers the children after it; the document still owns
  // it. False when Element is not a child of this element.
  bool RemoveElement(TXMLElement* Element);
  // Appends a deep copy of every child of Source (names and texts, and with MergeAttributes the attributes of
  // every copied element); with MergeAttributes also appends Source's own attributes to this element. CDATA
  // children are copied as plain elements named "#CDATA". Source may belong to any document, this one
  // included, and may even contain this element: the copy is of the subtree as it was before the call.
  void Merge(const TXMLElement* Source, bool MergeAttributes);

  // Writes the escaped text, if any; returns whether anything was written.
  virtual bool WriteText(TXMLWriter& Writer) const;
  // With a non-empty text writes ">", the escaped text, "</", the name and ">" and returns true; otherwise
  // writes nothing and returns false.
  virtual bool WriteTextAndClose(TXMLWriter& Writer) const;

  const std::vector<TXMLElement*>& Elements() const { return FElements; }

 protected:
  friend class TXMLUnicode;
  TXMLElement(TXMLUnicode* Owner, std::string_view Name) : TXMLNamedObject(Name), FOwner(Owner) {}
  virtual ~TXMLElement() = default;

  TXMLElement* FParent = nullptr;
  TXMLAttributes FAttributes;
  std::vector<TXMLElement*> FElements;
  TXMLText FText;
  TXMLUnicode* FOwner;
  int FIndex = -1;
  size_t FListIndex = 0;  // position in the document's element list
};

// An element whose text is written as a CDATA section instead of a tagged element.
class TCDATAElement final : public TXMLElement {
 public:
  bool IsCDATA() const override { return true; }
  // Both write "<![CDATA[", the text unescaped and "]]>", and return true.
  bool WriteText(TXMLWriter& Writer) const override;
  bool WriteTextAndClose(TXMLWriter& Writer) const override;

 private:
  friend class TXMLUnicode;
  explicit TCDATAElement(TXMLUnicode* Owner) : TXMLElement(Owner, "#CDATA") {}
};

// The serialiser's output: a buffer that is flushed to a stream in large blocks, or kept whole for a string.
//
// Thread safety: none; used by one serialisation at a time.
class TXMLWriter {
 public:
  // Stream null: everything stays in Buffer().
  explicit TXMLWriter(TStream* Stream) : FStream(Stream) {}
  void Write(std::string_view Text) {
    FBuffer.append(Text);
    if (FStream && FBuffer.size() >= kFlushSize) Flush();
  }
  void WriteEscaped(std::string_view Text);
  // False when the stream refused bytes (then and ever after).
  bool Flush();
  bool Failed() const { return FFailed; }
  std::string& Buffer() { return FBuffer; }

 private:
  static constexpr size_t kFlushSize = 64 * 1024;
  TStream* FStream;
  std::string FBuffer;
  bool FFailed = false;
};

// The building operations, for code that only builds documents.
//
// Thread safety: as the implementation.
class TXMLBase {
 public:
  virtual ~TXMLBase() = default;

  virtual void AddAttrib(std::string_view Name, std::string_view Value) = 0;
  virtual void AddAttrib(std::string_view Name, bool Value) = 0;
  virtual void AddAttrib(std::string_view Name, int32_t Value) = 0;
  virtual void AddAttrib(std::string_view Name, double Value) = 0;
  virtual void AddAttrib(std::string_view Name, double Value, int Digits) = 0;
  virtual void AddAttrib(std::string_view Name, int64_t Value) = 0;
  virtual void AddAttrib(std::string_view Name, const TGUID& Value) = 0;
  virtual void AddAttribColor(std::string_view Name, uint32_t Color) = 0;
  virtual void AddAttribHex(std::string_view Name, uint32_t Value) = 0;
  virtual void CreateElement(std::string_view Name, std::string_view Value = {}) = 0;
  virtual void CloseElement() = 0;
  virtual void WriteElement(std::string_view Name, std::string_view Value) = 0;
  virtual void WriteElement(std::string_view Name, int32_t Value) = 0;
  virtual void WriteElement(std::string_view Name, int64_t Value) = 0;
  virtual void WriteElement(std::string_view Name, uint32_t Value) = 0;
  virtual void WriteElement(std::string_view Name, double Value) = 0;
  virtual void WriteElement(std::string_view Name, bool Value) = 0;
  virtual void WriteElement(std::string_view Name, uint16_t Value) = 0;
  virtual void WriteElement(std::string_view Name, const TGUID& Value) = 0;
  virtual void WriteHex(std::string_view Name, uint32_t Value) = 0;
  virtual void WriteHex(std::string_view Name, int64_t Value) = 0;
  virtual void WriteDateTime(std::string_view Name, const TDateTime& Value) = 0;
  virtual bool SaveToStream(TStream& Stream, bool IncludeCRLF = true) = 0;

  // A string literal would otherwise pick the Boolean overloads (a pointer converts to bool before it
  // converts to a string view).
  void AddAttrib(std::string_view Name, const char* Value) { AddAttrib(Name, std::string_view(Value)); }
  void AddAttrib(std::string_view Name, const std::string& Value) {
    AddAttrib(Name, std::string_view(Value));
  }
  void WriteElement(std::string_view Name, const char* Value) { WriteElement(Name, std::string_view(Value)); }
  void WriteElement(std::string_view Name, const std::string& Value) {
    WriteElement(Name, std::string_view(Value));
  }
};

// The XML document with its cursor.
//
// Thread safety: none. A document belongs to one thread at a time (each packet owns its own). The entity
// table the parser shares is built once, on first use, and only read afterwards.
class TXMLUnicode : public TXMLBase {
 public:
  TXMLUnicode();
  ~TXMLUnicode() override;
  TXMLUnicode(const TXMLUnicode&) = delete;
  TXMLUnicode& operator=(const TXMLUnicode&) = delete;

  // --- Reading through the cursor: the operations look at the direct children of the current element.
  TXMLElement* Root() const { return FRootElement; }
  TXMLElement* Current() const { return FCurrentElement; }
  // Cursor := Element; null means the root; in a document without a root, Element becomes the root.
  void SetCurrentElement(TXMLElement* Element);
  // Cursor := root; true when there is one.
  bool SetRoot();
  // Moves to the first child named Name (Recursive: the first match of a depth-first search in document
  // order); false and the cursor unchanged when there is none.
  bool MoveTo(std::string_view Name, bool Recursive = false);
  // When the current element is itself named Name: moves to its next following sibling named Name;
  // otherwise to its first child named Name. False and the cursor unchanged when there is none.
  bool Next(std::string_view Name);
  // Moves to the parent up to Levels times, stopping at the root; true when it moved at least once.
  bool Up(int Levels = 1);
  bool ElementExists(std::string_view Name) const;
  // The text of the first child named Name, else the empty dummy text.
  const TXMLText& TextByName(std::string_view Name) const;
  // The first attribute Name of the current element, else the empty dummy attribute.
  const TXMLAttribute& GetAttrib(std::string_view Name) const;
  bool AttribExists(std::string_view Name) const;
  // The current element's text, or the dummy text when there is no current element.
  const TXMLText& GetText() const;
  void PushBookMark();
  // Restores the most recently saved cursor and drops it; nothing happens on an empty stack.
  void PopBookMark();
  void ClearBookMarks() { FBookMarks.clear(); }

  // --- Building on the cursor. Attribute writers add to the current element (nothing happens without one)
  // and never check for duplicates. In an empty document the new element becomes the root.
  using TXMLBase::AddAttrib;
  using TXMLBase::WriteElement;
  void AddAttrib(std::string_view Name, std::string_view Value) override;
  void AddAttrib(std::string_view Name, bool Value) override;
  void AddAttrib(std::string_view Name, int32_t Value) override;
  void AddAttrib(std::string_view Name, double Value) override;
  void AddAttrib(std::string_view Name, double Value, int Digits) override;
  void AddAttrib(std::string_view Name, int64_t Value) override;
  void AddAttrib(std::string_view Name, const TGUID& Value) override;
  // Color holds red in its low byte, green in the next and blue in the third; written "RRGGBB".
  void AddAttribColor(std::string_view Name, uint32_t Color) override;
  // Upper-case hexadecimal without leading zeros.
  void AddAttribHex(std::string_view Name, uint32_t Value) override;

  // A new child of the current element (the root in an empty document) that becomes the current element.
  void CreateElement(std::string_view Name, std::string_view Value = {}) override;
  TXMLElement* CreateAndReturnElement(std::string_view Name, std::string_view Value = {});
  void CreateArray(std::string_view Name, std::string_view Value = {});
  // Cursor := parent of an element opened by CreateElement or the parser; nothing when none is open.
  void CloseElement() override;
  void CloseArray() { CloseElement(); }

  // Leaf children of the current element; the cursor does not move.
  void WriteElement(std::string_view Name, std::string_view Value) override;
  void WriteElement(std::string_view Name, int32_t Value) override;
  void WriteElement(std::string_view Name, int64_t Value) override;
  void WriteElement(std::string_view Name, uint32_t Value) override;
  // General format (XMLFloatToStr).
  void WriteElement(std::string_view Name, double Value) override;
  void WriteElement(std::string_view Name, bool Value) override;
  void WriteElement(std::string_view Name, uint16_t Value) override;
  // Braced upper-case form.
  void WriteElement(std::string_view Name, const TGUID& Value) override;
  // Upper-case hexadecimal, no prefix, no leading zeros.
  void WriteHex(std::string_view Name, uint32_t Value) override;
  void WriteHex(std::string_view Name, int64_t Value) override;
  // Upper-case hexadecimal padded with zeros to Digits.
  void WriteElementHex(std::string_view Name, uint64_t Value, int Digits);
  // "dd-mm-yyyy hh:nn:ss".
  void WriteDateTime(std::string_view Name, const TDateTime& Value) override;
  // Base64 of Bytes (RFC 4648, "=" padding, no line breaks).
  void WriteElementBase64(std::string_view Name, std::string_view Bytes);
  // A CDATA child with the text Value. Value must not contain "]]>", which a CDATA section cannot hold.
  void WriteCDATAElement(std::string_view Value);
  // Writes a piece of text to the output while the document is being serialised; nothing otherwise.
  void WriteRaw(std::string_view Text);

  // Frees Element and its subtree and unlinks it from its parent. A cursor or bookmark inside the subtree
  // moves to Element's parent. The root, null and elements of another document are left alone.
  void DeleteElement(TXMLElement* Element);
  // Frees every element and resets the cursor, bookmarks, open count, declaration and parser state.
  void Clear();
  // Clear, then the text form of Source (with line breaks) parsed into this document.
  void Assign(const TXMLUnicode* Source);

  // --- Loading. The document is not cleared first: parsed elements are added below the cursor, and the
  // parser state carries over from one load to the next (Clear resets it). A UTF-8 byte-order mark at the
  // start of an input is skipped; a UTF-16 one (LE or BE) makes the input be converted to UTF-8 first. The
  // parser reports no syntax errors; a closing tag with no open element ends the load with false and
  // LastError.

  // From the stream's position: MaxRead > 0 reads exactly MaxRead bytes (false when the stream ends earlier),
  // otherwise to the end, in blocks.
  bool LoadFromStream(TStream& Stream, int64_t MaxRead = 0, TXMLLoadNotifier* Notifier = nullptr);
  bool LoadFromBuffer(const void* Buffer, size_t Size, TXMLLoadNotifier* Notifier = nullptr);
  // Parses Size bytes (all remaining ones when Size < 0) from the stream's position and moves the position
  // past them; true even when the parse failed (false only when Size runs past the end of the stream).
  bool LoadFromMemoryStream(TMemoryStream& Stream, int64_t Size = -1);
  bool LoadFromString(std::string_view Text);
  // False when the file cannot be opened for reading.
  bool LoadFromFile(const std::string& FileName);

  // --- Saving: UTF-8 without a byte-order mark; the declaration only when WriteDocType is set.
  bool SaveToStream(TStream& Stream, bool IncludeCRLF = true) override;
  bool SaveToString(std::string& Bytes, bool IncludeCRLF = true) const;
  std::string SaveToString(bool IncludeCRLF = true) const;
  // Creates or replaces the file (others may read it meanwhile), always with line breaks.
  bool SaveToFile(const std::string& FileName);

  // --- Properties
  bool WriteDocType() const { return FWriteDocType; }
  void SetWriteDocType(bool Value) { FWriteDocType = Value; }
  TDocType& DocType() { return FDocType; }
  // Set when the parser has read the closing tag of the outermost open element.
  bool Eof() const { return FEOF; }
  int ElementsOpen() const { return FElementsOpen; }
  // Number of elements the document owns.
  size_t ElementCount() const { return FLiveCount; }
  // Returns the last error text and clears it.
  std::string LastError();

 private:
  friend class TXMLElement;
  enum TParseMode : uint8_t { pmText, pmTag, pmQuote, pmCData, pmComment, pmDocType, pmDocTypeData };
  class TArena;

  TXMLElement* NewElement(TXMLElement* Parent, std::string_view Name, bool CData = false);
  void FreeElement(TXMLElement* Element);
  TXMLElement* BuildParent() const { return FCurrentElement ? FCurrentElement : FRootElement; }
  TXMLElement* AddLeaf(std::string_view Name, std::string_view Value, TElementType Type);
  void AddTypedAttrib(std::string_view Name, std::string_view Value, TElementType Type);
  void SaveTo(TXMLWriter& Writer, bool IncludeCRLF) const;

  // Parser. Feed runs the mode machine over one block of input; Input handles byte-order marks.
  bool ParseInput(std::string_view Input, TXMLLoadNotifier* Notifier);
  bool Feed(const char* P, size_t N);
  void ResetParser();
  bool HandleTag(std::string_view Tag);
  bool CloseParsedElement();
  // False when the tag has no name (then no element is made).
  bool OpenParsedElement(std::string_view Tag);

  TXMLElement* FRootElement = nullptr;
  TXMLElement* FCurrentElement = nullptr;
  bool FEOF = false;
  std::string FData;  // the tag or CDATA text collected so far when it spans input blocks
  int FElementsOpen = 0;
  TDocType FDocType;
  TXMLAttribute FDummyAttrib;
  TXMLText FDummyText;
  std::vector<TXMLElement*> FBookMarks;
  std::string FLastError;
  std::vector<TXMLElement*> FElementList;  // creation order; null where an element was deleted
  size_t FLiveCount = 0;
  std::unique_ptr<TArena> FArena;
  bool FWriteDocType = true;
  mutable TXMLWriter* FWriter = nullptr;  // the serialisation in progress, for WriteRaw

  // Parser state.
  TParseMode FParseMode = pmText;
  uint8_t FTagCount = 0;     // characters of the current tag seen by the recognisers
  uint8_t FRecognisers = 0;  // armed markers: 1 CDATA, 2 comment, 4 DOCTYPE
  uint8_t FMarkerMatch = 0;  // characters of "]]>", "-->" or "]>" matched at the end of the last block
};
