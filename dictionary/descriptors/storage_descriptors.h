// Where a table's data lives: which storage engine keeps the records, the
// blobs, the autoinc value and the named streams, in which file of the
// table, under which file-header section; the heap and block-heap engines
// beneath record and blob storage, and record compression.
//
// Contract:
// - Engine names are only recorded here; the storage engines resolve them.
// - Record, blob and autoinc descriptors listen to the table's files
//   descriptor from creation to destruction: they follow renumbering and
//   refuse (15502) the removal of their own file.
// - Each family has its own registry; streams name the sub-descriptor's
//   class, and a reader refuses a class that is not registered (15499).
// - Raises the class's own exception (EnxBaseRecordDescriptorException ...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dictionary/descriptors/dictionary_item.h"

namespace revurov {

// Declares the descriptors that say where a table's records, blobs, autoinc value and named
// streams are stored, and gives each kind of descriptor a class record so it can be built by name.
// Each family has a registry and a class record whose Create pointer is filled by
// nxNewSectionedDescriptor or nxNewPlainDescriptor, so a stream reader that finds a class by name
// can build it. Record, blob and autoinc descriptors share TnxFileStorageDescriptor for their file
// number, engine and header section, and each one supplies its own Raise and EngineWord. Heap
// record and heap blob descriptors own a heap descriptor, which in turn owns an optional
// block-heap descriptor; the heap record descriptor also owns an optional compression descriptor.
// Stream descriptors keep their own engine and section without any file tracking.
class TnxBaseRecordDescriptor;
class TnxBaseRecordCompressionDescriptor;
class TnxBaseHeapDescriptor;
class TnxBaseBlockHeapDescriptor;
class TnxBaseBlobDescriptor;
class TnxBaseAutoIncDescriptor;
class TnxBaseStreamDescriptor;

// There are seven registries, one per family, and each REVUROV_REGISTERABLE_FAMILY below passes
// the address of its own, so each family base is tied to exactly one of them.
extern TnxClassRegistry nxRecordDescriptorClasses;
extern TnxClassRegistry nxRecordCompressionDescriptorClasses;
extern TnxClassRegistry nxHeapDescriptorClasses;
extern TnxClassRegistry nxBlockHeapDescriptorClasses;
extern TnxClassRegistry nxBlobDescriptorClasses;
extern TnxClassRegistry nxAutoIncDescriptorClasses;
extern TnxClassRegistry nxStreamDescriptorClasses;

// This is the starting engine name of the file-storage, heap, block-heap and stream descriptors.
// Record compression starts at "Smart" instead.
inline constexpr std::u16string_view nxDefaultStorageEngine = u"nx1xDefault";

// Class records with the virtual constructors of each family.
template <class Base>
struct TnxSectionedDescriptorClass : TnxRegisterableClass {
  // This defaults to null. The registration macros below fill it with an nxNewSectionedDescriptor
  // instance, and the section passed in is kept by the descriptor; for example, the table
  // descriptor passes "Record", "Blob" or "AutoInc".
  std::unique_ptr<Base> (*Create)(TnxPersistent* aParent, std::string_view aHeaderSection) = nullptr;
};
template <class Base>
struct TnxPlainDescriptorClass : TnxRegisterableClass {
  // Heap, block-heap and compression descriptors keep no header section, so their creator takes
  // only the parent.
  std::unique_ptr<Base> (*Create)(TnxPersistent* aParent) = nullptr;
};
using TnxRecordDescriptorClass = TnxSectionedDescriptorClass<TnxBaseRecordDescriptor>;
using TnxBlobDescriptorClass = TnxSectionedDescriptorClass<TnxBaseBlobDescriptor>;
using TnxAutoIncDescriptorClass = TnxSectionedDescriptorClass<TnxBaseAutoIncDescriptor>;
using TnxStreamDescriptorClass = TnxSectionedDescriptorClass<TnxBaseStreamDescriptor>;
using TnxRecordCompressionDescriptorClass = TnxPlainDescriptorClass<TnxBaseRecordCompressionDescriptor>;
using TnxHeapDescriptorClass = TnxPlainDescriptorClass<TnxBaseHeapDescriptor>;
using TnxBlockHeapDescriptorClass = TnxPlainDescriptorClass<TnxBaseBlockHeapDescriptor>;

// Base and T are separate so that a derived class can register a creator that builds T but returns
// the family base. TnxHeapRecordDescriptor does this with
// nxNewSectionedDescriptor<TnxBaseRecordDescriptor, TnxHeapRecordDescriptor>, and the unique_ptr
// converts from T to Base on return.
template <class Base, class T>
std::unique_ptr<Base> nxNewSectionedDescriptor(TnxPersistent* aParent, std::string_view aHeaderSection) {
  return std::make_unique<T>(aParent, aHeaderSection);
}
// This is the same pattern for the plain families, whose constructors take only the parent.
template <class Base, class T>
std::unique_ptr<Base> nxNewPlainDescriptor(TnxPersistent* aParent) {
  return std::make_unique<T>(aParent);
}

// A file number, an engine name and a header section, kept right while the
// table's files change.
class TnxFileStorageDescriptor : public TnxDictionaryItem {
  REVUROV_REGISTERABLE_CLASS(TnxFileStorageDescriptor, TnxDictionaryItem)

