/*
 * Builds and carries a tree of named, typed values that describe the state around an exception,
 * and encodes it to text and back. Leaf classes hold a string, integer, boolean, float or variant.
 * A container holds children in order and remembers the object it describes. When an object is
 * added, the container walks up its parents to stop cycles and honour the root's exclusion list.
 * The encoded form is the ident "EDV", a version and one value written by TnxWriter, all in
 * Base64. CreateFromReader reads the same order back, with a depth limit. Startup and shutdown are
 * counted, and install or clear the hooks that let other units create and decode containers.
 */
#include "lowlevel/streams/exception_data.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/base64.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

using platform::Format;
using platform::TnxVariant;

namespace {

constexpr uint32_t kNotSupported = 12289;
constexpr uint32_t kIncompatibleStream = 15498;

class TnxExceptionDataContainer;

// Gives every value its name and a back pointer to its parent. AsString, AsInteger, AsBoolean and
// AsFloat all read through AsVariant, which throws kNotSupported unless a subclass overrides it.
// enable_shared_from_this lets a container hand out a shared reference to itself, so every value
// must be owned by a shared_ptr.
class TnxExceptionDataBaseValue : public virtual InxExceptionDataValue,
                                  public std::enable_shared_from_this<TnxExceptionDataBaseValue> {
public:
  TnxExceptionDataBaseValue(std::u16string aName, InxExceptionDataContainer* aParent)
      : beName(std::move(aName)), beParent(aParent) {}

  const std::u16string& Name() const override { return beName; }
  InxExceptionDataContainer* Parent() const override { return beParent; }

  // A null variant gives an empty string, where converting it would give its text form or fail.
  std::u16string AsString() const override {
    TnxVariant v = AsVariant();
    return v.IsNull() ? std::u16string() : v.AsString();
  }
  int64_t AsInteger() const override { return AsVariant().AsInt64(); }
  bool AsBoolean() const override { return AsVariant().AsBoolean(); }
  double AsFloat() const override { return AsVariant().AsDouble(); }
  TnxVariant AsVariant() const override {
    throw EnxBaseException(kNotSupported, u"AsVariant not supported by TnxExceptionDataBaseValue");
  }
  TnxExceptionDataRef AsContainer() override {
    throw EnxBaseException(kNotSupported, u"AsContainer not supported for TnxExceptionDataBaseValue");
  }

  // The order kind, name, value is what CreateFromReader expects; changing it breaks decoding of
  // text from peers.
  void WriteTo(TnxWriter& aWriter, int32_t aVersion) override {
    aWriter.WriteInteger(static_cast<int32_t>(ValueKind()));
    aWriter.WriteString(beName);
    WriteValue(aWriter, aVersion);
  }

  std::u16string ToEncodedString(int32_t aVersion) override {
    TnxAnsiStringStream stream;
    {
      TnxWriter writer(stream);
      writer.WriteIdent(u"EDV");
      writer.WriteInteger(aVersion);
      WriteTo(writer, aVersion);
      writer.FlushBuffer();
    }
    return platform::Utf8ToUtf16(StrToBase64(stream.DataString()));  // Base64 text is ASCII
  }

  // Every line, the last one included, ends with CRLF.
  std::u16string ToString() override {
    std::u16string text;
    DumpLines(0, [&text](const std::u16string& line) {
      text += line;
      text += u"\r\n";
    });
    return text;
  }

protected:
  virtual void WriteValue(TnxWriter& aWriter, int32_t aVersion) = 0;
  // Two spaces per level: Indent(3) gives six spaces.
  static std::u16string Indent(int n) { return std::u16string(static_cast<size_t>(2 * n), u' '); }

  std::u16string beName;
  // Parents own their children through shared pointers in dcValues, so a counted back pointer
  // would form a cycle that is never freed.
  InxExceptionDataContainer* beParent = nullptr;  // not counted
};

class TnxExceptionDataStringValue : public TnxExceptionDataBaseValue {
public:
  TnxExceptionDataStringValue(std::u16string aName, std::u16string aValue, InxExceptionDataContainer* aParent)
      : TnxExceptionDataBaseValue(std::move(aName), aParent), svValue(std::move(aValue)) {}
  uint8_t ValueKind() const override { return edkString; }
  std::u16string AsString() const override { return svValue; }
  TnxVariant AsVariant() const override { return TnxVariant::FromString(svValue); }
  // A one-line value prints as "Name: value". A multi-line value prints "Name:", then each line
  // indented two more spaces.
  void DumpLines(int aIndent, const TnxAddLine& aAddLine) override {
    const std::vector<std::u16string> lines = platform::SplitLines(svValue);
    if (lines.size() <= 1) {
      aAddLine(Indent(aIndent) + beName + u": " + svValue);
      return;
    }
    aAddLine(Indent(aIndent) + beName + u":");
    for (const auto& line : lines) aAddLine(Indent(aIndent) + u"  " + line);
  }

protected:
  void WriteValue(TnxWriter& aWriter, int32_t) override { aWriter.WriteString(svValue); }

private:
  std::u16string svValue;
};

class TnxExceptionDataIntegerValue : public TnxExceptionDataBaseValue {
public:
  TnxExceptionDataIntegerValue(std::u16string aName, int64_t aValue, InxExceptionDataContainer* aParent)
      : TnxExceptionDataBaseValue(std::move(aName), aParent), ivValue(aValue) {}
  uint8_t ValueKind() const override { return edkInteger; }
  // Values whose high 32 bits are zero show the low half in hex, so 255 gives "255 ($000000ff)".
  // Larger or negative values add the full hex and both halves; -1 shows its high half as signed
  // -1 and its low half unsigned 4294967295.
  std::u16string AsString() const override {
    auto bits = static_cast<uint64_t>(ivValue);
    if ((bits >> 32) == 0) return Format(u"%d ($%.8x)", {ivValue, static_cast<uint32_t>(bits)});
    return Format(u"%d ($%.16x, %d:%u)", {ivValue, bits, static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)),
                                          static_cast<uint32_t>(bits)});
  }
  int64_t AsInteger() const override { return ivValue; }
  TnxVariant AsVariant() const override { return TnxVariant::FromInt64(ivValue); }
  void DumpLines(int aIndent, const TnxAddLine& aAddLine) override {
    aAddLine(Indent(aIndent) + beName + u": " + AsString());
  }

