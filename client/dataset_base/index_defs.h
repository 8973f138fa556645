// Index definitions of a dataset: name, key fields and options per index,
// filled on demand through the dataset's update hook.
//
// Contract:
// - Update runs the dataset's UpdateIndexDefs only while the list is not
//   marked updated, then marks it; a descendant clears the mark when its
//   indices may have changed.
// - Field lists are ";"-separated and compared without regard to letter
//   case. GetIndexForFields prefers a definition whose fields are exactly
//   the list, else the first whose fields start with the list at a field
//   boundary; expression indices never match, and a case-insensitive
//   request matches only ixCaseInsensitive definitions.
// - Find and FindIndexForFields raise EDatabaseError where IndexOf and
//   GetIndexForFields answer -1 or null.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace revurov {

class TDataSet;

using TIndexOptions = uint8_t;
inline constexpr TIndexOptions ixPrimary = 0x01;
inline constexpr TIndexOptions ixUnique = 0x02;
inline constexpr TIndexOptions ixDescending = 0x04;
inline constexpr TIndexOptions ixCaseInsensitive = 0x08;
inline constexpr TIndexOptions ixExpression = 0x10;
inline constexpr TIndexOptions ixNonMaintained = 0x20;

struct TIndexDef {
  TIndexDef() = default;
  TIndexDef(const TIndexDef&) = default;
  TIndexDef& operator=(const TIndexDef&) = default;
  virtual ~TIndexDef() = default;
  // Takes what both item classes have; a descendant adds its own.
  virtual void AssignFrom(const TIndexDef& aSource) { *this = aSource; }

  std::u16string Name;
  std::u16string Fields;
  TIndexOptions Options = 0;
  std::u16string DescFields;
  std::u16string CaseInsFields;
  std::u16string Expression;
  std::u16string Source;
  int32_t GroupingLevel = 0;
};

class TIndexDefs {
public:
  // aDataSet (may be null) answers Update and names the errors.
  explicit TIndexDefs(TDataSet* aDataSet) : FDataSet(aDataSet) {}
  virtual ~TIndexDefs() = default;
  TIndexDefs(const TIndexDefs&) = delete;
  TIndexDefs& operator=(const TIndexDefs&) = delete;

  TDataSet* DataSet() const noexcept { return FDataSet; }
  int32_t Count() const noexcept { return int32_t(FItems.size()); }
  TIndexDef& Items(int32_t aIndex);
  const TIndexDef& Items(int32_t aIndex) const;
  TIndexDef& Add(std::u16string aName, std::u16string aFields, TIndexOptions aOptions);
  TIndexDef& AddIndexDef();
  void Clear() noexcept { FItems.clear(); }
  // Copies the definitions, not the dataset nor the mark.
  void Assign(const TIndexDefs& aSource);

  bool Updated() const noexcept { return FUpdated; }
  void SetUpdated(bool aValue) noexcept { FUpdated = aValue; }
  void Update();

  int32_t IndexOf(std::u16string_view aName) const;
  TIndexDef& Find(std::u16string_view aName);
  TIndexDef* GetIndexForFields(std::u16string_view aFields, bool aCaseInsensitive);
  TIndexDef& FindIndexForFields(std::u16string_view aFields);

protected:
  // The item class: a descendant makes its own.
  virtual std::unique_ptr<TIndexDef> NewItem() const { return std::make_unique<TIndexDef>(); }

private:
  TDataSet* FDataSet;
  std::vector<std::unique_ptr<TIndexDef>> FItems;  // stable addresses
  bool FUpdated = false;
};

}  // namespace revurov