  TnxFileStorageDescriptor(TnxPersistent* aParent, std::string_view aHeaderSection);
  ~TnxFileStorageDescriptor() override;

  // The value is 0 until SetFileNumber or a stream sets it.
  int32_t FileNumber() const noexcept { return fsFileNumber; }
  // 9999 "Invalid file number: %d" outside the related files.
  void SetFileNumber(int32_t aValue);
  const std::u16string& Engine() const noexcept { return fsEngine; }
  void SetEngine(std::u16string_view aValue);
  const std::string& HeaderSection() const noexcept { return fsHeaderSection; }

  void FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
  bool References(const TnxDictionaryItem* aItem) const override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;

protected:
  // The class's exception with aCode and message.
  [[noreturn]] virtual void Raise(uint32_t aCode, std::u16string_view aMsg,
                                  std::initializer_list<platform::TFormatArg> aArgs) const = 0;
  // "record", "blob", "an autoinc" in the refusal of a file removal.
  virtual std::u16string_view EngineWord() const noexcept = 0;
  void CheckFileNumber(int32_t aValue) const;
  // Sets the number read from a stream; checked by CheckValid.
  void StoreFileNumber(int32_t aValue) noexcept { fsFileNumber = aValue; }
  // This is the engine counterpart of StoreFileNumber. The string is taken by value and moved in,
  // so a caller passing a temporary read from a stream hands over its buffer instead of copying
  // it.
  void StoreEngine(std::u16string aValue) noexcept { fsEngine = std::move(aValue); }

private:
  int32_t fsFileNumber = 0;
  // This starts at nxDefaultStorageEngine. The RecordEngine, BlobEngine and AutoIncEngine
  // accessors of the subclasses all read and write this one field.
  std::u16string fsEngine{nxDefaultStorageEngine};
  // Only a getter is declared for it. The table descriptor creates its record, blob and autoinc
  // descriptors with "Record", "Blob" and "AutoInc" here.
  std::string fsHeaderSection;
};

// This is the family base for record storage. The creator it registers builds this base class
// itself, and that is what AddRecordDescriptor in table_descriptors.cpp creates when it is given
// no class.
class TnxBaseRecordDescriptor : public TnxFileStorageDescriptor {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseRecordDescriptor, TnxFileStorageDescriptor, TnxRecordDescriptorClass,
                              &nxRecordDescriptorClasses,
                              (&nxNewSectionedDescriptor<TnxBaseRecordDescriptor, TnxBaseRecordDescriptor>))
  using TnxFileStorageDescriptor::TnxFileStorageDescriptor;

