// A dataset of one record for field tests: each field's value kept in its
// buffer format exactly as the field hands it over, so tests can read and
// plant the bytes a field exchanges with its dataset. Blob fields keep
// their bytes in memory streams of their own.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/dataset_base/fields.h"
#include "platform/rtl/stream.h"

namespace revurov::testing {

class TFieldBufferDataSet : public platform::TComponent, public TFieldDataAccess {
public:
  explicit TFieldBufferDataSet(std::u16string aName = u"DataSet1") : platform::TComponent(nullptr), fields_(this) {
    SetName(std::move(aName));
  }

  // A new field of class F owned and listed by this dataset.
  template <class F>
  F* Add(std::u16string aName, int32_t aSize = -1) {
    auto* f = new F(this);
    f->SetFieldName(std::move(aName));
    if (aSize >= 0) f->SetSize(aSize);
    f->SetDataSet(this);
    return f;
  }

  TFields& GetFields() noexcept override { return fields_; }
  platform::TComponent* DataSetComponent() noexcept override { return this; }

  bool GetFieldData(TField& aField, void* aBuffer) override {
    ++reads;
    if (aField.DataType() == ftVariant) {
      auto it = variants_.find(&aField);
      if (it == variants_.end()) return false;
      if (aBuffer) *static_cast<platform::TnxVariant*>(aBuffer) = it->second;
      return true;
    }
    auto it = values_.find(&aField);
    if (it == values_.end()) return false;
    if (aBuffer) std::memcpy(aBuffer, it->second.data(), it->second.size());
    return true;
  }

  void SetFieldData(TField& aField, const void* aBuffer) override {
    if (aField.DataType() == ftVariant) {
      if (aBuffer)
        variants_[&aField] = *static_cast<const platform::TnxVariant*>(aBuffer);
      else
        variants_.erase(&aField);
    } else if (aBuffer) {
      const auto* p = static_cast<const uint8_t*>(aBuffer);
      values_[&aField].assign(p, p + aField.DataSize());
    } else {
      values_.erase(&aField);
    }
    aField.Change();
  }

  std::unique_ptr<platform::TStream> CreateBlobStream(TField& aField, TBlobStreamMode aMode) override {
    std::vector<uint8_t>& blob = blobs_[&aField];
    if (aMode == bmWrite) {
      blob.clear();
      values_[&aField];  // a written blob is not null
    }
    return std::make_unique<BlobStream>(blob);
  }

  // The bytes a field last stored (empty for a null field).
  std::vector<uint8_t> Stored(TField& aField) const {
    auto it = values_.find(&aField);
    return it == values_.end() ? std::vector<uint8_t>() : it->second;
  }
  // Plants bytes as a record would hold them, padded or cut to DataSize.
  void Plant(TField& aField, std::vector<uint8_t> aBytes) {
    aBytes.resize(static_cast<size_t>(aField.DataSize()));
    values_[&aField] = std::move(aBytes);
  }
  std::vector<uint8_t>& Blob(TField& aField) { return blobs_[&aField]; }

  int reads = 0;

private:
  class BlobStream : public platform::TStream {
  public:
    explicit BlobStream(std::vector<uint8_t>& aBytes) : bytes_(aBytes) {}
    int64_t Read(void* aBuffer, int64_t aCount) override {
      const int64_t n = std::max<int64_t>(0, std::min<int64_t>(aCount, static_cast<int64_t>(bytes_.size()) - pos_));
      std::memcpy(aBuffer, bytes_.data() + pos_, static_cast<size_t>(n));
      pos_ += n;
      return n;
    }
    int64_t Write(const void* aBuffer, int64_t aCount) override {
      if (static_cast<int64_t>(bytes_.size()) < pos_ + aCount) bytes_.resize(static_cast<size_t>(pos_ + aCount));
      std::memcpy(bytes_.data() + pos_, aBuffer, static_cast<size_t>(aCount));
      pos_ += aCount;
      return aCount;
    }
    int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override {
      if (aOrigin == platform::TSeekOrigin::soBeginning) pos_ = aOffset;
      else if (aOrigin == platform::TSeekOrigin::soCurrent) pos_ += aOffset;
      else pos_ = static_cast<int64_t>(bytes_.size()) + aOffset;
      return pos_;
    }

  private:
    std::vector<uint8_t>& bytes_;
    int64_t pos_ = 0;
  };

  TFields fields_;
  std::map<TField*, std::vector<uint8_t>> values_;
  std::map<TField*, platform::TnxVariant> variants_;
  std::map<TField*, std::vector<uint8_t>> blobs_;
};

}  // namespace revurov::testing