protected:
  void WriteValue(TnxWriter& aWriter, int32_t) override { aWriter.WriteInteger(ivValue); }

private:
  int64_t ivValue = 0;
};

class TnxExceptionDataBooleanValue : public TnxExceptionDataBaseValue {
public:
  TnxExceptionDataBooleanValue(std::u16string aName, bool aValue, InxExceptionDataContainer* aParent)
      : TnxExceptionDataBaseValue(std::move(aName), aParent), bvValue(aValue) {}
  uint8_t ValueKind() const override { return edkBoolean; }
  bool AsBoolean() const override { return bvValue; }
  TnxVariant AsVariant() const override { return TnxVariant::FromBoolean(bvValue); }
  void DumpLines(int aIndent, const TnxAddLine& aAddLine) override {
    aAddLine(Indent(aIndent) + beName + (bvValue ? u": True" : u": False"));
  }

protected:
  void WriteValue(TnxWriter& aWriter, int32_t) override { aWriter.WriteBoolean(bvValue); }

private:
  bool bvValue = false;
};

class TnxExceptionDataFloatValue : public TnxExceptionDataBaseValue {
public:
  TnxExceptionDataFloatValue(std::u16string aName, double aValue, InxExceptionDataContainer* aParent)
      : TnxExceptionDataBaseValue(std::move(aName), aParent), fvValue(aValue) {}
  uint8_t ValueKind() const override { return edkFloat; }
  double AsFloat() const override { return fvValue; }
  TnxVariant AsVariant() const override { return TnxVariant::FromDouble(fvValue); }
  void DumpLines(int aIndent, const TnxAddLine& aAddLine) override {
    aAddLine(Indent(aIndent) + beName + u": " + Format(u"%g", {fvValue}));
  }

protected:
  void WriteValue(TnxWriter& aWriter, int32_t) override { aWriter.WriteFloat(fvValue); }

private:
  double fvValue = 0;
};