  // This forwards to Engine, so the record engine is the shared stored engine, and setting one
  // sets the other.
  const std::u16string& RecordEngine() const noexcept { return Engine(); }
  void SetRecordEngine(std::u16string_view aValue) { SetEngine(aValue); }

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

protected:
  [[noreturn]] void Raise(uint32_t aCode, std::u16string_view aMsg,
                          std::initializer_list<platform::TFormatArg> aArgs) const override;
  std::u16string_view EngineWord() const noexcept override { return u"a record"; }
};

// Holds the compression settings for records and has no file of its own. The engine starts at
// "Smart"; MarkInCache in table_descriptors.cpp switches it to "Compressor" together with
// SetCompressType(11).
class TnxBaseRecordCompressionDescriptor : public TnxDictionaryItem {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseRecordCompressionDescriptor, TnxDictionaryItem,
                              TnxRecordCompressionDescriptorClass, &nxRecordCompressionDescriptorClasses,
                              (&nxNewPlainDescriptor<TnxBaseRecordCompressionDescriptor,
                                                     TnxBaseRecordCompressionDescriptor>))
  explicit TnxBaseRecordCompressionDescriptor(TnxPersistent* aParent) : TnxDictionaryItem(aParent) {}

  const std::u16string& RecordCompressionEngine() const noexcept { return brcdRecordCompressionEngine; }
  void SetRecordCompressionEngine(std::u16string_view aValue);
  // The custom string "CompressType"; 0 when absent or not a number.
  int32_t GetCompressType() const;
  // 0 removes the entry.
  void SetCompressType(int32_t aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  std::u16string brcdRecordCompressionEngine{u"Smart"};
};

// This is the innermost storage level, an engine name with no children, owned by a heap
// descriptor.
class TnxBaseBlockHeapDescriptor : public TnxDictionaryItem {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseBlockHeapDescriptor, TnxDictionaryItem, TnxBlockHeapDescriptorClass,
                              &nxBlockHeapDescriptorClasses,
                              (&nxNewPlainDescriptor<TnxBaseBlockHeapDescriptor, TnxBaseBlockHeapDescriptor>))
  explicit TnxBaseBlockHeapDescriptor(TnxPersistent* aParent) : TnxDictionaryItem(aParent) {}

  const std::u16string& BlockHeapEngine() const noexcept { return bbhdBlockHeapEngine; }
  void SetBlockHeapEngine(std::u16string_view aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  std::u16string bbhdBlockHeapEngine{nxDefaultStorageEngine};
};

// Owns at most one block-heap descriptor through bhdBlockHeapDescriptor. Its own heap engine
// starts at nxDefaultStorageEngine.
class TnxBaseHeapDescriptor : public TnxDictionaryItem {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseHeapDescriptor, TnxDictionaryItem, TnxHeapDescriptorClass,
                              &nxHeapDescriptorClasses,
                              (&nxNewPlainDescriptor<TnxBaseHeapDescriptor, TnxBaseHeapDescriptor>))
  explicit TnxBaseHeapDescriptor(TnxPersistent* aParent) : TnxDictionaryItem(aParent) {}
  ~TnxBaseHeapDescriptor() override;

  const std::u16string& HeapEngine() const noexcept { return bhdHeapEngine; }
  void SetHeapEngine(std::u16string_view aValue);
  // Returns a non-owning view of bhdBlockHeapDescriptor, so the pointer never outlives this heap
  // descriptor. It is null while no block heap has been added.
  TnxBaseBlockHeapDescriptor* BlockHeapDescriptor() const noexcept { return bhdBlockHeapDescriptor.get(); }
  // Null: TnxBaseBlockHeapDescriptor.
  TnxBaseBlockHeapDescriptor* AddBlockHeapDescriptor(const TnxBlockHeapDescriptorClass* aClass = nullptr);
  void RemoveBlockHeapDescriptor();

  // A missing block heap is added first.
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  std::u16string bhdHeapEngine{nxDefaultStorageEngine};
  std::unique_ptr<TnxBaseBlockHeapDescriptor> bhdBlockHeapDescriptor;
};

