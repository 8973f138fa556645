// The cursor component: one dataset's place in the component state
// machine. It links the dataset to its database, so that the database
// lists the dataset, opening the dataset opens the database first and a
// database that closes or goes away closes the dataset. The engine cursor
// itself belongs to the dataset.
//
// Contract:
// - Made and freed by its dataset; it has no owner component.
// - Starting settles the dataset's alias database first and refuses a
//   dataset without a database ("DataSet cannot open its database").
// - Stopping tells the dataset, which closes unless it is closing already.
#pragma once

#include <cstdint>

#include "client/data_access_component.h"

namespace revurov {

class TnxDatabase;
class TnxDataset;

class TnxCursor : public TnxDataAccessStateComponent {
  REVUROV_COMPONENT_CLASS(TnxCursor, TnxDataAccessStateComponent)
  explicit TnxCursor(TnxDataset* aDataSet);
  ~TnxCursor() override;

  TnxDataset* DataSet() const noexcept { return crDataSet; }
  TnxDatabase* Database() const noexcept { return crDatabase; }
  // The database lists the cursor while linked; needs an inactive dataset.
  void SetDatabase(TnxDatabase* aValue);

  // The dataset's property check first, then the component's own.
  void CheckInactive() override;
  bool IsDependentOn(TnxStateComponent* aOther) const override;
  // A database that goes away closes the dataset and is forgotten.
  void DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) override;
  // Passes the effective timeout on to the dataset's engine cursor.
  void ApplyTimeout();

  // The dataset is going away: nothing reaches it from here on.
  void DetachDataSet() noexcept { crDataSet = nullptr; }

protected:
  void DoInitialize() override;
  void DoStop() override;

private:
  TnxDataset* crDataSet = nullptr;    // not owned; owns this
  TnxDatabase* crDatabase = nullptr;  // not owned
};

}  // namespace revurov