class TnxExceptionDataVariantValue : public TnxExceptionDataBaseValue {
public:
  TnxExceptionDataVariantValue(std::u16string aName, TnxVariant aValue, InxExceptionDataContainer* aParent)
      : TnxExceptionDataBaseValue(std::move(aName), aParent), vvValue(std::move(aValue)) {}
  uint8_t ValueKind() const override { return edkVariant; }
  TnxVariant AsVariant() const override { return vvValue; }
  // Strings are quoted with inner quotes doubled, so it's prints as 'it''s'. A variant that cannot
  // be turned into text prints "[Error: ...]" instead of breaking the whole dump.
  void DumpLines(int aIndent, const TnxAddLine& aAddLine) override {
    std::u16string text;
    using namespace platform;
    try {
      switch (vvValue.VarType()) {
        case varNull: text = u"NULL"; break;
        case varEmpty: text = u"EMPTY"; break;
        case varOleStr: case varUString: case varString: {
          text = u"'";
          for (char16_t c : vvValue.AsString()) {
            if (c == u'\'') text += u'\'';
            text += c;
          }
          text += u"'";
          break;
        }
        default: text = vvValue.AsString();
      }
    } catch (const platform::Exception& e) {
      text = u"[Error: " + e.Message() + u"]";
    }
    aAddLine(Indent(aIndent) + beName + u": " + text);
  }

protected:
  void WriteValue(TnxWriter& aWriter, int32_t) override { aWriter.WriteVariant(vvValue); }

private:
  TnxVariant vvValue;
};

class TnxExceptionDataContainer : public TnxExceptionDataBaseValue, public InxExceptionDataContainer {
public:
  TnxExceptionDataContainer(std::u16string aName, InxExceptionDataContainer* aParent)
      : TnxExceptionDataBaseValue(std::move(aName), aParent) {}

  uint8_t ValueKind() const override { return edkContainer; }
  // Valid only because every container here is made with make_shared.
  TnxExceptionDataRef AsContainer() override {
    return std::static_pointer_cast<TnxExceptionDataContainer>(shared_from_this());
  }

  void AddString(const std::u16string& aName, const std::u16string& aValue) override {
    Append(std::make_shared<TnxExceptionDataStringValue>(aName, aValue, this));
  }
  void AddInteger(const std::u16string& aName, int64_t aValue) override {
    Append(std::make_shared<TnxExceptionDataIntegerValue>(aName, aValue, this));
  }
  void AddBoolean(const std::u16string& aName, bool aValue) override {
    Append(std::make_shared<TnxExceptionDataBooleanValue>(aName, aValue, this));
  }
  void AddFloat(const std::u16string& aName, double aValue) override {
    Append(std::make_shared<TnxExceptionDataFloatValue>(aName, aValue, this));
  }
  void AddVariant(const std::u16string& aName, const TnxVariant& aValue) override {
    Append(std::make_shared<TnxExceptionDataVariantValue>(aName, aValue, this));
  }
  // The address is kept as an integer value, so it dumps in decimal and hex like any other
  // integer.
  void AddPointer(const std::u16string& aName, const void* aObject) override {
    AddInteger(aName, static_cast<int64_t>(reinterpret_cast<uintptr_t>(aObject)));
  }
  TnxExceptionDataRef AddContainer(const std::u16string& aName) override {
    // The child's parent is this container, which is what lets AddedAsNote walk up from the child.
    auto child = std::make_shared<TnxExceptionDataContainer>(aName, this);
    Append(child);
    return child;
  }