// Record storage on a heap: on top of the base's file and engine, it owns an optional heap and an
// optional record compression descriptor. Its creator returns the record family base, so
// AssignOnlyFields and MarkInCache cast AddRecordDescriptor's result back to this type after
// passing its ClassInfo.
class TnxHeapRecordDescriptor : public TnxBaseRecordDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxHeapRecordDescriptor, TnxBaseRecordDescriptor, TnxRecordDescriptorClass,
                              (&nxNewSectionedDescriptor<TnxBaseRecordDescriptor, TnxHeapRecordDescriptor>))
  using TnxBaseRecordDescriptor::TnxBaseRecordDescriptor;
  ~TnxHeapRecordDescriptor() override;

  TnxBaseHeapDescriptor* HeapDescriptor() const noexcept { return hrdHeapDescriptor.get(); }
  TnxBaseHeapDescriptor* AddHeapDescriptor(const TnxHeapDescriptorClass* aClass = nullptr);
  void RemoveHeapDescriptor();
  TnxBaseRecordCompressionDescriptor* RecordCompressionDescriptor() const noexcept {
    return hrdRecordCompressionDescriptor.get();
  }
  TnxBaseRecordCompressionDescriptor* AddRecordCompressionDescriptor(
      const TnxRecordCompressionDescriptorClass* aClass = nullptr);
  void RemoveRecordCompressionDescriptor();

  // A missing heap is added first.
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

protected:
  [[noreturn]] void Raise(uint32_t aCode, std::u16string_view aMsg,
                          std::initializer_list<platform::TFormatArg> aArgs) const override;

private:
  std::unique_ptr<TnxBaseHeapDescriptor> hrdHeapDescriptor;
  // This is optional. The table descriptor's AssignOnlyFields and MarkInCache add one, and each
  // time they set the compression engine on it.
  std::unique_ptr<TnxBaseRecordCompressionDescriptor> hrdRecordCompressionDescriptor;
};

// This is the family base for blob storage. Unlike records, AddBlobDescriptor in
// table_descriptors.cpp falls back to TnxHeapBlobDescriptor rather than this base when no class is
// given.
class TnxBaseBlobDescriptor : public TnxFileStorageDescriptor {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseBlobDescriptor, TnxFileStorageDescriptor, TnxBlobDescriptorClass,
                              &nxBlobDescriptorClasses,
                              (&nxNewSectionedDescriptor<TnxBaseBlobDescriptor, TnxBaseBlobDescriptor>))
  using TnxFileStorageDescriptor::TnxFileStorageDescriptor;

  const std::u16string& BlobEngine() const noexcept { return Engine(); }
  void SetBlobEngine(std::u16string_view aValue) { SetEngine(aValue); }

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

protected:
  [[noreturn]] void Raise(uint32_t aCode, std::u16string_view aMsg,
                          std::initializer_list<platform::TFormatArg> aArgs) const override;
  std::u16string_view EngineWord() const noexcept override { return u"a blob"; }
};

// Blob storage on a heap: the base's file and engine plus one optional, owned heap descriptor.
class TnxHeapBlobDescriptor : public TnxBaseBlobDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxHeapBlobDescriptor, TnxBaseBlobDescriptor, TnxBlobDescriptorClass,
                              (&nxNewSectionedDescriptor<TnxBaseBlobDescriptor, TnxHeapBlobDescriptor>))
  using TnxBaseBlobDescriptor::TnxBaseBlobDescriptor;
  ~TnxHeapBlobDescriptor() override;

  // This is a non-owning view of hbdHeapDescriptor, and it is null until a heap is added.
  TnxBaseHeapDescriptor* HeapDescriptor() const noexcept { return hbdHeapDescriptor.get(); }
  TnxBaseHeapDescriptor* AddHeapDescriptor(const TnxHeapDescriptorClass* aClass = nullptr);
  void RemoveHeapDescriptor();

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

