// The field mappers: the one place where an engine record's field (its
// engine type's native bytes) and a dataset field's buffer meet. Per engine
// type one mapper class knows the dataset type and size that represent it
// and converts both ways.
//
// Contract:
// - Classes are held by their class objects (one constant instance each);
//   the class operations are virtual members called on those objects. The
//   two registries (by engine type, by dataset type) are filled by the
//   client library's start-up (client/startup.h) and emptied by its last
//   shut-down; before that every lookup finds nothing.
// - A bound routine is a code address plus the mapper it is bound to (the
//   class object of a static class, the instance of a per-field class); it
//   is kept by value and cheap to call.
// - The engine side is the field's bytes inside an engine record; the
//   dataset side is the field buffer of the dataset type
//   (client/dataset_base/field_classes.h). A server's record is untrusted:
//   text copies into the dataset buffer never pass the field's units (a
//   short string's length byte above them, a null string or wide string
//   without its terminator) and padding never passes them either.
// - Errors: writing RefNr or RecRev fields 10502 with their texts; a
//   currency value that is NaN, infinite or beyond 64 bits after x 10000
//   9985 "Number is out of range."; text that grows beyond the units in
//   the storage code page "Insufficient field size after translation into
//   storage codepage" (no code); BCD digit loss "BCD overflow" (9985); a
//   GUID text that does not parse the runtime's EConvertError; any other
//   failed code-page conversion the library's OS error (with the context
//   "<class>.<routine>" when writing to the engine).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "client/dataset_base/field_type.h"
#include "dictionary/field_types.h"
#include "lowlevel/heap/memory_manager.h"

namespace revurov {

class TField;
class TFieldDef;
class TnxFieldDescriptor;
class TnxFieldsDescriptor;
class TnxBaseVclFieldMapper;
class TStringField;

using TnxVclMapperRoutine = void (*)(const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget);

struct TnxVclMapperMethod {
  TnxVclMapperRoutine Code = nullptr;
  const TnxBaseVclFieldMapper* Data = nullptr;

  explicit operator bool() const noexcept { return Code != nullptr; }
  void operator()(const void* aSource, void* aTarget) const { Code(Data, aSource, aTarget); }
};

class TnxBaseVclFieldMapper : public TnxObject {
public:
  // ---- the five class operations ----
  // Both routines cleared first; a field without client access or a type
  // without a class gets none (nil). Per-field classes return the instance,
  // which the caller owns; static classes return nil with their routines.
  static std::unique_ptr<TnxBaseVclFieldMapper> GetMapperForDescriptor(TnxFieldDescriptor& aFieldDescriptor,
                                                                       TnxVclMapperMethod& aMapperZirezToVcl,
                                                                       TnxVclMapperMethod& aMapperVclToZirez);
  // ftUnknown, 0 and no attributes for a type without a class.
  static void MapZirezDescriptorToVcl(TnxFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                                      uint16_t& aSize, TFieldAttributes& aAttributes);
  // Null when the definition's type has no class.
  static TnxFieldDescriptor* AddDescriptorForFieldDef(TnxFieldsDescriptor& aFieldsDescriptor,
                                                      const TFieldDef& aFieldDef);
  // aZirezSize 0 and aZirezType untouched for a type without a class.
  static void MapParamTypeAndSizeToZirez(TFieldType aParamType, int32_t aParamSize, TnxFieldType& aZirezType,
                                         uint32_t& aZirezSize);
  static TFieldType MapZirezToParamType(TnxFieldType aZirezType);

  // The class objects registered for an engine type or a dataset type; null for none.
  static const TnxBaseVclFieldMapper* ClassForZirezType(TnxFieldType aType) noexcept;
  static const TnxBaseVclFieldMapper* ClassForVclType(TFieldType aType) noexcept;

  // ---- class-level virtuals, in slot order ----
  virtual TnxFieldType ZirezFieldType() const noexcept { return nxtBoolean; }
  virtual void DoMapZirezDescriptorToVcl(TnxFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                                         uint16_t& aSize, TFieldAttributes& aAttributes) const = 0;
  virtual std::unique_ptr<TnxBaseVclFieldMapper> DoGetMapperForDescriptor(TnxFieldDescriptor& aFieldDescriptor,
                                                                          TnxVclMapperMethod& aMapperZirezToVcl,
                                                                          TnxVclMapperMethod& aMapperVclToZirez) const = 0;
  virtual TnxFieldDescriptor* DoAddDescriptorForFieldDef(TnxFieldsDescriptor& aFieldsDescriptor,
                                                         const TFieldDef& aFieldDef) const;
  virtual void DoMapParamTypeAndSizeToZirez(TFieldType aParamType, int32_t aParamSize, TnxFieldType& aZirezType,
                                            uint32_t& aZirezSize) const;
  virtual TFieldType DoMapZirezToParamType(TnxFieldType aZirezType) const = 0;
  // Per instance: the dataset field the mapper serves.
  virtual void Bind(TField* aField);

  virtual std::u16string_view ClassName() const noexcept = 0;

  // Filled by the client library's start-up; emptied by its shut-down.
  static void RegisterClasses();
  static void UnregisterClasses() noexcept;
};

// What a per-field mapper chose for its field, for tests and diagnostics.
namespace vcl_mappers {
struct TnxTextMapperState {
  int32_t Units = 0;
  uint16_t Padding = 0;
  uint16_t StorageCodepage = 0;
  bool Translating = false;
};
// False for a mapper that is no text mapper.
bool TextMapperState(const TnxBaseVclFieldMapper& aMapper, TnxTextMapperState& aState) noexcept;

struct TnxBcdMapperState {
  int32_t Precision = 0;
  int32_t Decimals = 0;
  bool NeedNormalize = false;
};
// False for a mapper that is no nxtBCD mapper.
bool BcdMapperState(const TnxBaseVclFieldMapper& aMapper, TnxBcdMapperState& aState) noexcept;
}  // namespace vcl_mappers

}  // namespace revurov
