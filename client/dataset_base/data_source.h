// Data sources and data links: how a dataset's data events reach what
// shows or follows its records (controls, detail datasets).
//
// Contract:
// - A data source passes its dataset's events to its links while it is
//   enabled and its dataset is not inactive; state changes go out as
//   deUpdateState, and a link learns through ActiveChanged when the
//   dataset opens or closes and through EditingChanged when editing starts
//   or ends.
// - A link's BufferCount widens its dataset's window; its ActiveRecord is
//   the active record's place inside its own view of BufferCount records,
//   which follows the dataset's scrolling.
// - A master data link takes its fields from a ";" list of the master's
//   field names and tells its detail dataset when the master record
//   changes (OnMasterChange) or the link stops (OnMasterDisable).
// - Links and data sources unlink themselves when they are freed; freeing a
//   dataset detaches its data sources.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset_base/dataset.h"
#include "platform/rtl/rtl_component.h"

namespace revurov {

class TDataSource : public platform::TComponent {
  REVUROV_COMPONENT_CLASS(TDataSource, platform::TComponent)

  explicit TDataSource(platform::TComponent* aOwner);
  ~TDataSource() override;
  void BeforeDestruction() override;

  TDataSet* DataSet() const noexcept { return FDataSet; }
  // Refuses a dataset whose detail chain leads back to this data source.
  void SetDataSet(TDataSet* aDataSet);
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool aValue);
  bool AutoEdit() const noexcept { return FAutoEdit; }
  void SetAutoEdit(bool aValue) noexcept { FAutoEdit = aValue; }
  TDataSetState State() const noexcept { return FState; }
  // Starts editing when AutoEdit allows and the dataset browses.
  void Edit();
  // Whether this data source leads, through master links, to aDataSet.
  bool IsLinkedTo(const TDataSet* aDataSet) const;

  std::function<void(TDataSource&)> OnStateChange;
  std::function<void(TDataSource&, TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnUpdateData;

  const std::vector<TDataLink*>& DataLinks() const noexcept { return FDataLinks; }

private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent aEvent, intptr_t aInfo);
  void NotifyDataLinks(TDataEvent aEvent, intptr_t aInfo);
  void UpdateState();
  void SetState(TDataSetState aValue);
  void AddDataLink(TDataLink* aLink);
  void RemoveDataLink(TDataLink* aLink) noexcept;

  TDataSet* FDataSet = nullptr;
  std::vector<TDataLink*> FDataLinks;  // not owned
  TDataSetState FState = dsInactive;
  bool FEnabled = true;
  bool FAutoEdit = true;
};

class TDataLink {
public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const noexcept { return FDataSource; }
  void SetDataSource(TDataSource* aDataSource);
  TDataSet* DataSet() const noexcept { return FDataSource ? FDataSource->DataSet() : nullptr; }
  bool Active() const noexcept { return FActive; }
  bool Editing() const noexcept { return FEditing; }
  bool ReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool aValue);
  int32_t BufferCount() const noexcept { return FBufferCount; }
  // At least 1.
  void SetBufferCount(int32_t aValue);
  // The active record's place in this link's view; -1 when inactive.
  int32_t ActiveRecord() const noexcept;
  // Makes the record at aValue of this link's view the dataset's active
  // record, for reading its fields.
  void SetActiveRecord(int32_t aValue);
  // The records in this link's view.
  int32_t RecordCount() const noexcept;
  // Starts editing through the data source; false when it cannot.
  bool Edit();
  // Hands pending edits to the record, once.
  void UpdateRecord();

protected:
  friend class TDataSet;
  friend class TDataSource;
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int32_t) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField*) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void UpdateData() {}
  virtual void DataEvent(TDataEvent aEvent, intptr_t aInfo);

private:
  void UpdateState();
  void SetActive(bool aValue);
  void SetEditing(bool aValue);
  void UpdateRange() noexcept;

  TDataSource* FDataSource = nullptr;
  int32_t FFirstRecord = 0;
  int32_t FBufferCount = 1;
  bool FActive = false;
  bool FEditing = false;
  bool FReadOnly = false;
  bool FUpdating = false;
};

// A link through which a dataset follows another: it names the following
// dataset.
class TDetailDataLink : public TDataLink {
public:
  virtual TDataSet* DetailDataSet() const noexcept { return nullptr; }
};

class TMasterDataLink : public TDetailDataLink {
public:
  // aDataSet: the detail dataset that follows the master.
  explicit TMasterDataLink(TDataSet* aDataSet) : mdlDataSet(aDataSet) {}

  TDataSet* DetailDataSet() const noexcept override { return mdlDataSet; }
  const std::u16string& FieldNames() const noexcept { return mdlFieldNames; }
  void SetFieldNames(std::u16string aNames);
  // The master's fields named by FieldNames, while the link is active.
  const std::vector<TField*>& Fields() const noexcept { return mdlFields; }

  std::function<void(TMasterDataLink&)> OnMasterChange;
  std::function<void(TMasterDataLink&)> OnMasterDisable;

protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override;
  void RecordChanged(TField* aField) override;

private:
  TDataSet* mdlDataSet = nullptr;
  std::u16string mdlFieldNames;
  std::vector<TField*> mdlFields;
};

}  // namespace revurov