  // A null object is skipped. A cycle or an excluded object becomes a note. An object that
  // describes itself gets its own container, whose ForObject is set so later additions of the same
  // object below it are caught. A string list becomes a container of its lines. Anything else is
  // recorded only by its address.
  void AddObject(const std::u16string& aName, TnxObject* aObject, bool aFlag) override {
    if (!aObject) return;
    if (AddedAsNote(aName, aObject)) return;
    if (auto* described = dynamic_cast<InxExceptionData*>(aObject)) {
      TnxExceptionDataRef child = AddContainer(aName);
      child->SetForObject(aObject);
      described->GetExceptionData(*child, aFlag);
      return;
    }
    if (auto* list = dynamic_cast<const platform::TStringList*>(aObject)) return AddLines(aName, *list);
    // No class names are kept for plain objects; the address identifies it.
    AddString(aName, Format(u"TnxObject($%p)", {static_cast<const void*>(aObject)}));
  }

  void AddObject(const std::u16string& aName, const platform::TStringList* aObject, bool aFlag) override {
    if (!aObject) return;
    // A list that is also a library object may describe itself.
    if (auto* object = dynamic_cast<TnxObject*>(const_cast<platform::TStringList*>(aObject)))
      return AddObject(aName, object, aFlag);
    if (AddedAsNote(aName, aObject)) return;
    AddLines(aName, *aObject);
  }

  int32_t Count() const override { return static_cast<int32_t>(dcValues.size()); }
  TnxExceptionDataValueRef Values(int32_t aIndex) const override {
    // Indexes outside 0 to Count()-1 raise a range error and never clamp.
    if (aIndex < 0 || aIndex >= Count()) throw platform::ERangeError(platform::SRangeError);
    return dcValues[static_cast<size_t>(aIndex)];
  }
  const void* ForObject() const override { return dcForObject; }
  void SetForObject(const void* aObject) override { dcForObject = aObject; }
  void SetExcluded(std::vector<const void*> aExcluded) { dcExcludedObjects = std::move(aExcluded); }
  bool IsExcluded(const void* aObject) const {
    return std::find(dcExcludedObjects.begin(), dcExcludedObjects.end(), aObject) != dcExcludedObjects.end();
  }

  void DumpLines(int aIndent, const TnxAddLine& aAddLine) override {
    aAddLine(Indent(aIndent) + beName + u":");
    for (const auto& v : dcValues) v->DumpLines(aIndent + 1, aAddLine);
  }

  void Append(TnxExceptionDataValueRef aValue) { dcValues.push_back(std::move(aValue)); }

private:
  // The cycle and exclusion guard: true when an ancestor describes or
  // excludes aObject, after adding the note that says so.
  bool AddedAsNote(const std::u16string& aName, const void* aObject) {
    // steps counts levels up from this container: a match at the parent reports 1, and at the
    // grandparent reports 2.
    int steps = 1;
    // The walk starts at the parent, so this container's own ForObject and exclusion list are not
    // checked here.
    for (InxExceptionDataContainer* a = Parent(); a; a = a->Parent(), ++steps) {
      if (a->ForObject() == aObject) {
        AddString(aName, Format(u"[Omitted to prevent cycle. Object already present %d step up in history.]", {steps}));
        return true;
      }
      // Ancestors are reached through the interface, and only this class keeps an exclusion list,
      // hence the cast.
      if (auto* c = dynamic_cast<TnxExceptionDataContainer*>(a); c && c->IsExcluded(aObject)) {
        AddString(aName, u"[Excluded]");
        return true;
      }
    }
    return false;
  }

  void AddLines(const std::u16string& aName, const platform::TStringList& aList) {
    TnxExceptionDataRef child = AddContainer(aName);
    for (int i = 0; i < aList.Count(); ++i) {
      const std::u16string& line = aList[i];
      const size_t eq = line.find(u'=');
      std::u16string name = eq != std::u16string::npos && eq > 0 ? line.substr(0, eq) : Format(u"[%d]", {i});
      child->AddString(name, eq != std::u16string::npos ? line.substr(eq + 1) : line);
    }
  }

public:

protected:
  // The children are bracketed as a list, so the reader knows where the container ends through
  // EndOfList.
  void WriteValue(TnxWriter& aWriter, int32_t aVersion) override {
    aWriter.WriteListBegin();
    for (const auto& v : dcValues) v->WriteTo(aWriter, aVersion);
    aWriter.WriteListEnd();
  }

private:
  std::vector<TnxExceptionDataValueRef> dcValues;
  const void* dcForObject = nullptr;  // not owned
  std::vector<const void*> dcExcludedObjects;
};