protected:
  [[noreturn]] void Raise(uint32_t aCode, std::u16string_view aMsg,
                          std::initializer_list<platform::TFormatArg> aArgs) const override;

private:
  std::unique_ptr<TnxBaseHeapDescriptor> hbdHeapDescriptor;
};

// This is the family base for autoinc storage, and also AddAutoIncDescriptor's class when none is
// given. It keeps nothing beyond the file, engine and section it inherits.
class TnxBaseAutoIncDescriptor : public TnxFileStorageDescriptor {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseAutoIncDescriptor, TnxFileStorageDescriptor, TnxAutoIncDescriptorClass,
                              &nxAutoIncDescriptorClasses,
                              (&nxNewSectionedDescriptor<TnxBaseAutoIncDescriptor, TnxBaseAutoIncDescriptor>))
  using TnxFileStorageDescriptor::TnxFileStorageDescriptor;

  const std::u16string& AutoIncEngine() const noexcept { return Engine(); }
  void SetAutoIncEngine(std::u16string_view aValue) { SetEngine(aValue); }

  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

protected:
  [[noreturn]] void Raise(uint32_t aCode, std::u16string_view aMsg,
                          std::initializer_list<platform::TFormatArg> aArgs) const override;
  std::u16string_view EngineWord() const noexcept override { return u"an autoinc"; }
};

// Adds an initial value and a step to the autoinc descriptor, both of which start at 1.
class TnxAdvAutoIncDescriptor : public TnxBaseAutoIncDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxAdvAutoIncDescriptor, TnxBaseAutoIncDescriptor, TnxAutoIncDescriptorClass,
                              (&nxNewSectionedDescriptor<TnxBaseAutoIncDescriptor, TnxAdvAutoIncDescriptor>))
  using TnxBaseAutoIncDescriptor::TnxBaseAutoIncDescriptor;

  uint32_t InitialValue() const noexcept { return aaidInitialValue; }
  void SetInitialValue(uint32_t aValue);
  // A step of 0 is refused by SetStep, so a step read here is at least 1 unless it was set by some
  // other route.
  uint32_t Step() const noexcept { return aaidStep; }
  // The step is 1 to 4294967295: 0 raises 9999.
  void SetStep(uint32_t aValue);

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

protected:
  [[noreturn]] void Raise(uint32_t aCode, std::u16string_view aMsg,
                          std::initializer_list<platform::TFormatArg> aArgs) const override;

private:
  uint32_t aaidInitialValue = 1;
  uint32_t aaidStep = 1;
};

// Keeps an engine and a header section of its own instead of deriving from
// TnxFileStorageDescriptor. It therefore has no file number, does not follow file renumbering, and
// has no Raise or EngineWord.
class TnxBaseStreamDescriptor : public TnxDictionaryItem {
  REVUROV_REGISTERABLE_FAMILY(TnxBaseStreamDescriptor, TnxDictionaryItem, TnxStreamDescriptorClass,
                              &nxStreamDescriptorClasses,
                              (&nxNewSectionedDescriptor<TnxBaseStreamDescriptor, TnxBaseStreamDescriptor>))
  TnxBaseStreamDescriptor(TnxPersistent* aParent, std::string_view aHeaderSection)
      : TnxDictionaryItem(aParent), bsdHeaderSection(aHeaderSection) {}

  const std::u16string& StreamEngine() const noexcept { return bsdStreamEngine; }
  void SetStreamEngine(std::u16string_view aValue);
  const std::string& HeaderSection() const noexcept { return bsdHeaderSection; }

  bool IsEqual(const TnxDictionaryItem* aItem) const override;
  void SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const override;
  void LoadFromReader(TnxReader& aReader) override;

private:
  // This starts at nxDefaultStorageEngine, like the file-storage engines.
  std::u16string bsdStreamEngine{nxDefaultStorageEngine};
  std::string bsdHeaderSection;
};

}  // namespace revurov