// Only the low byte of the kind is used. A kind above edkContainer is refused; any kind within
// range that no case matches is read as a container.
TnxExceptionDataValueRef CreateFromReader(TnxReader& aReader, int32_t aVersion,
                                          TnxExceptionDataContainer* aParent, int aDepth) {
  uint8_t kind = static_cast<uint8_t>(aReader.ReadInteger() & 0xFF);
  if (kind > edkContainer) throw EnxBaseException(kIncompatibleStream);
  std::u16string name = aReader.ReadString();
  switch (kind) {
    case edkString: return std::make_shared<TnxExceptionDataStringValue>(name, aReader.ReadString(), aParent);
    case edkInteger: return std::make_shared<TnxExceptionDataIntegerValue>(name, aReader.ReadInt64(), aParent);
    case edkBoolean: return std::make_shared<TnxExceptionDataBooleanValue>(name, aReader.ReadBoolean(), aParent);
    case edkFloat:
      return std::make_shared<TnxExceptionDataFloatValue>(name, static_cast<double>(aReader.ReadFloat()), aParent);
    case edkVariant: return std::make_shared<TnxExceptionDataVariantValue>(name, aReader.ReadVariant(), aParent);
    default: {
      // Text from a peer: a deep nesting must not exhaust the stack.
      if (aDepth >= nxMaxExceptionDataDepth) throw EnxBaseException(kIncompatibleStream);
      auto container = std::make_shared<TnxExceptionDataContainer>(name, aParent);
      aReader.ReadListBegin();
      while (!aReader.EndOfList())
        container->Append(CreateFromReader(aReader, aVersion, container.get(), aDepth + 1));
      aReader.ReadListEnd();
      return container;
    }
  }
}

// Installed as a hook. A decoded value that is not a container gives null rather than an error.
TnxExceptionDataRef RootFromString(std::u16string_view aEncoded) {
  // A value that is no container gives no exception data.
  TnxExceptionDataValueRef value = nxExceptionDataFromString(aEncoded);
  return value->ValueKind() == edkContainer ? value->AsContainer() : nullptr;
}

TnxExceptionDataRef NewRootContainer() { return nxCreateExceptionDataContainer(u"ExceptionData"); }

// Counts startups, so the hooks stay installed until the last matching shutdown.
std::atomic<int> gStartups{0};

}  // namespace

TnxExceptionDataValueRef nxExceptionDataFromString(std::u16string_view aText) {
  std::string text(aText.size(), '\0');
  for (size_t i = 0; i < aText.size(); ++i)
    text[i] = aText[i] < 0x80 ? static_cast<char>(aText[i]) : '?';  // not Base64: refused below
  TnxAnsiStringStream stream(Base64ToStr(text));
  TnxReader reader(stream);
  // The ident is compared without regard to ASCII case.
  if (!platform::AsciiSameText(reader.ReadIdent(), u"EDV")) throw EnxBaseException(kIncompatibleStream);
  int32_t version = reader.ReadInteger();
  return CreateFromReader(reader, version, nullptr, 0);
}

// The exclusion list is given only to this root. Containers below it reach the list by walking up
// to the root.
TnxExceptionDataRef nxCreateExceptionDataContainer(const std::u16string& aName, const void* aForObject,
                                                   std::vector<const void*> aExcludedObjects) {
  auto root = std::make_shared<TnxExceptionDataContainer>(aName, nullptr);
  root->SetForObject(aForObject);
  root->SetExcluded(std::move(aExcludedObjects));
  return root;
}

void nxExceptionDataStartup() {
  // Only the first startup installs the hooks; later ones just count.
  if (gStartups.fetch_add(1) == 0) nxSetExceptionDataHooks({&RootFromString, &NewRootContainer});
}

void nxExceptionDataShutdown() {
  // Only the shutdown that brings the count back to zero clears the hooks.
  if (gStartups.fetch_sub(1) == 1) nxSetExceptionDataHooks({});
}

}  // namespace revurov
